/*
 * download_bench: a 100 MiB package downloaded from the local store and
 * installed, the way the worker thread does it, checked against two goals:
 *
 *   peak memory of the process  <= 2.2 x package size + 30 MB
 *                                  (the body is held twice by design, no more)
 *   unpacking (InstallPackage)  >= 200 MB/s of application bytes written
 *
 * Each measurement runs in a child process of its own, so the peak resident
 * size (getrusage's ru_maxrss) belongs to that measurement alone; the parent
 * builds the package and the application in 64 KiB steps and stays small.
 * It serves the package on the dev endpoint (port 9443): run it alone, not
 * beside the tests. Exit code 0 when both goals hold.
 *
 *   build/bin/download_bench [package MiB, default 100]
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/update_state.h"
#include "app/download.h"
#include "package/install.h"
#include "package/lz77.h"
#include "package/package_writer.h"
#include "oss/oss_client.h"
#include "settings/settings_block.h"
#include "test_config.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t BLOCK = 65536;
constexpr double MB = 1e6;
constexpr double MEMORY_FACTOR = 2.2;
constexpr double MEMORY_ALLOWANCE_BYTES = 30 * MB;
constexpr double UNPACK_GOAL_BYTES_PER_SECOND = 200 * MB;
constexpr VersionTriple ANNOUNCED{2, 5, 17};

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

struct Made {
  uint64_t packageBytes = 0;
  uint64_t applicationBytes = 0;
};

// Writes the application and its package until the package holds `target` bytes.
Made MakePackage(const fs::path& packagePath, const fs::path& applicationPath, uint64_t target) {
  CCompressLZ77 codec;
  std::mt19937 random(2026);
  std::ofstream package(packagePath, std::ios::binary);
  std::ofstream application(applicationPath, std::ios::binary);
  std::vector<uint8_t> block;
  std::vector<uint8_t> packed;
  Made made;
  while (made.packageBytes < target) {
    MakeApplicationBlock(random, block);
    packed.clear();
    PackApplication(codec, block.data(), block.size(), packed);
    package.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    application.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    made.packageBytes += packed.size();
    made.applicationBytes += block.size();
  }
  return made;
}

struct Measured {
  bool ok = false;
  double seconds = 0;
  long peakKilobytes = 0;
};

// Runs `work` in a child process; its result, the seconds it timed and the
// peak resident size come back through a pipe.
template <typename Work>
Measured InChild(Work work) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    Measured measured;
    measured.ok = work(measured.seconds);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    measured.peakKilobytes = usage.ru_maxrss;
    ssize_t written = write(pipeEnds[1], &measured, sizeof measured);
    _exit(written == static_cast<ssize_t>(sizeof measured) ? 0 : 1);
  }
  close(pipeEnds[1]);
  Measured measured;
  if (pid < 0 || read(pipeEnds[0], &measured, sizeof measured) != sizeof measured) measured = {};
  close(pipeEnds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return measured;
}

pid_t StartStore(const fs::path& objects, const fs::path& ready) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string program = std::string(test_config::kBinDir) + "/quorvel-oss-server";
    std::string port = std::to_string(test_config::kOssPortOther) + ":update-en-1";
    std::string pki = std::string(test_config::kBinaryDir) + "/test-pki";
    execl(program.c_str(), program.c_str(), "--root", objects.c_str(), "--port", port.c_str(),
          "--pki", pki.c_str(), "--secret-file", test_config::kDevSecretsFile, "--ready-file",
          ready.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

void PrepareInstallFolder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "Quorvel.exe", std::ios::binary) << "the installed version";
}

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

bool DownloadAndInstall(const fs::path& folder, double& seconds) {
  auto started = std::chrono::steady_clock::now();
  if (chdir(folder.c_str()) != 0 || aos_http_io_initialize() != 0) return false;
  std::snprintf(updateState.objectKey, OBJECT_KEY_SIZE, "%u/%u.%u.BIN", ANNOUNCED.major,
                ANNOUNCED.minor, ANNOUNCED.patch);
  updateState.announcedVersion = ANNOUNCED;
  PublishPhase(UpdateAvailable);
  DownloadPackage();
  aos_http_io_deinitialize();
  seconds = SecondsSince(started);
  return LoadPhase() == Finished;
}

bool InstallOnly(const fs::path& folder, const fs::path& packagePath, double& seconds) {
  std::vector<uint8_t> package(fs::file_size(packagePath));
  std::ifstream in(packagePath, std::ios::binary);
  in.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size()));
  if (!in || chdir(folder.c_str()) != 0) return false;
  auto started = std::chrono::steady_clock::now();
  bool installed = InstallPackage(package.data(), static_cast<uint32_t>(package.size()), ANNOUNCED);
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

bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(1 << 20);
  std::vector<char> y(1 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(left.gcount())) != 0) {
      return false;
    }
  }
  return !left && !right;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  if (mebibytes == 0 || mebibytes > 1000) {
    std::fprintf(stderr, "usage: download_bench [package MiB, 1..1000]\n");
    return 2;
  }
  fs::path work = fs::temp_directory_path() / ("quorvel-download-bench-" + std::to_string(getpid()));
  fs::path objects = work / "objects";
  fs::path packagePath = objects / "update-en-1" / "2" / "5.17.BIN";
  fs::create_directories(packagePath.parent_path());
  // Made in a child too: the encoder's tables and freed buffers would
  // otherwise be inherited by every measuring child as resident memory.
  Measured making = InChild([&](double&) {
    MakePackage(packagePath, work / "application", mebibytes << 20);
    return true;
  });
  if (!making.ok) {
    std::fprintf(stderr, "download_bench: the package could not be made\n");
    return 2;
  }
  Made made{fs::file_size(packagePath), fs::file_size(work / "application")};
  std::printf("package: %.1f MB (%llu bytes), application %.1f MB\n", made.packageBytes / MB,
              static_cast<unsigned long long>(made.packageBytes), made.applicationBytes / MB);

  Measured idle = InChild([](double&) { return true; });
  PrepareInstallFolder(work / "install-1");
  pid_t store = StartStore(objects, work / "ready");
  Measured whole = InChild([&](double& seconds) { return DownloadAndInstall(work / "install-1", seconds); });
  kill(store, SIGTERM);
  waitpid(store, nullptr, 0);
  bool installed = whole.ok && SameFiles(work / "install-1" / "Quorvel.exe", work / "application");

  PrepareInstallFolder(work / "install-2");
  Measured unpack = InChild([&](double& seconds) { return InstallOnly(work / "install-2", packagePath, seconds); });
  Measured decode = InChild([&](double& seconds) { return DecodeOnly(packagePath, seconds); });
  fs::remove_all(work);

  double peakBytes = whole.peakKilobytes * 1024.0;
  double memoryLimit = MEMORY_FACTOR * static_cast<double>(made.packageBytes) + MEMORY_ALLOWANCE_BYTES;
  double unpackRate = unpack.ok ? made.applicationBytes / unpack.seconds : 0;
  bool memoryOk = installed && peakBytes <= memoryLimit;
  bool speedOk = unpack.ok && unpackRate >= UNPACK_GOAL_BYTES_PER_SECOND;
  std::printf("download + install: %s in %.2f s\n", installed ? "installed, content verified" : "FAILED",
              whole.seconds);
  std::printf("peak memory: %.1f MB = %.2f x package (goal <= %.1f MB = 2.2 x package + 30 MB): %s\n",
              peakBytes / MB, peakBytes / static_cast<double>(made.packageBytes), memoryLimit / MB,
              memoryOk ? "ok" : "MISSED");
  std::printf("  of which the idle process (code, libraries, codec tables): %.1f MB\n",
              idle.peakKilobytes * 1024.0 / MB);
  std::printf("unpacking (InstallPackage, package in memory): %.2f s, %.0f MB/s of application "
              "written (goal >= 200 MB/s): %s\n",
              unpack.seconds, unpackRate / MB, speedOk ? "ok" : "MISSED");
  if (decode.ok) {
    std::printf("of which the codec alone (every block decoded in memory): %.2f s, %.0f MB/s\n",
                decode.seconds, made.applicationBytes / MB / decode.seconds);
  }
  return memoryOk && speedOk ? 0 : 1;
}
