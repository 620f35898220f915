/*
 * download_bench: the real Update.exe updating itself from the local store,
 * with its window on an Xvfb display, against two goals:
 *
 *   peak memory of the Update.exe process (VmHWM, read from /proc just
 *   before it exits) during a whole update  <= its idle figure + 16 MB,
 *                                              whatever the package size
 *   time from the first byte of its first GetObject (the signature's) to
 *   the committed install
 *                                           <= 1.2 x (curl downloading the same
 *                                              object to a file on the same disk
 *                                              + quorvel-pack unpack of that file)
 *   the install step alone, from the package  >= 200 MB/s of application
 *   file (unpack, flush, commit)                 written
 *
 * The idle figure is Update.exe's own, from a run the update server answers
 * with "no new version". For each package size the bench makes a package
 * (in a child process, so the parent stays small), then five times runs
 * Update.exe against the reference update server and the store, and curl and
 * quorvel-pack on the same object right after it. The machine is shared, so
 * each side's best round is compared, and the highest peak is reported. The request's first
 * byte is when the store saw the request (its log); the commit is when
 * Quorvel.exe was renamed into place (inotify); curl's download ends when it
 * exits, unpack is timed from start to exit.
 *
 * With --delta it measures delta updates instead, on a synthetic point
 * release: the old application is made as above, the new one is the old
 * one with new code inserted (16 KiB of fresh bytes every MiB, 1.6 %) and
 * a few bytes changed in every 64 KiB, so that its delta (quorvel-pack
 * delta) is a few percent of its package. Against these goals, for each
 * size:
 *
 *   peak memory of Update.exe during a delta update  <= idle + 16 MB
 *   delta update on loopback, first request byte      <= the full update of
 *   to committed install                                 the same version
 *   with the store's line throttled to 20 Mbit/s     >= 10 x sooner than the
 *   (the first size only; --no-throttled skips it)       full update
 *
 * The full update is the same version installed by an install that records
 * no version (0.0.0), which asks for no delta. Each loopback figure is the
 * best of the rounds; the throttled pair runs once.
 *
 * It uses the fixed ports of the dev build (9443 store, 9910 and 9911 update
 * server): run it alone. Exit code 0 when every goal holds.
 *
 *   build/bin/download_bench [package MiB ...]     default: 100 1024
 *   build/bin/download_bench --delta [--no-throttled] [application MiB ...]
 *                                                  default: 100 300
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oss/oss_signing.h"
#include "package/install.h"
#include "package/lz77.h"
#include "package/package_writer.h"
#include "settings/settings_block.h"
#include "test_config.h"
#include "x11_display.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t BLOCK = 65536;
constexpr double MB = 1e6;
constexpr double MEMORY_GOAL_BYTES = 16 * MB;
constexpr double TIME_GOAL_RATIO = 1.2;
constexpr double UNPACK_GOAL_BYTES_PER_SECOND = 200 * MB;
constexpr uint64_t OBJECT_LIMIT = uint64_t{1} << 30;  // the store client's limit
constexpr char BUCKET[] = "update-en-1";
constexpr char KEY[] = "2/5.17.BIN";
constexpr uint16_t UPDATE_SERVER_PORT = 9910;
constexpr int RUN_TIMEOUT_SECONDS = 600;
constexpr int ROUNDS = 5;

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Bin(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }

// One block of a made-up executable: code-like random stretches, zero runs
// and repeats, so the package has coded and raw blocks.
void MakeApplicationBlock(std::mt19937& random, std::vector<uint8_t>& block) {
  block.clear();
  while (block.size() < BLOCK) {
    switch (random() % 4) {
    case 0:
      for (int k = 0; k < 2000; ++k) block.push_back(static_cast<uint8_t>(random() % 32));
      break;
    case 1: block.insert(block.end(), 1500, 0); break;
    case 2:
      for (int k = 0; k < 1500; ++k) block.push_back(static_cast<uint8_t>(random()));
      break;
    default: {
      size_t from = block.empty() ? 0 : random() % block.size();
      size_t count = std::min<size_t>(block.size() - from, 3000);
      std::vector<uint8_t> copy(block.begin() + from, block.begin() + from + count);
      block.insert(block.end(), copy.begin(), copy.end());
    }
    }
  }
  block.resize(BLOCK);
}

// Writes the application and its package, block by block, while the package
// stays within `target` bytes.
void MakePackage(const fs::path& packagePath, const fs::path& applicationPath, uint64_t target) {
  CCompressLZ77 codec;
  std::mt19937 random(2026);
  std::ofstream package(packagePath, std::ios::binary);
  std::ofstream application(applicationPath, std::ios::binary);
  std::vector<uint8_t> block;
  std::vector<uint8_t> packed;
  for (uint64_t packageBytes = 0;;) {
    MakeApplicationBlock(random, block);
    packed.clear();
    PackApplication(codec, block.data(), block.size(), packed);
    if (packageBytes + packed.size() > target) return;
    package.write(reinterpret_cast<const char*>(packed.data()),
                  static_cast<std::streamsize>(packed.size()));
    application.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
    packageBytes += packed.size();
  }
}

struct Timed {
  bool ok = false;
  double seconds = 0;
};

// Runs `work` in a child process, so that what it allocates (the encoder's
// tables, a package in memory) stays out of this one; its result and the
// seconds it timed come back through a pipe.
template <typename Work>
Timed InChild(Work work) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    Timed timed;
    timed.ok = work(timed.seconds);
    _exit(write(ends[1], &timed, sizeof timed) == static_cast<ssize_t>(sizeof timed) ? 0 : 1);
  }
  close(ends[1]);
  Timed timed;
  if (pid < 0 || read(ends[0], &timed, sizeof timed) != static_cast<ssize_t>(sizeof timed)) {
    timed = {};
  }
  close(ends[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return timed;
}

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

pid_t Spawn(const std::vector<std::string>& command, const std::string& folder = "",
            const std::string& display = "", const std::string& output = "/dev/null") {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
  if (!display.empty()) {
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
  }
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  WaitExit(pid);
}

template <typename Condition>
bool WaitUntil(Condition condition, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool PortAnswers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The process's peak resident size (VmHWM) in bytes; -1 when unreadable.
double PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return -1;
}

// The time the store saw its last request, from the last line of its log.
double LastRequestStart(const fs::path& log) {
  std::ifstream in(log);
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  size_t at = last.find(" start=");
  return at == std::string::npos ? -1 : std::stod(last.substr(at + 7));
}

// Notes when a file named `name` is renamed into `folder`.
class RenameWatch {
public:
  RenameWatch(const fs::path& folder, const std::string& name) : name_(name) {
    fd_ = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    thread_ = std::thread([this] { Watch(); });
  }
  ~RenameWatch() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  double when() const { return when_.load(); }

private:
  static constexpr int POLL_MILLISECONDS = 20;

  void Watch() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_.load()) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, POLL_MILLISECONDS) <= 0) continue;
      ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      double now = Now();
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0 && name_ == event->name && when_.load() < 0) when_ = now;
        at += sizeof(inotify_event) + event->len;
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  std::atomic<double> when_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The store; with `bytesPerSecond`, on a line of that rate.
pid_t StartStore(const fs::path& work, double bytesPerSecond = 0) {
  fs::remove(work / "store.ready");
  std::vector<std::string> command = {
      Bin("quorvel-oss-server"), "--root", (work / "objects").string(), "--port",
      std::to_string(test_config::kOssPortOther) + ":" + BUCKET, "--pki",
      std::string(test_config::kBinaryDir) + "/test-pki", "--secret-file", test_config::kDevSecretsFile,
      "--ready-file", (work / "store.ready").string(), "--request-log", (work / "requests.log").string()};
  if (bytesPerSecond > 0) command.insert(command.end(), {"--rate-limit", std::to_string(bytesPerSecond)});
  pid_t pid = Spawn(command);
  WaitUntil([&] { return fs::exists(work / "store.ready"); }, 20);
  return pid;
}

pid_t StartUpdateServer(const fs::path& work, const std::string& version, uint64_t packageBytes) {
  fs::remove(work / "hellos.db");
  std::string size = std::to_string(packageBytes * 1000 / (1 << 20));
  pid_t pid = Spawn({Bin("quorvel-update-server"), "--bind", "127.0.0.1", "--version", version,
                     "--size", size, "--database", (work / "hellos.db").string()});
  WaitUntil([] { return PortAnswers(UPDATE_SERVER_PORT); }, 20);
  return pid;
}

struct Run {
  bool ended = false;
  double peakBytes = -1;
  double commitTime = -1;
};

// Update.exe in `folder` until its run has ended (config.cfg written at
// start-up and again at the end), its peak read just before it is closed.
Run RunUpdater(const fs::path& folder, const std::string& display) {
  Run run;
  RenameWatch commit(folder, "Quorvel.exe");
  pid_t pid = Spawn({Bin("Update.exe")}, folder.string(), display,
                    (folder.parent_path() / "updater.out").string());
  // A config.cfg laid out before the run is written again at start-up.
  const ino_t before = InodeOf(folder / "config.cfg");
  ino_t atStart = 0;
  bool exited = false;
  int exitCode = 0;
  // A run that ends by itself (no display, say) has failed; no need to wait.
  auto gone = [&] {
    int status = 0;
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited;
  };
  WaitUntil([&] {
    return gone() || ((atStart = InodeOf(folder / "config.cfg")) != 0 && atStart != before);
  }, 60);
  WaitUntil([&] {
    ino_t now = InodeOf(folder / "config.cfg");
    run.ended = now != 0 && atStart != 0 && now != atStart;
    return run.ended || gone();
  }, RUN_TIMEOUT_SECONDS);
  run.peakBytes = PeakResidentBytes(pid);
  if (gone()) {
    run.ended = false;
    std::fprintf(stderr, "download_bench: Update.exe ended by itself (%d)\n", exitCode);
  } else {
    Stop(pid);
  }
  run.commitTime = commit.when();
  return run;
}

void PrepareInstallFolder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "Quorvel.exe", std::ios::binary) << "the installed version";
}

// curl's request, signed the way the updater signs it, in a header file that
// only this user reads (the secret itself goes nowhere).
bool WriteCurlHeaders(const fs::path& path) {
  std::ifstream secretFile(test_config::kDevSecretsFile);
  std::string secret;
  std::getline(secretFile, secret);
  char date[oss::HTTP_DATE_SIZE];
  if (secret.empty() || !oss::FormatHttpDate(std::time(nullptr), date)) return false;
  std::string signature = oss::SignGetRequest(secret, date, BUCKET, KEY);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string headers = std::string("Date: ") + date + "\nAuthorization: OSS QuorvelDevKey001:" +
                        signature + "\n";
  bool written = write(fd, headers.data(), headers.size()) == static_cast<ssize_t>(headers.size());
  return close(fd) == 0 && written;
}

bool SameFiles(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(1 << 20);
  std::vector<char> y(1 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() ||
        std::memcmp(x.data(), y.data(), static_cast<size_t>(left.gcount())) != 0) {
      return false;
    }
  }
  return true;
}

struct Reference {
  bool ok = false;
  double curlSeconds = 0;
  double unpackSeconds = 0;
};

Reference MeasureReference(const fs::path& work) {
  Reference reference;
  fs::path headers = work / "curl-headers";
  fs::path downloaded = work / "curl.BIN";
  fs::path unpacked = work / "curl.exe";
  if (!WriteCurlHeaders(headers)) return reference;
  std::string url = std::string("https://") + BUCKET + ".localhost:" +
                    std::to_string(test_config::kOssPortOther) + "/" + KEY;
  pid_t curl = Spawn({"/usr/bin/curl", "-sS", "--fail", "--cacert",
                      std::string(test_config::kBinaryDir) + "/test-pki/ca.pem", "-H",
                      "@" + headers.string(), "-o", downloaded.string(), url});
  bool downloadedOk = WaitExit(curl) == 0;
  double curlEnd = Now();
  fs::remove(headers);
  reference.curlSeconds = curlEnd - LastRequestStart(work / "requests.log");
  double unpackStart = Now();
  pid_t unpack = Spawn({Bin("quorvel-pack"), "unpack", downloaded.string(), unpacked.string()});
  bool unpackedOk = WaitExit(unpack) == 0;
  reference.unpackSeconds = Now() - unpackStart;
  reference.ok = downloadedOk && unpackedOk && SameFiles(unpacked, work / "application");
  fs::remove(downloaded);
  fs::remove(unpacked);
  return reference;
}

// The idle figure: a run the update server answers with no new version.
double IdlePeak(const fs::path& work, const std::string& display) {
  pid_t server = StartUpdateServer(work, "0.0.0", 0);
  PrepareInstallFolder(work / "idle");
  Run run = RunUpdater(work / "idle", display);
  Stop(server);
  return run.ended ? run.peakBytes : -1;
}

// The install step alone, from the package file, as the download runs it.
bool InstallOnly(const fs::path& folder, const fs::path& packagePath, double& seconds) {
  PrepareInstallFolder(folder);
  fs::copy_file(packagePath, folder / "2.5.17.BIN");
  if (chdir(folder.c_str()) != 0) return false;
  auto started = std::chrono::steady_clock::now();
  bool installed = InstallPackageFile("./2.5.17.BIN");
  seconds = SecondsSince(started);
  return installed;
}

// The codec alone: every block of the package decoded in memory, no files.
bool DecodeOnly(const fs::path& packagePath, double& seconds) {
  std::vector<uint8_t> package(fs::file_size(packagePath));
  std::ifstream in(packagePath, std::ios::binary);
  in.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size()));
  std::vector<uint8_t> output(BLOCK);
  auto started = std::chrono::steady_clock::now();
  for (size_t at = 0; at + 4 <= package.size();) {
    // Header: unpacked and stored length, 16 bits each, 0 meaning 65536.
    uint32_t length = package[at] | package[at + 1] << 8;
    uint32_t stored = package[at + 2] | package[at + 3] << 8;
    length = length == 0 ? BLOCK : length;
    stored = stored == 0 ? BLOCK : stored;
    at += 4;
    if (stored > package.size() - at) return false;
    if (stored == length) {
      std::memcpy(output.data(), package.data() + at, length);
    } else if (packageCodec.Decompress(output.data(), static_cast<int32_t>(length),
                                       package.data() + at, static_cast<int32_t>(stored)) != 1) {
      return false;
    }
    at += stored;
  }
  seconds = SecondsSince(started);
  return true;
}

// The install step's speed; true when it meets its goal.
bool MeasureUnpacking(const fs::path& work, const fs::path& packagePath) {
  const double applicationBytes = static_cast<double>(fs::file_size(work / "application"));
  Timed install = InChild(
      [&](double& seconds) { return InstallOnly(work / "unpack", packagePath, seconds); });
  bool installed = install.ok && SameFiles(work / "unpack" / "Quorvel.exe", work / "application");
  fs::remove_all(work / "unpack");
  Timed decode = InChild([&](double& seconds) { return DecodeOnly(packagePath, seconds); });
  const double rate = installed ? applicationBytes / install.seconds : 0;
  const bool met = rate >= UNPACK_GOAL_BYTES_PER_SECOND;
  std::printf("  the install step from the package file: %.2f s, %.0f MB/s of application written "
              "(goal >= 200 MB/s): %s; the codec alone %.0f MB/s\n",
              install.seconds, rate / MB, met ? "met" : "MISSED",
              decode.ok ? applicationBytes / MB / decode.seconds : 0.0);
  return met;
}

struct Round {
  bool installed = false;
  double peakBytes = 0;
  double updateSeconds = 0;
  Reference reference;
};

// Update.exe installs the package, then curl and quorvel-pack do the same
// work, side by side in time.
Round MeasureRound(const fs::path& work, const std::string& display, uint64_t packageBytes) {
  Round round;
  pid_t server = StartUpdateServer(work, "2.5.17", packageBytes);
  PrepareInstallFolder(work / "install");
  Run run = RunUpdater(work / "install", display);
  Stop(server);
  round.installed = run.ended && run.commitTime > 0 &&
                    SameFiles(work / "install" / "Quorvel.exe", work / "application");
  round.peakBytes = run.peakBytes;
  round.updateSeconds = run.commitTime - LastRequestStart(work / "requests.log");
  fs::remove_all(work / "install");
  round.reference = MeasureReference(work);
  return round;
}

// One package size, ROUNDS times (the machine is shared: each side's best
// round is taken, and the highest peak); true when both goals hold.
bool MeasureSize(const fs::path& work, const std::string& display, uint64_t mebibytes, double idle) {
  fs::path packagePath = work / "objects" / BUCKET / KEY;
  fs::create_directories(packagePath.parent_path());
  InChild([&](double&) {
    MakePackage(packagePath, work / "application", std::min(mebibytes << 20, OBJECT_LIMIT));
    return true;
  });
  // Signed as the vendor signs it: the dev build's Update.exe checks it.
  const fs::path signaturePath = packagePath.string() + ".sig";
  if (WaitExit(Spawn({Bin("quorvel-pack"), "sign", packagePath.string(), "2.5.17",
                      test_config::kDevPackageSigningKeyFile, signaturePath.string()})) != 0) {
    std::fprintf(stderr, "download_bench: quorvel-pack could not sign the package\n");
    return false;
  }
  const uint64_t packageBytes = fs::file_size(packagePath);
  std::printf("package of %llu MiB: %.1f MB (%llu bytes), application %.1f MB\n",
              static_cast<unsigned long long>(mebibytes), packageBytes / MB,
              static_cast<unsigned long long>(packageBytes), fs::file_size(work / "application") / MB);

  bool installed = true;
  bool referenceOk = true;
  double peak = 0;
  double best = 1e9;
  double bestReference = 1e9;
  for (int number = 1; number <= ROUNDS; ++number) {
    Round round = MeasureRound(work, display, packageBytes);
    const double referenceSeconds = round.reference.curlSeconds + round.reference.unpackSeconds;
    std::printf("  round %d: Update.exe %s, peak %.1f MB, %.2f s; "
                "curl %.2f s + unpack %.2f s = %.2f s%s\n",
                number, round.installed ? "installed" : "FAILED", round.peakBytes / MB,
                round.updateSeconds, round.reference.curlSeconds, round.reference.unpackSeconds,
                referenceSeconds, round.reference.ok ? "" : " (reference FAILED)");
    installed = installed && round.installed;
    referenceOk = referenceOk && round.reference.ok;
    peak = std::max(peak, round.peakBytes);
    best = std::min(best, round.updateSeconds);
    bestReference = std::min(bestReference, referenceSeconds);
  }
  const bool unpackMet = MeasureUnpacking(work, packagePath);
  fs::remove(packagePath);
  fs::remove(work / "application");

  const double aboveIdle = peak - idle;
  const bool memoryMet = installed && aboveIdle <= MEMORY_GOAL_BYTES;
  const bool timeMet = installed && referenceOk && best <= TIME_GOAL_RATIO * bestReference;
  std::printf("  peak memory %.1f MB = idle + %.1f MB (goal <= idle + 16 MB): %s\n", peak / MB,
              aboveIdle / MB, memoryMet ? "met" : "MISSED");
  std::printf("  first request byte to committed install %.2f s against curl + unpack %.2f s "
              "(best rounds): ratio %.2f (goal <= 1.2): %s\n",
              best, bestReference, best / bestReference, timeMet ? "met" : "MISSED");
  return memoryMet && timeMet && unpackMet;
}


// ---- Delta updates ---------------------------------------------------------

constexpr char DELTA_KEY[] = "2/5.17.BIN.from-2.5.16";
constexpr double DELTA_TIME_GOAL_RATIO = 1.0;       // no slower than the full update
constexpr double THROTTLED_SPEEDUP_GOAL = 10.0;      // >= 10 x sooner on a slow line
constexpr double THROTTLED_BYTES_PER_SECOND = 20e6 / 8;  // 20 Mbit/s
constexpr size_t INSERT_EVERY = 1 << 20;             // new code every MiB ...
constexpr size_t INSERT_BYTES = 16 << 10;            // ... of 16 KiB
constexpr size_t CHANGE_EVERY = 64 << 10;            // a few bytes changed every 64 KiB
constexpr size_t CHANGE_BYTES = 8;

// Writes the old application of about `mebibytes` MiB and the new one, the
// old one as a point release changes it.
bool MakeDeltaPair(const fs::path& oldPath, const fs::path& newPath, uint64_t mebibytes) {
  std::mt19937 random(2027);
  std::ofstream oldFile(oldPath, std::ios::binary);
  std::ofstream newFile(newPath, std::ios::binary);
  std::vector<uint8_t> block;
  std::vector<uint8_t> inserted(INSERT_BYTES);
  const uint64_t target = mebibytes << 20;
  for (uint64_t written = 0; written < target; written += BLOCK) {
    MakeApplicationBlock(random, block);
    oldFile.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (written % INSERT_EVERY == INSERT_EVERY / 2) {
      for (uint8_t& byte : inserted) byte = static_cast<uint8_t>(random());
      newFile.write(reinterpret_cast<const char*>(inserted.data()),
                    static_cast<std::streamsize>(inserted.size()));
    }
    const size_t at = random() % (BLOCK - CHANGE_BYTES);
    static_assert(CHANGE_EVERY == BLOCK, "one change per block");
    for (size_t k = 0; k < CHANGE_BYTES; ++k) block[at + k] ^= static_cast<uint8_t>(1 + random() % 255);
    newFile.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  return oldFile.good() && newFile.good();
}

// A config.cfg recording `version`, written with the build's own tool.
bool WriteSettings(const fs::path& folder, VersionTriple version) {
  std::vector<uint8_t> block(SETTINGS_BLOCK_SIZE, 0);
  auto put = [&block](size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(SETTINGS_PATCH_OFFSET, version.patch);
  put(SETTINGS_MAJOR_OFFSET, version.major);
  put(SETTINGS_MINOR_OFFSET, version.minor);
  put(SETTINGS_LANGUAGE_OFFSET, 9);
  const fs::path plain = folder.parent_path() / "settings.bin";
  std::ofstream(plain, std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  const bool written = WaitExit(Spawn({Bin("quorvel-settings"), "encrypt", plain.string(),
                                       (folder / "config.cfg").string()})) == 0;
  fs::remove(plain);
  return written;
}

bool RunTool(const std::vector<std::string>& command) { return WaitExit(Spawn(command)) == 0; }

// The folder Update.exe updates: the old application, recorded as 2.5.16
// for a delta update, or as nothing (0.0.0: no delta is asked for).
bool PrepareDeltaInstall(const fs::path& folder, const fs::path& oldApplication, bool recorded) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(oldApplication, folder / "Quorvel.exe");
  return !recorded || WriteSettings(folder, {2, 5, 16});
}

struct UpdateRun {
  bool installed = false;
  double peakBytes = 0;
  double seconds = 0;
  size_t requests = 0;
  bool packageAsked = false;
};

// One update from 2.5.16 to 2.5.17: by delta when `byDelta`, else the full
// one of an install that records no version.
UpdateRun RunOneUpdate(const fs::path& work, const std::string& display, bool byDelta,
                       uint64_t packageBytes) {
  UpdateRun result;
  fs::remove(work / "requests.log");
  pid_t server = StartUpdateServer(work, "2.5.17", packageBytes);
  const fs::path folder = work / "install";
  if (!PrepareDeltaInstall(folder, work / "old-application", byDelta)) return result;
  Run run = RunUpdater(folder, display);
  Stop(server);
  result.installed = run.ended && run.commitTime > 0 && SameFiles(folder / "Quorvel.exe", work / "application");
  result.peakBytes = run.peakBytes;
  double first = -1;
  std::ifstream log(work / "requests.log");
  for (std::string line; std::getline(log, line);) {
    ++result.requests;
    result.packageAsked = result.packageAsked || line.find(" /2/5.17.BIN ") != std::string::npos;
    size_t at = line.find(" start=");
    if (at != std::string::npos && (first < 0 || std::stod(line.substr(at + 7)) < first)) {
      first = std::stod(line.substr(at + 7));
    }
  }
  result.seconds = run.commitTime - first;
  fs::remove_all(folder);
  return result;
}

// Makes the pair, the package and the delta of one size, signed, into the
// store's folder. The package's size, or 0 when a step failed.
uint64_t PublishDeltaRelease(const fs::path& work, uint64_t mebibytes, uint64_t& deltaBytes) {
  const fs::path objects = work / "objects" / BUCKET;
  fs::create_directories(objects / "2");
  const fs::path packagePath = objects / KEY;
  const fs::path deltaPath = objects / DELTA_KEY;
  const Timed pair = InChild([&](double&) {
    return MakeDeltaPair(work / "old-application", work / "application", mebibytes);
  });
  auto started = std::chrono::steady_clock::now();
  const bool made =
      pair.ok && RunTool({Bin("quorvel-pack"), "pack", (work / "application").string(), packagePath.string()}) &&
      RunTool({Bin("quorvel-pack"), "delta", (work / "old-application").string(), "2.5.16",
               (work / "application").string(), "2.5.17", deltaPath.string()});
  const double makeSeconds = SecondsSince(started);
  const bool signedAll =
      made &&
      RunTool({Bin("quorvel-pack"), "sign", packagePath.string(), "2.5.17", test_config::kDevPackageSigningKeyFile,
               packagePath.string() + ".sig"}) &&
      RunTool({Bin("quorvel-pack"), "sign-delta", deltaPath.string(), test_config::kDevPackageSigningKeyFile,
               deltaPath.string() + ".sig"});
  if (!signedAll) {
    std::fprintf(stderr, "download_bench: could not make and sign the release of %llu MiB\n",
                 static_cast<unsigned long long>(mebibytes));
    return 0;
  }
  deltaBytes = fs::file_size(deltaPath);
  const uint64_t packageBytes = fs::file_size(packagePath);
  std::printf("application of %.1f MB (old %.1f MB): package %.1f MB, delta %.2f MB = %.2f %% of the "
              "package (pack and delta made in %.1f s)\n",
              fs::file_size(work / "application") / MB, fs::file_size(work / "old-application") / MB,
              packageBytes / MB, deltaBytes / MB, 100.0 * deltaBytes / packageBytes, makeSeconds);
  return packageBytes;
}

// The goals of one size; true when they hold.
// `store` is the store of the loopback rounds; the throttled ones run on a
// store of their own on the same port.
bool MeasureDeltaSize(const fs::path& work, const std::string& display, uint64_t mebibytes,
                      double idle, bool throttled, pid_t& store) {
  uint64_t deltaBytes = 0;
  const uint64_t packageBytes = PublishDeltaRelease(work, mebibytes, deltaBytes);
  if (packageBytes == 0) return false;
  bool installed = true;
  double peak = 0;
  double bestDelta = 1e9;
  double bestFull = 1e9;
  for (int number = 1; number <= ROUNDS; ++number) {
    const UpdateRun delta = RunOneUpdate(work, display, true, packageBytes);
    const UpdateRun full = RunOneUpdate(work, display, false, packageBytes);
    std::printf("  round %d: delta update %s in %.2f s (peak %.1f MB, %zu requests%s); full update %s in "
                "%.2f s (peak %.1f MB)\n",
                number, delta.installed ? "installed" : "FAILED", delta.seconds, delta.peakBytes / MB,
                delta.requests, delta.packageAsked ? ", the package asked for" : "",
                full.installed ? "installed" : "FAILED", full.seconds, full.peakBytes / MB);
    installed = installed && delta.installed && full.installed && !delta.packageAsked;
    peak = std::max(peak, delta.peakBytes);
    bestDelta = std::min(bestDelta, delta.seconds);
    bestFull = std::min(bestFull, full.seconds);
  }
  const bool memoryMet = installed && peak - idle <= MEMORY_GOAL_BYTES;
  const bool timeMet = installed && bestDelta <= DELTA_TIME_GOAL_RATIO * bestFull;
  std::printf("  peak memory during a delta update %.1f MB = idle + %.1f MB (goal <= idle + 16 MB): %s\n",
              peak / MB, (peak - idle) / MB, memoryMet ? "met" : "MISSED");
  std::printf("  loopback: delta update %.2f s against the full update %.2f s (best rounds): ratio %.2f "
              "(goal <= 1): %s\n",
              bestDelta, bestFull, bestDelta / bestFull, timeMet ? "met" : "MISSED");
  bool throttledMet = true;
  if (throttled) {
    Stop(store);
    store = StartStore(work, THROTTLED_BYTES_PER_SECOND);
    const UpdateRun delta = RunOneUpdate(work, display, true, packageBytes);
    const UpdateRun full = RunOneUpdate(work, display, false, packageBytes);
    Stop(store);
    store = StartStore(work);
    throttledMet = delta.installed && full.installed && full.seconds >= THROTTLED_SPEEDUP_GOAL * delta.seconds;
    std::printf("  store throttled to 20 Mbit/s: delta update %.2f s, full update %.2f s: %.1f x sooner "
                "(goal >= 10 x): %s\n",
                delta.seconds, full.seconds, full.seconds / delta.seconds, throttledMet ? "met" : "MISSED");
  }
  fs::remove_all(work / "objects" / BUCKET);
  fs::remove(work / "application");
  fs::remove(work / "old-application");
  return memoryMet && timeMet && throttledMet;
}

}  // namespace

int main(int argc, char** argv) {
  bool deltas = false;
  bool throttled = true;
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--delta") {
      deltas = true;
    } else if (argument == "--no-throttled") {
      throttled = false;
    } else {
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = deltas ? std::vector<uint64_t>{100, 300} : std::vector<uint64_t>{100, 1024};
  for (uint64_t size : sizes) {
    if (size == 0 || size > 1024) {
      std::fprintf(stderr, "usage: download_bench [package MiB, 1..1024, ...]\n"
                           "       download_bench --delta [--no-throttled] [application MiB, 1..1024, ...]\n");
      return 2;
    }
  }
  x11_display::XvfbServer xvfb;
  if (!xvfb.Start(1024, 768)) {
    std::fprintf(stderr, "download_bench: Xvfb did not start\n");
    return 2;
  }
  fs::path work = fs::temp_directory_path() / ("quorvel-download-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "objects");
  pid_t store = StartStore(work);
  const double idle = IdlePeak(work, xvfb.name());
  std::printf("Update.exe idle (no new version), window on Xvfb: peak %.1f MB\n", idle / MB);
  bool met = idle > 0;
  for (uint64_t size : sizes) {
    if (deltas) {
      met = MeasureDeltaSize(work, xvfb.name(), size, idle, throttled && size == sizes.front(), store) && met;
    } else {
      met = MeasureSize(work, xvfb.name(), size, idle) && met;
    }
  }
  Stop(store);
  fs::remove_all(work);
  return met ? 0 : 1;
}
