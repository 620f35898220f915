/*
 * update_server_scale_bench: the update server as a vendor's fleet runs it,
 * on loopback. It starts a throwaway PostgreSQL 15 cluster (fsync on, as in
 * production), N instances on it (default 3) and simulated updaters in P
 * processes (default 3; one process may hold at most 20,000 descriptors
 * here), U per instance (default 15,000), each connected straight to its
 * instance. A release is announced to 10 %. Then, in order:
 *
 *   capacity     every updater greeted, then S seconds of heartbeats (one a
 *                second each); user-space memory per connection of each
 *                instance (resident memory above its idle figure);
 *   propagation  `halt`, then `resume`: from the command's start to the
 *                first hello on every instance that obeys it;
 *   storm        instance 0 is killed; its updaters connect at once to the
 *                others; the rate at which their hellos are recorded, per
 *                surviving instance (skipped when a survivor could not hold
 *                its share within one process's descriptor limit);
 *   accuracy     the share of all verdicts that announced the release, and
 *                the rule's share over 100,000 varied machines;
 *   loss         the survivors' counted heartbeats against those sent to them.
 *
 * With --through-haproxy N it measures the balancer instead: HAProxy with
 * the shipped configuration (tools/quorvel-update-server/deploy/haproxy.cfg)
 * in front of the instances, N updaters connected through it (HAProxy holds
 * two descriptors per updater, so one process's 20,000 give it about 9,900),
 * S seconds of heartbeats, each counted by an instance, and HAProxy's memory
 * per connection.
 *
 * Every figure is what was seen: an updater is answered when its verdict
 * has arrived, a hello recorded when the database holds it, a heartbeat
 * counted when an instance read it. While it waits for every updater the
 * bench says every 10 s where they stand (through HAProxy also what
 * HAProxy holds and what waits in its accept queue). The run ends in an
 * order that leaves nothing in flight to be counted later (see the end of
 * main), and each shortfall is a FAIL line with its numbers; the exit code
 * is 0 only when there is none. Traffic only goes to 127.0.0.0/8.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "haproxy_stats.h"
#include "postgres_cluster.h"
#include "profile/machine_profile.h"
#include "records/fleet_view.h"
#include "records/release_state.h"
#include "rollout/rollout_rule.h"
#include "storage/open_engine.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t MSG_HELLO = 0x2000;
constexpr uint16_t MSG_HEARTBEAT = 0x1004;
constexpr size_t NOTICE_SIZE = 18;
constexpr uint32_t ROLLOUT = 1000;  // 10 % in hundredths
constexpr int CONNECTS_PER_ROUND = 256;
constexpr int ACCURACY_MACHINES = 100000;
constexpr int MOVE_ATTEMPTS = 10;

struct Options {
  int instances = 3;
  int perInstance = 15000;
  int processes = 3;
  int seconds = 10;
  int throughHaproxy = 0;  // updaters through HAProxy; 0: straight to the instances
};


double Since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string Bin(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }

// A machine of the field: varied shapes, memory and addresses.
MachineProfile Machine(uint32_t index) {
  std::mt19937 random(index * 2654435761u + 17);
  MachineProfile machine{};
  machine.nProcCount = 1 + random() % 2;
  machine.nLogicalCount = 2u << (random() % 5);
  machine.nClockMHz = 1600 + 100 * static_cast<uint32_t>(random() % 30);
  machine.nMemoryMB = 1024 * (2 + static_cast<uint32_t>(random() % 62));
  std::snprintf(machine.szPublicAddr, sizeof machine.szPublicAddr, "%u.%u.%u.%u",
                static_cast<unsigned>(1 + random() % 223), static_cast<unsigned>(random() % 256),
                static_cast<unsigned>(random() % 256), static_cast<unsigned>(1 + random() % 254));
  std::snprintf(machine.szCpuVendor, sizeof machine.szCpuVendor, "%s",
                random() % 3 == 0 ? "AuthenticAMD" : "GenuineIntel");
  machine.byTag = PROFILE_TAG;
  machine.byOsMajor = static_cast<uint8_t>(6 + random() % 5);
  machine.byOsMinor = static_cast<uint8_t>(random() % 4);
  machine.wLanguage = random() % 3 == 0 ? CHINESE_LANGUAGE : 1033;
  return machine;
}

// ---------------------------------------------------------------- workers

// What a worker has seen, in memory it shares with the parent, so that the
// parent waits for the moment every updater has its verdict and, when that
// moment never comes, can say where the updaters stand.
struct WorkerCounts {
  std::atomic<uint64_t> greeted{0};     // first verdicts received
  std::atomic<uint64_t> failed{0};      // connections that ended other than by the kill
  std::atomic<uint64_t> announced{0};   // verdicts that named the release
  std::atomic<uint64_t> verdicts{0};
  std::atomic<uint64_t> moved{0};       // updaters whose instance died, greeted again
  // Now, refreshed every few turns of the worker's loop: connections still
  // being made, and connections made whose hello has no verdict yet.
  std::atomic<uint64_t> connecting{0};
  std::atomic<uint64_t> unanswered{0};
  // Set once the worker is frozen (no more heartbeats, connections or
  // moves): heartbeats sent on the open connections that had their verdict,
  // which every one reached an instance, and on those that had none.
  std::atomic<uint64_t> heartbeatsAnswered{0};
  std::atomic<uint64_t> heartbeatsUnanswered{0};
  std::atomic<bool> frozen{false};
};

// The sum over every worker, read once.
struct CountsSum {
  uint64_t greeted = 0, failed = 0, announced = 0, verdicts = 0, moved = 0;
  uint64_t connecting = 0, unanswered = 0, heartbeatsAnswered = 0, heartbeatsUnanswered = 0;
  bool frozen = true;
};

CountsSum Sum(const WorkerCounts* counts, int workers) {
  CountsSum sum;
  for (int w = 0; w < workers; ++w) {
    const WorkerCounts& c = counts[w];
    sum.greeted += c.greeted;
    sum.failed += c.failed;
    sum.announced += c.announced;
    sum.verdicts += c.verdicts;
    sum.moved += c.moved;
    sum.connecting += c.connecting;
    sum.unanswered += c.unanswered;
    sum.heartbeatsAnswered += c.heartbeatsAnswered;
    sum.heartbeatsUnanswered += c.heartbeatsUnanswered;
    sum.frozen = sum.frozen && c.frozen;
  }
  return sum;
}

struct Updater {
  int fd = -1;
  int instance = 0;
  bool connected = false;
  bool greeted = false;
  bool moved = false;
  int attempts = 0;          // connections made since the kill
  size_t noticeBytes = 0;
  uint8_t notice[NOTICE_SIZE];
  uint64_t heartbeats = 0;  // sent on the current connection
  Clock::time_point nextHeartbeat;
};

// SIGUSR1 freezes a worker, SIGTERM ends it (closing every connection).
volatile sig_atomic_t workerFreeze = 0;
volatile sig_atomic_t workerStop = 0;
void FreezeWorker(int) { workerFreeze = 1; }
void StopWorker(int) { workerStop = 1; }

class Worker {
public:
  Worker(const std::vector<uint16_t>& ports, uint32_t first, uint32_t count, WorkerCounts& counts)
      : ports_(ports), first_(first), updaters_(count), counts_(counts) {}
  void Run();

private:
  void Connect(uint32_t slot, int instance);
  void OnWritable(uint32_t slot);
  void OnReadable(uint32_t slot);
  void Lost(uint32_t slot);
  void Heartbeats();
  void PublishGauges();
  void Freeze();

  std::vector<uint16_t> ports_;
  uint32_t first_;
  std::vector<Updater> updaters_;
  WorkerCounts& counts_;
  bool frozen_ = false;
  int epoll_ = epoll_create1(EPOLL_CLOEXEC);
};

// Updaters in the field come from many addresses. From one address, every
// connect() to one port searches the ephemeral ports for a free one, and
// with tens of thousands taken that search (the kernel's
// __inet_hash_connect) became what limited the storm. Each simulated
// updater has an address of its own in 127.0.0.0/8 instead; the port is
// still chosen at connect(), among the few used from that address.
void BindOwnAddress(int fd, uint32_t updater) {
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl((127u << 24) | ((1u << 16) + updater % (254u << 16)));
  bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
}

void Worker::Connect(uint32_t slot, int instance) {
  Updater& updater = updaters_[slot];
  updater = Updater{};
  updater.instance = instance;
  updater.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  BindOwnAddress(updater.fd, first_ + slot);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ports_[instance]);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(updater.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u32 = slot;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, updater.fd, &event);
}

void Worker::OnWritable(uint32_t slot) {
  Updater& updater = updaters_[slot];
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(updater.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    Lost(slot);
    return;
  }
  updater.connected = true;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = slot;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, updater.fd, &event);
  uint8_t greeting[2 + MACHINE_PROFILE_SIZE + 2];
  MachineProfile machine = Machine(first_ + slot);
  greeting[0] = MSG_HELLO & 0xFF;
  greeting[1] = MSG_HELLO >> 8;
  std::memcpy(greeting + 2, &machine, MACHINE_PROFILE_SIZE);
  greeting[2 + MACHINE_PROFILE_SIZE] = MSG_HEARTBEAT & 0xFF;
  greeting[3 + MACHINE_PROFILE_SIZE] = MSG_HEARTBEAT >> 8;
  if (send(updater.fd, greeting, sizeof greeting, MSG_NOSIGNAL) != sizeof greeting) {
    Lost(slot);
    return;
  }
  updater.heartbeats = 1;
  updater.nextHeartbeat = Clock::now() + std::chrono::seconds(1);
}

void Worker::OnReadable(uint32_t slot) {
  Updater& updater = updaters_[slot];
  uint8_t block[64];
  ssize_t count = recv(updater.fd, block, sizeof block, MSG_DONTWAIT);
  if (count <= 0) {
    if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
      Lost(slot);
    }
    return;
  }
  for (ssize_t i = 0; i < count && updater.noticeBytes < NOTICE_SIZE; ++i) {
    updater.notice[updater.noticeBytes++] = block[i];
  }
  if (!updater.greeted && updater.noticeBytes == NOTICE_SIZE) {
    updater.greeted = true;
    ++counts_.verdicts;
    counts_.announced += updater.notice[2] != 0 ? 1 : 0;  // 1.2.5, not 0.0.0
    if (updater.moved) {
      ++counts_.moved;
    } else {
      ++counts_.greeted;
    }
  }
}

// The connection ended: the instance was killed. Its heartbeats died with
// it; the updater connects at once to the next instance. Once frozen, the
// run is over and an end is no news.
void Worker::Lost(uint32_t slot) {
  Updater& updater = updaters_[slot];
  epoll_ctl(epoll_, EPOLL_CTL_DEL, updater.fd, nullptr);
  close(updater.fd);
  // A moved updater that lost its new connection before a verdict tries
  // again, as the updater does; one that had its verdict twice is a failure.
  int attempts = updater.moved ? updater.attempts + 1 : 1;
  if (frozen_ || (updater.moved && updater.greeted) || attempts > MOVE_ATTEMPTS ||
      ports_.size() < 2) {
    counts_.failed += frozen_ ? 0 : 1;
    updater.fd = -1;
    return;
  }
  int next = 1 + static_cast<int>((first_ + slot) % (ports_.size() - 1));
  Connect(slot, next);
  updaters_[slot].moved = true;
  updaters_[slot].attempts = attempts;
}

void Worker::Heartbeats() {
  const uint8_t heartbeat[2] = {MSG_HEARTBEAT & 0xFF, MSG_HEARTBEAT >> 8};
  auto now = Clock::now();
  for (Updater& updater : updaters_) {
    if (updater.connected && updater.fd >= 0 && updater.nextHeartbeat <= now &&
        send(updater.fd, heartbeat, sizeof heartbeat, MSG_NOSIGNAL | MSG_DONTWAIT) == 2) {
      ++updater.heartbeats;
      updater.nextHeartbeat += std::chrono::seconds(1);
    }
  }
}

void Worker::PublishGauges() {
  uint64_t connecting = 0, unanswered = 0;
  for (const Updater& updater : updaters_) {
    connecting += updater.fd >= 0 && !updater.connected ? 1 : 0;
    unanswered += updater.fd >= 0 && updater.connected && !updater.greeted ? 1 : 0;
  }
  counts_.connecting = connecting;
  counts_.unanswered = unanswered;
}

// From here on nothing is sent: what each open connection carried is final.
void Worker::Freeze() {
  frozen_ = true;
  PublishGauges();
  uint64_t answered = 0, unanswered = 0;
  for (const Updater& updater : updaters_) {
    if (updater.fd >= 0 && updater.connected) {
      (updater.greeted ? answered : unanswered) += updater.heartbeats;
    }
  }
  counts_.heartbeatsAnswered = answered;
  counts_.heartbeatsUnanswered = unanswered;
  counts_.frozen.store(true, std::memory_order_release);
}

void Worker::Run() {
  constexpr int TURNS_PER_GAUGE = 10;  // about every 200 ms
  std::vector<epoll_event> events(4096);
  uint32_t started = 0;
  for (int turn = 0; !workerStop; ++turn) {
    if (workerFreeze && !frozen_) {
      Freeze();
    }
    for (int round = 0; !frozen_ && round < CONNECTS_PER_ROUND && started < updaters_.size();
         ++round) {
      Connect(started, static_cast<int>((first_ + started) % ports_.size()));
      ++started;
    }
    int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < count; ++i) {
      uint32_t slot = events[i].data.u32;
      if (updaters_[slot].fd < 0) {
        continue;
      }
      if (frozen_) {
        // Kept open until the end, never read or written again.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, updaters_[slot].fd, nullptr);
      } else if (!updaters_[slot].connected) {
        OnWritable(slot);
      } else {
        OnReadable(slot);
      }
    }
    if (!frozen_) {
      Heartbeats();
      if (turn % TURNS_PER_GAUGE == 0) {
        PublishGauges();
      }
    }
  }
  for (Updater& updater : updaters_) {
    if (updater.fd >= 0) {
      close(updater.fd);
    }
  }
}

// ---------------------------------------------------------------- the run

struct Instance {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string output;
};

std::string InstanceName(int index) { return "bench-" + std::to_string(index); }

bool StartInstance(const std::string& url, const std::string& folder, int index, Instance& instance) {
  instance.output = folder + "/instance" + std::to_string(index) + ".out";
  instance.pid = fork();
  if (instance.pid == 0) {
    FILE* out = std::freopen(instance.output.c_str(), "w", stdout);
    (void)out;
    std::string program = Bin("quorvel-update-server");
    execl(program.c_str(), program.c_str(), "--bind", "127.0.0.1", "--port", "0",
          "--address-port", "0", "--database", url.c_str(), "--per-address-limit", "0",
          "--instance-name", InstanceName(index).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream in(instance.output);
    std::string line;
    unsigned port = 0;
    if (std::getline(in, line) &&
        std::sscanf(line.c_str(), "quorvel-update-server: link port %u", &port) == 1) {
      instance.port = static_cast<uint16_t>(port);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

long StatusKb(pid_t pid, const char* label) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label, 0) == 0) {
      return std::atol(line.c_str() + std::strlen(label));
    }
  }
  return -1;
}

// Processor seconds the process has used (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  unsigned long long user = 0, system = 0;
  if (end == std::string::npos ||
      std::sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &user, &system) != 2) {
    return 0;
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Command(const std::string& url, std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"--database", url});
  test_support::ChildProcess command;
  int code = -1;
  return command.Start(Bin("quorvel-update-server"), arguments, "", {}, "/dev/null") &&
                 command.WaitForExit(10000, code)
             ? code
             : -1;
}

// Probe hellos answered (each is recorded too).
uint64_t probes = 0;

// The first byte of the major version the instance answers `machine` with,
// on a fresh connection (-1: no answer).
int Verdict(uint16_t port, const MachineProfile& machine) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t hello[2 + MACHINE_PROFILE_SIZE] = {MSG_HELLO & 0xFF, MSG_HELLO >> 8};
  std::memcpy(hello + 2, &machine, MACHINE_PROFILE_SIZE);
  uint8_t notice[NOTICE_SIZE];
  size_t got = 0;
  pollfd watch{fd, POLLIN, 0};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello) {
    while (got < NOTICE_SIZE && poll(&watch, 1, 1000) == 1) {
      ssize_t count = recv(fd, notice + got, NOTICE_SIZE - got, 0);
      if (count <= 0) {
        break;
      }
      got += static_cast<size_t>(count);
    }
  }
  close(fd);
  probes += got == NOTICE_SIZE ? 1 : 0;
  return got == NOTICE_SIZE ? notice[2] : -1;
}

// Seconds from the start of `arguments` until every instance answers the
// probe machine with `major`.
double Propagation(const std::string& url, const std::vector<Instance>& instances,
                   const MachineProfile& probe, std::vector<std::string> arguments, int major) {
  auto start = Clock::now();
  if (Command(url, std::move(arguments)) != 0) {
    return -1;
  }
  double slowest = 0;
  for (const Instance& instance : instances) {
    while (Verdict(instance.port, probe) != major) {
      if (Since(start) > 10) {
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    slowest = std::max(slowest, Since(start));
  }
  return slowest;
}

// The database, through one connection kept open: a new one for every look
// would cost PostgreSQL a process each time, in the middle of what is
// measured.
StorageEngine* Database(const std::string& url) {
  static std::unique_ptr<StorageEngine> engine;
  std::string error;
  if (engine == nullptr) {
    engine = OpenStorageEngine(url, error);
  }
  return engine.get();
}

// Hellos in the database (0 when it cannot be read).
uint64_t Recorded(const std::string& url) {
  std::string error;
  uint64_t count = 0;
  StorageEngine* engine = Database(url);
  return engine != nullptr && engine->CountHellos(count, error) ? count : 0;
}

// True when each instance of `running` has last published that it holds no
// connection: it has read every byte its updaters sent, and seen each
// connection end.
bool InstancesIdle(const std::string& url, const std::vector<int>& running) {
  FleetView view;
  std::string error;
  StorageEngine* engine = Database(url);
  if (engine == nullptr || !engine->LoadFleetView(std::time(nullptr), view, error)) {
    return false;
  }
  for (int index : running) {
    bool idle = false;
    for (const InstanceRow& row : view.instances) {
      idle = idle || (row.presence.name == InstanceName(index) && row.live() &&
                      row.presence.connected[0] == 0 && row.presence.connected[1] == 0 &&
                      row.presence.awaitingHello == 0);
    }
    if (!idle) {
      return false;
    }
  }
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (name == "--instances") {
      options.instances = value;
    } else if (name == "--per-instance") {
      options.perInstance = value;
    } else if (name == "--processes") {
      options.processes = value;
    } else if (name == "--seconds") {
      options.seconds = value;
    } else if (name == "--through-haproxy") {
      options.throughHaproxy = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options.instances >= 2 && options.instances <= 8 &&
         options.perInstance > 0 && options.perInstance <= 19000 && options.processes > 0 &&
         options.processes <= 16 && options.seconds > 0 && options.seconds <= 600 &&
         options.throughHaproxy >= 0 && options.throughHaproxy <= 60000;
}

// A loopback port nobody listens on now, for HAProxy's front end.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

std::string HaproxyStatsSocket(const std::string& folder) { return folder + "/haproxy.sock"; }

// HAProxy with the shipped configuration in front of `instances`, sized to
// what this process's descriptors allow; its pid, or -1. Its log goes to
// FOLDER/haproxy.err.
pid_t StartHaproxy(const std::vector<Instance>& instances, uint16_t port,
                   const std::string& folder) {
  std::vector<uint16_t> instancePorts;
  for (const Instance& instance : instances) {
    instancePorts.push_back(instance.port);
  }
  std::vector<std::string> environment = link_test::HaproxyEnvironment(
      "127.0.0.1:" + std::to_string(port), instancePorts,
      link_test::HaproxyUpdatersForThisMachine(), HaproxyStatsSocket(folder));
  pid_t pid = fork();
  if (pid == 0) {
    for (std::string& variable : environment) {
      putenv(variable.data());
    }
    FILE* log = std::freopen((folder + "/haproxy.err").c_str(), "w", stderr);
    (void)log;
    std::string config = link_test::ShippedHaproxyConfig();
    execl(link_test::HAPROXY, link_test::HAPROXY, "-db", "-f", config.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int tries = 0; tries < 500 && !Accepts(port); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Accepts(port) ? pid : -1;
}

// Waits up to `seconds` for `done`, looking every 20 ms.
template <typename Condition>
bool WaitUntil(Condition done, double seconds) {
  auto start = Clock::now();
  while (!done()) {
    if (Since(start) > seconds) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits up to `seconds` for `pid` to exit.
bool WaitForExit(pid_t pid, double seconds) {
  return WaitUntil([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: update_server_scale_bench [--instances N (2-8)] "
                         "[--per-instance U (1-19000)] [--processes P (1-16)] [--seconds S]\n"
                         "       [--through-haproxy N (updaters through HAProxy instead)]\n");
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // children forked later inherit no pending output
  // After the kill each survivor holds its own updaters and its share of the
  // killed one's: that must fit one process's descriptors.
  uint64_t afterKill = static_cast<uint64_t>(options.perInstance) +
                       static_cast<uint64_t>(options.perInstance) / (options.instances - 1) + 64;
  bool storm = afterKill <= limit.rlim_max;

  link_test::PostgresCluster database;
  std::string error;
  if (!database.Start(error, std::getenv("BENCH_NO_FSYNC") == nullptr)) {
    std::fprintf(stderr, "update_server_scale_bench: %s\n", error.c_str());
    return 2;
  }
  std::string url = database.CreateDatabase("bench");
  test_support::TempDir folder;
  Command(url, {"announce", "--version", "1.2.5", "--size", "900", "--percent", "10"});
  std::vector<Instance> instances(static_cast<size_t>(options.instances));
  std::vector<long> idleKb;
  std::vector<uint16_t> ports;
  for (int i = 0; i < options.instances; ++i) {
    if (!StartInstance(url, folder.path(), i, instances[i])) {
      std::fprintf(stderr, "update_server_scale_bench: instance %d did not start\n", i);
      return 2;
    }
    ports.push_back(instances[i].port);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const Instance& instance : instances) {
    idleKb.push_back(StatusKb(instance.pid, "VmRSS:"));
  }
  uint32_t total = static_cast<uint32_t>(options.instances * options.perInstance);
  bool balanced = options.throughHaproxy > 0;
  pid_t haproxy = -1;
  long haproxyIdleKb = 0;
  if (balanced) {
    if (access(link_test::HAPROXY, X_OK) != 0) {
      std::fprintf(stderr, "update_server_scale_bench: needs %s (scripts/setup --tests)\n",
                   link_test::HAPROXY);
      return 2;
    }
    uint16_t front = FreePort();
    haproxy = StartHaproxy(instances, front, folder.path());
    if (haproxy < 0) {
      std::fprintf(stderr, "update_server_scale_bench: HAProxy did not start\n");
      return 2;
    }
    haproxyIdleKb = StatusKb(haproxy, "VmRSS:");
    ports = {front};
    total = static_cast<uint32_t>(options.throughHaproxy);
    storm = false;
  }

  // Workers: each a slice of the updaters, counting in memory shared with
  // this process.
  size_t shared = sizeof(WorkerCounts) * static_cast<size_t>(options.processes);
  void* memory = mmap(nullptr, shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return 2;
  }
  auto* counts = new (memory) WorkerCounts[options.processes];
  std::vector<pid_t> workers;
  for (int w = 0; w < options.processes; ++w) {
    uint32_t first = total * w / options.processes;
    uint32_t last = total * (w + 1) / options.processes;
    pid_t pid = fork();
    if (pid == 0) {
      std::signal(SIGUSR1, FreezeWorker);
      std::signal(SIGTERM, StopWorker);
      Worker(ports, first, last - first, counts[w]).Run();
      _exit(0);
    }
    workers.push_back(pid);
  }
  // What failed, each with its numbers; the run passes when nothing did.
  std::vector<std::string> failures;
  auto where = [&] {
    CountsSum now = Sum(counts, options.processes);
    std::string text = std::to_string(now.greeted) + " of " + std::to_string(total) +
                       " updaters answered, " + std::to_string(now.unanswered) +
                       " connected without an answer, " + std::to_string(now.connecting) +
                       " still connecting, " + std::to_string(now.failed) + " failed; " +
                       std::to_string(Recorded(url)) + " hellos recorded";
    if (balanced) {
      std::string stats = HaproxyStatsSocket(folder.path());
      text += "; HAProxy serves " + link_test::HaproxyFrontendStat(stats, "updaters", "scur") +
              " updaters of its limit of " +
              link_test::HaproxyFrontendStat(stats, "updaters", "slim") + ", " +
              std::to_string(link_test::AcceptQueue(ports[0])) + " wait in its accept queue";
    }
    return text;
  };

  // Capacity: every updater answered and every hello recorded, then the
  // heartbeat phase.
  constexpr double CAPACITY_SECONDS = 120;
  constexpr double PROGRESS_SECONDS = 10;
  auto start = Clock::now();
  auto everyoneIn = [&] {
    return Sum(counts, options.processes).greeted == total && Recorded(url) >= total;
  };
  bool in = false;
  for (double waited = PROGRESS_SECONDS; !in && waited <= CAPACITY_SECONDS;
       waited += PROGRESS_SECONDS) {
    in = WaitUntil(everyoneIn, waited - Since(start));
    if (!in) {
      std::printf("waiting                  after %.0f s: %s\n", Since(start), where().c_str());
    }
  }
  double greetedIn = Since(start);
  if (!in) {
    failures.push_back("capacity: not every updater was answered and recorded within " +
                       std::to_string(static_cast<int>(CAPACITY_SECONDS)) + " s (" + where() +
                       ")");
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  if (balanced) {
    long rss = StatusKb(haproxy, "VmRSS:");
    std::printf("through HAProxy          %u updaters in %d processes, to %d instances on "
                "PostgreSQL 15 (fsync on)\n", total, options.processes, options.instances);
    std::printf("HAProxy memory           %.1f MiB resident, %.0f bytes per connection above "
                "idle (%.1f MiB), %ld connections held\n", rss / 1024.0,
                (rss - haproxyIdleKb) * 1024.0 / total, haproxyIdleKb / 1024.0,
                link_test::HaproxyInfo(HaproxyStatsSocket(folder.path()), "CurrConns"));
  } else {
    std::printf("instances                %d on PostgreSQL 15 (fsync on), %d updaters each, "
                "in %d processes\n", options.instances, options.perInstance, options.processes);
  }
  if (in) {
    std::printf("every updater answered   and its hello recorded in %.2f s (%llu)\n", greetedIn,
                static_cast<unsigned long long>(Recorded(url)));
  } else {
    std::printf("NOT every updater        answered and recorded after %.0f s: %s\n", greetedIn,
                where().c_str());
  }
  for (int i = 0; i < options.instances && !balanced; ++i) {
    long rss = StatusKb(instances[i].pid, "VmRSS:");
    std::printf("instance %d memory        %.1f MiB resident, %.0f bytes per connection above idle "
                "(%.1f MiB)\n", i, rss / 1024.0,
                (rss - idleKb[i]) * 1024.0 / options.perInstance, idleKb[i] / 1024.0);
  }

  // Propagation: a machine inside the 10 %, asked on every instance.
  uint64_t key = ReleaseKey([] {
    Release release;
    release.major = 1;
    release.minor = 2;
    release.patch = 5;
    return release;
  }());
  MachineProfile probe{};
  for (uint32_t index = 1000000;; ++index) {
    probe = Machine(index);
    uint8_t bytes[MACHINE_PROFILE_SIZE];
    std::memcpy(bytes, &probe, sizeof bytes);
    if (probe.wLanguage != CHINESE_LANGUAGE && ChosenForRelease(bytes, key, ROLLOUT)) {
      break;
    }
  }
  if (!balanced) {
    double halted = Propagation(url, instances, probe, {"halt"}, 0);
    double resumed = Propagation(url, instances, probe, {"resume"}, 1);
    std::printf("propagation              halt %.3f s, resume %.3f s (to every instance)\n",
                halted, resumed);
  }

  // Storm: instance 0 dies; its updaters' hellos are recorded by the rest,
  // once the probes' hellos are in.
  WaitUntil([&] { return Recorded(url) >= total + probes; }, 10);
  uint64_t before = Recorded(url);
  uint64_t moved = 0;
  double cpuBefore = 0;
  for (int i = 1; i < options.instances; ++i) {
    cpuBefore += CpuSeconds(instances[i].pid);
  }
  uint64_t movers = storm ? static_cast<uint64_t>(options.perInstance) : 0;
  if (!storm && !balanced) {
    std::printf("storm                    skipped: a survivor would need %llu descriptors, "
                "more than the %llu one process may hold\n",
                static_cast<unsigned long long>(afterKill),
                static_cast<unsigned long long>(limit.rlim_max));
  } else if (storm) {
    auto killedAt = Clock::now();
    kill(instances[0].pid, SIGKILL);
    waitpid(instances[0].pid, nullptr, 0);
    bool stormIn = WaitUntil([&] { return Recorded(url) >= before + movers; }, 120);
    double stormSeconds = Since(killedAt);
    moved = Recorded(url) - before;
    double cpuUsed = -cpuBefore;
    for (int i = 1; i < options.instances; ++i) {
      cpuUsed += CpuSeconds(instances[i].pid);
    }
    // The survivors' own processor time tells what they cost, whatever else
    // the machine was doing meanwhile.
    std::printf("storm                    %llu hellos recorded in %.2f s after the kill: %.0f per "
                "second per surviving instance; the survivors used %.2f s of processor time "
                "(%.0f hellos per processor second, heartbeats included)\n",
                static_cast<unsigned long long>(moved), stormSeconds,
                moved / stormSeconds / (options.instances - 1), cpuUsed,
                cpuUsed > 0 ? moved / cpuUsed : 0.0);
    if (!stormIn) {
      failures.push_back("storm: " + std::to_string(moved) + " of the killed instance's " +
                         std::to_string(movers) + " updaters recorded again within 120 s (" +
                         where() + ")");
    }
    WaitUntil([&] { return Sum(counts, options.processes).moved >= movers; }, 10);
  }

  // The end, in an order that leaves nothing in flight: the workers freeze
  // (no more heartbeats or connections; each says what it sent on every
  // open connection); HAProxy stops listening, which resets the connections
  // still in its accept queue, so that none of them reaches an instance
  // afterwards, and ends once its sessions have; the workers close every
  // connection; each instance, once it has published that it holds none
  // (it has read every byte and seen each end), is stopped and prints what
  // it counted.
  for (pid_t worker : workers) {
    kill(worker, SIGUSR1);
  }
  if (!WaitUntil([&] { return Sum(counts, options.processes).frozen; }, 10)) {
    failures.push_back("a worker did not stop sending within 10 s");
  }
  CountsSum sum = Sum(counts, options.processes);
  if (haproxy > 0) {
    kill(haproxy, SIGUSR1);  // a soft stop
  }
  for (pid_t worker : workers) {
    kill(worker, SIGTERM);
    waitpid(worker, nullptr, 0);
  }
  if (haproxy > 0 && !WaitForExit(haproxy, 30)) {
    failures.push_back("HAProxy did not end its sessions within 30 s of its last client");
    kill(haproxy, SIGKILL);
    waitpid(haproxy, nullptr, 0);
  }
  std::vector<int> running;
  for (int i = storm ? 1 : 0; i < options.instances; ++i) {
    running.push_back(i);
  }
  if (!WaitUntil([&] { return InstancesIdle(url, running); }, 30)) {
    failures.push_back("an instance still held connections 30 s after the updaters closed them");
  }
  uint64_t counted = 0;
  for (int i : running) {
    kill(instances[i].pid, SIGTERM);
    waitpid(instances[i].pid, nullptr, 0);
    std::ifstream in(instances[i].output);
    std::string line, last;
    while (std::getline(in, line)) {
      if (line.find("stopped;") != std::string::npos) {
        last = line;
      }
    }
    unsigned long long connections = 0, hellos = 0, heartbeats = 0;
    std::sscanf(last.c_str(),
                "quorvel-update-server: stopped; %llu link connections, %llu hellos recorded, "
                "%llu heartbeats", &connections, &hellos, &heartbeats);
    counted += heartbeats;
  }
  uint64_t recorded = Recorded(url);

  std::vector<uint8_t> bytes(MACHINE_PROFILE_SIZE);
  int chosen = 0;
  for (int index = 0; index < ACCURACY_MACHINES; ++index) {
    MachineProfile machine = Machine(static_cast<uint32_t>(2000000 + index));
    std::memcpy(bytes.data(), &machine, bytes.size());
    chosen += ChosenForRelease(bytes.data(), key, ROLLOUT) ? 1 : 0;
  }
  std::printf("accuracy                 10 %% release: %.2f %% of %llu verdicts sent; the rule "
              "over %d varied machines: %.2f %%\n",
              100.0 * static_cast<double>(sum.announced) /
                  static_cast<double>(std::max<uint64_t>(sum.verdicts, 1)),
              static_cast<unsigned long long>(sum.verdicts), ACCURACY_MACHINES,
              100.0 * chosen / ACCURACY_MACHINES);
  std::printf("updaters                 %llu of %u answered, %llu moved and answered again, "
              "%llu failed; at the end %llu connected without an answer, %llu still "
              "connecting\n",
              static_cast<unsigned long long>(sum.greeted), total,
              static_cast<unsigned long long>(sum.moved),
              static_cast<unsigned long long>(sum.failed),
              static_cast<unsigned long long>(sum.unanswered),
              static_cast<unsigned long long>(sum.connecting));
  uint64_t answeredHellos = sum.greeted + sum.moved + probes;
  std::printf("hellos                   %llu recorded in the database, %llu answered (%llu "
              "updaters, %llu moved, %llu probes)\n",
              static_cast<unsigned long long>(recorded),
              static_cast<unsigned long long>(answeredHellos),
              static_cast<unsigned long long>(sum.greeted),
              static_cast<unsigned long long>(sum.moved), static_cast<unsigned long long>(probes));
  std::printf("%s %llu sent on answered connections, %llu counted; %llu more on connections "
              "never answered, which never reached an instance\n",
              storm ? "survivors' heartbeats   " : "instances' heartbeats   ",
              static_cast<unsigned long long>(sum.heartbeatsAnswered),
              static_cast<unsigned long long>(counted),
              static_cast<unsigned long long>(sum.heartbeatsUnanswered));
  if (sum.greeted != total || sum.moved != movers || sum.failed != 0) {
    failures.push_back("updaters: " + std::to_string(sum.greeted) + " of " +
                       std::to_string(total) + " answered, " + std::to_string(sum.moved) +
                       " of " + std::to_string(movers) + " moved and answered again, " +
                       std::to_string(sum.failed) + " failed");
  }
  if (recorded != answeredHellos || moved != movers) {
    failures.push_back("hellos: " + std::to_string(recorded) + " recorded for " +
                       std::to_string(answeredHellos) + " answered");
  }
  if (counted != sum.heartbeatsAnswered) {
    failures.push_back("heartbeats: " + std::to_string(counted) + " counted of " +
                       std::to_string(sum.heartbeatsAnswered) + " sent on answered connections");
  }
  if (failures.empty()) {
    std::printf("result                   PASS: nothing lost\n");
    return 0;
  }
  for (const std::string& failure : failures) {
    std::printf("result                   FAIL: %s\n", failure.c_str());
  }
  return 1;
}
