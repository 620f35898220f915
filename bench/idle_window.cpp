/*
 * Idle-window benchmark: what Update.exe costs while it only shows its
 * window, and whether its frames still come 30 times a second.
 *
 * It starts an Xvfb display and Update.exe on it in a fresh folder, waits
 * for the window and lets start-up settle, then for the measured time reads
 * the process's processor time (user and system, all threads) from
 * /proc/PID/stat and counts the frames the window receives through the X
 * DAMAGE extension (each frame's upload damages the window once). Goals:
 * at most 3% of one core, 30 frames per second within 2.
 *
 *   build/bin/bench_idle_window [--seconds N] [--update PATH]
 *
 * Exit status 0 when both goals are met, 1 when one is missed, 2 when the
 * measurement could not be made.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "x11_display.h"

namespace {

constexpr double CPU_GOAL_PERCENT = 3.0;
constexpr double FRAME_RATE_GOAL = 30.0;
constexpr double FRAME_RATE_TOLERANCE = 2.0;
constexpr int SETTLE_MILLISECONDS = 2000;

using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, in clock ticks; -1 if gone.
long long ProcessorTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return -1;
  }
  // Fields after the name, which ends at the last ')': state is field 3,
  // utime field 14 and stime field 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long userTicks = 0;
  long long systemTicks = 0;
  for (int number = 3; number <= 15 && rest >> field; ++number) {
    if (number == 14) {
      userTicks = std::stoll(field);
    } else if (number == 15) {
      systemTicks = std::stoll(field);
    }
  }
  return userTicks + systemTicks;
}

std::string BinDirectory() {
  char path[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
  return self.substr(0, self.rfind('/'));
}

pid_t StartUpdater(const std::string& program, const std::string& folder, const std::string& display) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) {
      _exit(127);
    }
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Counts the window's damage notifications until `until`.
long CountFrames(Display* display, int damageEventBase, Clock::time_point until) {
  long frames = 0;
  while (Clock::now() < until) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damageEventBase + XDamageNotify &&
          !reinterpret_cast<XDamageNotifyEvent*>(&event)->more) {
        ++frames;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(left > 0 ? left : 0));
  }
  return frames;
}

struct Options {
  int seconds = 10;
  std::string updater;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  options.updater = BinDirectory() + "/Update.exe";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      options.seconds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--update") == 0 && i + 1 < argc) {
      options.updater = argv[++i];
    } else {
      return false;
    }
  }
  return options.seconds > 0;
}

int Measure(const Options& options) {
  x11_display::XvfbServer xvfb;
  if (!xvfb.Start(1280, 800)) {
    std::fprintf(stderr, "bench_idle_window: Xvfb did not start\n");
    return 2;
  }
  char folderTemplate[] = "/tmp/quorvel-bench-XXXXXX";
  const char* folder = mkdtemp(folderTemplate);
  Display* display = XOpenDisplay(xvfb.name().c_str());
  pid_t updater = folder != nullptr && display != nullptr ? StartUpdater(options.updater, folder, xvfb.name()) : -1;
  Window window = 0;
  int damageEventBase = 0;
  int damageErrorBase = 0;
  if (updater <= 0 || !x11_display::FindWindowByTitle(display, "Quorvel Update...", 20000, window) ||
      !XDamageQueryExtension(display, &damageEventBase, &damageErrorBase)) {
    std::fprintf(stderr, "bench_idle_window: no window from %s\n", options.updater.c_str());
    if (updater > 0) {
      kill(updater, SIGKILL);
      waitpid(updater, nullptr, 0);
    }
    return 2;
  }
  XDamageCreate(display, window, XDamageReportRawRectangles);
  CountFrames(display, damageEventBase, Clock::now() + std::chrono::milliseconds(SETTLE_MILLISECONDS));

  const long long ticksBefore = ProcessorTicks(updater);
  const Clock::time_point start = Clock::now();
  const long frames = CountFrames(display, damageEventBase, start + std::chrono::seconds(options.seconds));
  const long long ticksAfter = ProcessorTicks(updater);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  kill(updater, SIGTERM);
  int status = 0;
  waitpid(updater, &status, 0);
  XCloseDisplay(display);
  std::string removeFolder = std::string("rm -rf ") + folder;
  if (std::system(removeFolder.c_str()) != 0) {
    std::fprintf(stderr, "bench_idle_window: could not remove %s\n", folder);
  }
  if (ticksBefore < 0 || ticksAfter < 0) {
    std::fprintf(stderr, "bench_idle_window: Update.exe ended during the measurement\n");
    return 2;
  }

  const double cpuSeconds = static_cast<double>(ticksAfter - ticksBefore) / sysconf(_SC_CLK_TCK);
  const double cpuPercent = 100.0 * cpuSeconds / elapsed;
  const double frameRate = static_cast<double>(frames) / elapsed;
  const bool cpuMet = cpuPercent <= CPU_GOAL_PERCENT;
  const bool rateMet = frameRate >= FRAME_RATE_GOAL - FRAME_RATE_TOLERANCE &&
                       frameRate <= FRAME_RATE_GOAL + FRAME_RATE_TOLERANCE;
  std::printf("idle window, %.1f s: processor %.0f ms = %.2f%% of one core (goal <= %.0f%%) %s\n", elapsed,
              cpuSeconds * 1000, cpuPercent, CPU_GOAL_PERCENT, cpuMet ? "met" : "MISSED");
  std::printf("idle window, %.1f s: %ld frames = %.1f frames/s (goal %.0f +- %.0f) %s\n", elapsed, frames,
              frameRate, FRAME_RATE_GOAL, FRAME_RATE_TOLERANCE, rateMet ? "met" : "MISSED");
  std::printf("Update.exe exit code after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return cpuMet && rateMet ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_idle_window [--seconds N] [--update PATH]\n");
    return 2;
  }
  return Measure(options);
}
