/*
 * link_load_bench: many updaters at once against the reference update server
 * on loopback.
 *
 * It starts build/bin/quorvel-update-server on free loopback ports with a
 * fresh database, opens N connections (default 10,000), sends each one's hello
 * and then a heartbeat every second, exactly as the updater does, for S
 * seconds (default 10), then stops the server and compares what the server
 * counted with what was sent. It ends by itself: connecting is bounded by a
 * deadline as well, and traffic only ever goes to 127.0.0.1.
 *
 * Reported: the time to connect and greet all, version notices received,
 * heartbeats sent and counted by the server, hellos recorded in SQLite, the
 * server's peak memory and its processor time. Exit code 0 only when every
 * connection stood the whole time and nothing was lost.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t MSG_HELLO = 0x2000;
constexpr uint16_t MSG_HEARTBEAT = 0x1004;
constexpr size_t PROFILE_SIZE = 164;
constexpr size_t NOTICE_SIZE = 18;  // type word and four u32
constexpr int CONNECTS_PER_ROUND = 256;
constexpr double CONNECT_DEADLINE_SECONDS = 60;

struct Options {
  int connections = 10000;
  int seconds = 10;
  std::string server;
};

// State of one simulated connection. Its position in the vector doubles as the tag stored in its
// epoll events, so entries must keep their index for the whole run.
struct Updater {
  int fd = -1;
  bool connected = false;
  // Final state. Once set, there is no open descriptor for this entry and the number may be reused
  // by another socket, so nothing may send, receive or close through fd afterwards.
  bool failed = false;
  // Holds a real time only once connected is true; until then it must not be compared with the
  // clock.
  Clock::time_point nextHeartbeat;
  // Running total of bytes received. Only the amount is tracked; the content of the notice is not
  // examined.
  size_t noticeBytes = 0;
};

struct Tally {
  int connected = 0;
  int failed = 0;
  int notices = 0;
  uint64_t heartbeats = 0;
};

// Options come in name and value pairs, so a valid argc is odd. With "--seconds 5 --server" argc
// is 4: the loop handles the first pair and stops at i = 3, and the parity test then rejects the
// dangling name. Text that atoi can't read gives 0, which the range tests refuse.
bool ParseOptions(int argc, char** argv, Options& options) {
  options.server = (std::filesystem::path(argv[0]).parent_path() / "quorvel-update-server").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--connections") {
      options.connections = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      options.seconds = std::atoi(argv[i + 1]);
    } else if (name == "--server") {
      options.server = argv[i + 1];
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options.connections > 0 && options.connections <= 50000 &&
         options.seconds > 0 && options.seconds <= 600;
}

// Each connection needs a descriptor of its own, so the soft limit is lifted to the hard limit,
// which needs no privilege.
bool RaiseFileLimit(int needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= static_cast<rlim_t>(needed);
}

// Starts the server; its standard output goes to `outputPath`.
pid_t StartServer(const Options& options, const std::string& folder, const std::string& outputPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    std::string database = folder + "/hellos.db";
    execl(options.server.c_str(), options.server.c_str(), "--bind", "127.0.0.1", "--port", "0",
          "--address-port", "0", "--database", database.c_str(), "--version", "9.9.9", "--size",
          "1000", "--per-address-limit", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Reopens the file on every try, because the child may not have created it or printed to it yet.
// Gives up with 0 after 500 waits of 10 ms, about 5 seconds.
uint16_t WaitForServerPort(const std::string& outputPath) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream in(outputPath);
    std::string line;
    unsigned port = 0;
    if (std::getline(in, line) &&
        std::sscanf(line.c_str(), "quorvel-update-server: link port %u", &port) == 1) {
      return static_cast<uint16_t>(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Reads a number after `label` in /proc/PID/status (kB).
long ProcStatus(pid_t pid, const char* label) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 is a starts-with test. atol then skips the padding and stops at the
    // unit; -1 means that no line carried the label.
    if (line.rfind(label, 0) == 0) {
      return std::atol(line.c_str() + std::strlen(label));
    }
  }
  return -1;
}

// User plus system time in seconds. The process name may itself contain spaces or parentheses, so
// parsing starts after the last ')'. The eleven skipped items are fields 3 to 13. With 100 ticks a
// second, utime 150 and stime 50 give 2.0.
double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  std::sscanf(stat.c_str() + close + 2,
              "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// May be called repeatedly for one updater: only the first call counts the failure and closes the
// socket. It needs an open descriptor, which is why StartConnect records a failed socket() by
// itself.
void Fail(Updater& updater, Tally& tally, int epoll) {
  if (!updater.failed) {
    updater.failed = true;
    ++tally.failed;
    epoll_ctl(epoll, EPOLL_CTL_DEL, updater.fd, nullptr);
    close(updater.fd);
  }
}

void SendBytes(Updater& updater, Tally& tally, int epoll, const void* bytes, size_t size) {
  // A partial send counts as a failure too, since no remainder is kept for later. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of a SIGPIPE that would end the benchmark.
  if (send(updater.fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(size)) {
    Fail(updater, tally, epoll);
  }
}

void OnConnected(Updater& updater, Tally& tally, int epoll, int index) {
  // A non-blocking connect reports writable on failure as well as on success; SO_ERROR tells which
  // one it was.
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(updater.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    Fail(updater, tally, epoll);
    return;
  }
  updater.connected = true;
  ++tally.connected;
  // From here on only input matters. Left on EPOLLOUT, the level-triggered epoll would report the
  // idle, writable socket on every wait.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = static_cast<uint32_t>(index);
  epoll_ctl(epoll, EPOLL_CTL_MOD, updater.fd, &event);
  // The hello and the heartbeat that follows it at once, as the sender does.
  uint8_t greeting[2 + PROFILE_SIZE + 2] = {};
  // Type words go out low byte first: 0x2000 becomes 00 20. The whole greeting is 2 + 164 + 2 =
  // 168 bytes in a single send.
  greeting[0] = MSG_HELLO & 0xFF;
  greeting[1] = MSG_HELLO >> 8;
  // The index at the start of the otherwise zero profile makes each connection's hello different.
  std::memcpy(greeting + 2, &index, sizeof index);
  greeting[2 + PROFILE_SIZE] = MSG_HEARTBEAT & 0xFF;
  greeting[2 + PROFILE_SIZE + 1] = MSG_HEARTBEAT >> 8;
  SendBytes(updater, tally, epoll, greeting, sizeof greeting);
  // The heartbeat inside the greeting is counted here, because the final comparison with the
  // server's count must be exact.
  ++tally.heartbeats;
  // Spread the heartbeats over the second, as independent updaters would be.
  updater.nextHeartbeat = Clock::now() + std::chrono::milliseconds(1000);
}

void OnReadable(Updater& updater, Tally& tally, int epoll) {
  uint8_t block[256];
  ssize_t count = recv(updater.fd, block, sizeof block, MSG_DONTWAIT);
  if (count <= 0) {
    // Zero means the server closed the connection. EAGAIN and EINTR only mean there is nothing to
    // read now, so the connection stays.
    if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
      Fail(updater, tally, epoll);
    }
    return;
  }
  size_t before = updater.noticeBytes;
  updater.noticeBytes += static_cast<size_t>(count);
  // Counts the notice once, at the moment the total crosses 18 bytes, however TCP splits it: 10
  // bytes and then 8 count on the second read, and later bytes never count again.
  if (before < NOTICE_SIZE && updater.noticeBytes >= NOTICE_SIZE) {
    ++tally.notices;
  }
}

void StartConnect(Updater& updater, Tally& tally, int epoll, int index, uint16_t port) {
  updater.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (updater.fd < 0) {
    updater.failed = true;
    ++tally.failed;
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The result is not checked because a non-blocking connect normally returns EINPROGRESS; the
  // outcome arrives as an event and is read in OnConnected.
  connect(updater.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u32 = static_cast<uint32_t>(index);
  epoll_ctl(epoll, EPOLL_CTL_ADD, updater.fd, &event);
}

void SendDueHeartbeats(std::vector<Updater>& updaters, Tally& tally, int epoll) {
  const uint8_t heartbeat[2] = {MSG_HEARTBEAT & 0xFF, MSG_HEARTBEAT >> 8};
  auto now = Clock::now();
  for (Updater& updater : updaters) {
    if (updater.connected && !updater.failed && updater.nextHeartbeat <= now) {
      SendBytes(updater, tally, epoll, heartbeat, sizeof heartbeat);
      ++tally.heartbeats;
      // Advances from the due time, not from now, so loop delays don't add up: a heartbeat due at
      // 5.000 s and sent at 5.008 s is next due at 6.000 s. After a long stall, each pass sends
      // one overdue heartbeat per connection.
      updater.nextHeartbeat += std::chrono::milliseconds(1000);
    }
  }
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: link_load_bench [--connections N (1-50000)] "
                         "[--seconds S (1-600)] [--server PATH]\n");
    return 2;
  }
  // The extra 64 leave room for descriptors other than the connections, such as epoll, standard
  // streams and files.
  if (!RaiseFileLimit(options.connections + 64)) {
    std::fprintf(stderr, "link_load_bench: the open-file limit is below %d; raise ulimit -n\n",
                 options.connections + 64);
    return 2;
  }
  std::string folder = (std::filesystem::temp_directory_path() / "link-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in the string's own buffer, so folder
  // holds the real path afterwards.
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("link_load_bench: mkdtemp");
    return 2;
  }
  std::string outputPath = folder + "/server.out";
  pid_t server = StartServer(options, folder, outputPath);
  uint16_t port = WaitForServerPort(outputPath);
  if (port == 0) {
    std::fprintf(stderr, "link_load_bench: the server did not start (%s)\n", options.server.c_str());
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(folder);
    return 2;
  }

  int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Updater> updaters(static_cast<size_t>(options.connections));
  Tally tally;
  std::vector<epoll_event> events(4096);
  auto start = Clock::now();
  // Negative while connections are still being set up; setting it starts the timed traffic phase.
  double allConnectedAt = -1;
  Clock::time_point trafficEnd{};
  int started = 0;
  for (;;) {
    // Connects are started in batches so that events and heartbeats are served in between. The
    // default 10,000 takes 40 rounds, the last one with 16.
    for (int round = 0; round < CONNECTS_PER_ROUND && started < options.connections; ++round) {
      StartConnect(updaters[started], tally, epoll, started, port);
      ++started;
    }
    // The 10 ms timeout keeps heartbeats and both time limits running when no socket has anything
    // to report.
    int count = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < count; ++i) {
      Updater& updater = updaters[events[i].data.u32];
      if (updater.failed) {
        continue;
      }
      if (!updater.connected) {
        OnConnected(updater, tally, epoll, static_cast<int>(events[i].data.u32));
      } else {
        OnReadable(updater, tally, epoll);
      }
    }
    SendDueHeartbeats(updaters, tally, epoll);
    // The timed phase begins once every connection is settled: greeted and noticed, or failed.
    // Failures stand in both sums, so 9,990 connected, 9,990 notices and 10 failed also let it
    // begin.
    if (allConnectedAt < 0 && tally.connected + tally.failed == options.connections &&
        tally.notices + tally.failed == options.connections) {
      allConnectedAt = Seconds(start);
      trafficEnd = Clock::now() + std::chrono::seconds(options.seconds);
    }
    if (allConnectedAt < 0 && Seconds(start) > CONNECT_DEADLINE_SECONDS) {
      std::fprintf(stderr, "link_load_bench: not every connection stood within %.0f s\n",
                   CONNECT_DEADLINE_SECONDS);
      // The report still follows, with -1.00 s as the connect time and FAIL as the result.
      break;
    }
    if (allConnectedAt >= 0 && Clock::now() >= trafficEnd) {
      break;
    }
  }
  // Both figures must be read while the server is alive; its /proc entry is gone once waitpid has
  // reaped it.
  long serverPeakKb = ProcStatus(server, "VmHWM:");
  double serverCpu = ProcCpuSeconds(server);
  // Let the last heartbeats arrive, then close every updater and the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (Updater& updater : updaters) {
    if (!updater.failed && updater.fd >= 0) {
      close(updater.fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  // Read only after the server has exited, so that its closing summary is the last line of the
  // file.
  std::ifstream serverOutput(outputPath);
  std::string line, summary;
  while (std::getline(serverOutput, line)) {
    summary = line;
  }
  // The counters stay 0 if the summary is absent or worded differently, and the comparison below
  // then yields FAIL.
  unsigned long long serverConnections = 0, hellos = 0, heartbeats = 0;
  std::sscanf(summary.c_str(),
              "quorvel-update-server: stopped; %llu link connections, %llu hellos recorded, "
              "%llu heartbeats",
              &serverConnections, &hellos, &heartbeats);
  std::filesystem::remove_all(folder);

  std::printf("connections requested     %d\n", options.connections);
  std::printf("connected and greeted     %d in %.2f s (version notices received: %d)\n",
              tally.connected, allConnectedAt, tally.notices);
  std::printf("failed connections        %d\n", tally.failed);
  std::printf("heartbeat phase           %d s, %llu heartbeats sent, %llu counted by the server "
              "(%.0f per second over the whole run)\n",
              options.seconds, static_cast<unsigned long long>(tally.heartbeats), heartbeats,
              static_cast<double>(tally.heartbeats) / (Seconds(start)));
  std::printf("hellos recorded (SQLite)  %llu\n", hellos);
  std::printf("server peak memory        %.1f MiB, processor time %.2f s\n",
              static_cast<double>(serverPeakKb) / 1024.0, serverCpu);
  // The server's counts must match exactly, so surplus hellos or heartbeats fail the run just as
  // lost ones do.
  bool complete = tally.failed == 0 && tally.connected == options.connections &&
                  tally.notices == options.connections &&
                  hellos == static_cast<unsigned long long>(options.connections) &&
                  heartbeats == tally.heartbeats;
  std::printf("result                    %s\n", complete ? "PASS: nothing lost" : "FAIL");
  return complete ? 0 : 1;
}
