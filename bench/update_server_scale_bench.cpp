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
 * Exit code 0 only when nothing was lost. Traffic only goes to 127.0.0.0/8.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "postgres_cluster.h"
#include "profile/machine_profile.h"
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

const char* const HAPROXY = "/usr/sbin/haproxy";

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

// What a worker reports when told to end.
struct WorkerReport {
  uint64_t greeted = 0;          // first verdicts received
  uint64_t failed = 0;           // connections that ended other than by the kill
  uint64_t announced = 0;        // verdicts that named the release
  uint64_t verdicts = 0;
  uint64_t moved = 0;            // updaters whose instance died, greeted again
  uint64_t toSurvivors = 0;      // heartbeats sent to instances still running at the end
};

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

volatile sig_atomic_t workerStop = 0;
void StopWorker(int) { workerStop = 1; }

class Worker {
public:
  Worker(const std::vector<uint16_t>& ports, uint32_t first, uint32_t count)
      : ports_(ports), first_(first), updaters_(count) {}
  void Run(int reportFd);

private:
  void Connect(uint32_t slot, int instance);
  void OnWritable(uint32_t slot);
  void OnReadable(uint32_t slot);
  void Lost(uint32_t slot);
  void Heartbeats();

  std::vector<uint16_t> ports_;
  uint32_t first_;
  std::vector<Updater> updaters_;
  int epoll_ = epoll_create1(EPOLL_CLOEXEC);
  WorkerReport report_;
  std::vector<uint64_t> heartbeatsTo_ = std::vector<uint64_t>(ports_.size(), 0);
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
    ++report_.verdicts;
    report_.announced += updater.notice[2] != 0 ? 1 : 0;  // 1.2.5, not 0.0.0
    if (updater.moved) {
      ++report_.moved;
    } else {
      ++report_.greeted;
    }
  }
}

// The connection ended: the instance was killed. Its heartbeats died with
// it; the updater connects at once to the next instance.
void Worker::Lost(uint32_t slot) {
  Updater& updater = updaters_[slot];
  epoll_ctl(epoll_, EPOLL_CTL_DEL, updater.fd, nullptr);
  close(updater.fd);
  // A moved updater that lost its new connection before a verdict tries
  // again, as the updater does; one that had its verdict twice is a failure.
  int attempts = updater.moved ? updater.attempts + 1 : 1;
  if ((updater.moved && updater.greeted) || attempts > MOVE_ATTEMPTS || ports_.size() < 2) {
    ++report_.failed;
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

void Worker::Run(int reportFd) {
  std::vector<epoll_event> events(4096);
  uint32_t started = 0;
  while (!workerStop) {
    for (int round = 0; round < CONNECTS_PER_ROUND && started < updaters_.size(); ++round) {
      Connect(started, static_cast<int>((first_ + started) % ports_.size()));
      ++started;
    }
    int count = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < count; ++i) {
      uint32_t slot = events[i].data.u32;
      if (updaters_[slot].fd < 0) {
        continue;
      }
      if (!updaters_[slot].connected) {
        OnWritable(slot);
      } else {
        OnReadable(slot);
      }
    }
    Heartbeats();
  }
  for (Updater& updater : updaters_) {
    if (updater.fd >= 0) {
      report_.toSurvivors += updater.heartbeats;
      close(updater.fd);
    }
  }
  // The parent reads a whole report or none; a short write leaves it with none.
  ssize_t written = write(reportFd, &report_, sizeof report_);
  (void)written;
}

// ---------------------------------------------------------------- the run

struct Instance {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string output;
};

bool StartInstance(const std::string& url, const std::string& folder, int index, Instance& instance) {
  instance.output = folder + "/instance" + std::to_string(index) + ".out";
  instance.pid = fork();
  if (instance.pid == 0) {
    FILE* out = std::freopen(instance.output.c_str(), "w", stdout);
    (void)out;
    std::string program = Bin("quorvel-update-server");
    execl(program.c_str(), program.c_str(), "--bind", "127.0.0.1", "--port", "0",
          "--address-port", "0", "--database", url.c_str(), "--per-address-limit", "0",
          static_cast<char*>(nullptr));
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

// Hellos in the database, through one connection kept open: a new one for
// every look would cost PostgreSQL a process each time, in the middle of
// what is measured.
uint64_t Recorded(const std::string& url) {
  static std::unique_ptr<StorageEngine> engine;
  std::string error;
  uint64_t count = 0;
  if (engine == nullptr) {
    engine = OpenStorageEngine(url, error);
  }
  return engine != nullptr && engine->CountHellos(count, error) ? count : 0;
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

// HAProxy with the shipped configuration in front of `instances`; its pid,
// or -1. Its log goes to FOLDER/haproxy.err.
pid_t StartHaproxy(const std::vector<Instance>& instances, uint16_t port,
                   const std::string& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUORVEL_FRONTEND", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    for (size_t i = 0; i < 3; ++i) {
      std::string name = std::string("QUORVEL_INSTANCE_") + char('A' + i);
      // The configuration names three; with fewer instances the last repeats.
      const Instance& instance = instances[std::min(i, instances.size() - 1)];
      setenv(name.c_str(), ("127.0.0.1:" + std::to_string(instance.port)).c_str(), 1);
    }
    FILE* log = std::freopen((folder + "/haproxy.err").c_str(), "w", stderr);
    (void)log;
    std::string config =
        std::string(test_config::kSourceDir) + "/tools/quorvel-update-server/deploy/haproxy.cfg";
    execl(HAPROXY, HAPROXY, "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int tries = 0; tries < 500 && !Accepts(port); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Accepts(port) ? pid : -1;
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
    if (access(HAPROXY, X_OK) != 0) {
      std::fprintf(stderr, "update_server_scale_bench: needs %s (scripts/setup --tests)\n",
                   HAPROXY);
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

  // Workers: each a slice of the updaters, reporting through a pipe.
  std::vector<pid_t> workers;
  std::vector<int> reports;
  for (int w = 0; w < options.processes; ++w) {
    uint32_t first = total * w / options.processes;
    uint32_t last = total * (w + 1) / options.processes;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      std::signal(SIGTERM, StopWorker);
      Worker(ports, first, last - first).Run(pipeFds[1]);
      _exit(0);
    }
    close(pipeFds[1]);
    workers.push_back(pid);
    reports.push_back(pipeFds[0]);
  }

  // Capacity: every hello recorded, then the heartbeat phase.
  auto start = Clock::now();
  while (Recorded(url) < total && Since(start) < 120) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double greetedIn = Since(start);
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  if (balanced) {
    long rss = StatusKb(haproxy, "VmRSS:");
    std::printf("through HAProxy          %u updaters in %d processes, to %d instances on "
                "PostgreSQL 15 (fsync on)\n", total, options.processes, options.instances);
    std::printf("HAProxy memory           %.1f MiB resident, %.0f bytes per connection above "
                "idle (%.1f MiB)\n", rss / 1024.0, (rss - haproxyIdleKb) * 1024.0 / total,
                haproxyIdleKb / 1024.0);
  } else {
    std::printf("instances                %d on PostgreSQL 15 (fsync on), %d updaters each, "
                "in %d processes\n", options.instances, options.perInstance, options.processes);
  }
  std::printf("all hellos recorded in   %.2f s (%llu)\n", greetedIn,
              static_cast<unsigned long long>(Recorded(url)));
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
  auto settling = Clock::now();
  while (Recorded(url) < total + probes && Since(settling) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  uint64_t before = Recorded(url);
  uint64_t moved = 0;
  double cpuBefore = 0;
  for (int i = 1; i < options.instances; ++i) {
    cpuBefore += CpuSeconds(instances[i].pid);
  }
  if (!storm && !balanced) {
    std::printf("storm                    skipped: a survivor would need %llu descriptors, "
                "more than the %llu one process may hold\n",
                static_cast<unsigned long long>(afterKill),
                static_cast<unsigned long long>(limit.rlim_max));
  } else if (storm) {
  auto killedAt = Clock::now();
  kill(instances[0].pid, SIGKILL);
  waitpid(instances[0].pid, nullptr, 0);
  uint64_t expected = before + static_cast<uint64_t>(options.perInstance);
  while (Recorded(url) < expected && Since(killedAt) < 120) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
  std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  // Loss: workers stop and close; the survivors then print their totals.
  WorkerReport sum;
  for (size_t w = 0; w < workers.size(); ++w) {
    kill(workers[w], SIGTERM);
    WorkerReport report;
    if (read(reports[w], &report, sizeof report) == sizeof report) {
      sum.greeted += report.greeted;
      sum.failed += report.failed;
      sum.announced += report.announced;
      sum.verdicts += report.verdicts;
      sum.moved += report.moved;
      sum.toSurvivors += report.toSurvivors;
    }
    waitpid(workers[w], nullptr, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (haproxy > 0) {
    kill(haproxy, SIGTERM);
    waitpid(haproxy, nullptr, 0);
  }
  uint64_t counted = 0;
  for (int i = storm ? 1 : 0; i < options.instances; ++i) {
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

  std::vector<uint8_t> bytes(MACHINE_PROFILE_SIZE);
  int chosen = 0;
  for (int index = 0; index < ACCURACY_MACHINES; ++index) {
    MachineProfile machine = Machine(static_cast<uint32_t>(2000000 + index));
    std::memcpy(bytes.data(), &machine, bytes.size());
    chosen += ChosenForRelease(bytes.data(), key, ROLLOUT) ? 1 : 0;
  }
  std::printf("accuracy                 10 %% release: %.2f %% of %llu verdicts sent; the rule "
              "over %d varied machines: %.2f %%\n",
              100.0 * sum.announced / std::max<uint64_t>(sum.verdicts, 1),
              static_cast<unsigned long long>(sum.verdicts), ACCURACY_MACHINES,
              100.0 * chosen / ACCURACY_MACHINES);
  std::printf("updaters                 %llu greeted, %llu moved and greeted again, %llu failed\n",
              static_cast<unsigned long long>(sum.greeted),
              static_cast<unsigned long long>(sum.moved),
              static_cast<unsigned long long>(sum.failed));
  std::printf("%s %llu sent, %llu counted\n",
              balanced ? "instances' heartbeats   " : "survivors' heartbeats   ",
              static_cast<unsigned long long>(sum.toSurvivors),
              static_cast<unsigned long long>(counted));
  uint64_t movers = storm ? static_cast<uint64_t>(options.perInstance) : 0;
  bool complete = sum.greeted == total && sum.failed == 0 && sum.moved == movers &&
                  counted == sum.toSurvivors && moved == movers;
  std::printf("result                   %s\n", complete ? "PASS: nothing lost" : "FAIL");
  return complete ? 0 : 1;
}
