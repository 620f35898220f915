/*
 * The vendor's commands on the release state (see release_commands.h).
 */
#include "release_commands.h"

#include <cstdio>
#include <algorithm>
#include <map>
#include <memory>

#include "connections/reply.h"
#include "records/release_state.h"
#include "records/server_config.h"
#include "storage/open_engine.h"

const char RELEASE_USAGE[] =
    "       quorvel-update-server announce --version M.m.p [--size N] [--language en|zh]\n"
    "                                      [--percent P] [--database FILE|URL]\n"
    "       quorvel-update-server push FILE [--language en|zh] [--percent P] [--database ...]\n"
    "       quorvel-update-server halt|resume [--language en|zh] [--database ...]\n"
    "       quorvel-update-server status [--database ...]\n"
    "  --percent P          share of the lane's hellos told, 0 to 100 in steps of 0.01\n"
    "                       (default 100); the rest are told \"no new version\"\n";

namespace {

struct Command {
  std::string name;
  std::string file;                      // push
  std::map<std::string, std::string> options;
};

// Which options each command takes.
const std::map<std::string, std::vector<std::string>> OPTIONS = {
    {"announce", {"--version", "--size", "--language", "--percent", "--database"}},
    {"push", {"--language", "--percent", "--database"}},
    {"halt", {"--language", "--database"}},
    {"resume", {"--language", "--database"}},
    {"status", {"--database"}},
};

bool ParseCommand(const std::vector<std::string>& arguments, Command& command, std::string& error) {
  command.name = arguments[0];
  size_t next = 1;
  if (command.name == "push") {
    if (arguments.size() < 2 || arguments[1].rfind("--", 0) == 0) {
      error = "push needs the executable's file name";
      return false;
    }
    command.file = arguments[1];
    next = 2;
  }
  const std::vector<std::string>& allowed = OPTIONS.at(command.name);
  for (size_t i = next; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      error = command.name + " takes no option '" + name + "'";
      return false;
    }
    if (i + 1 >= arguments.size()) {
      error = name + " needs a value";
      return false;
    }
    command.options[name] = arguments[i + 1];
  }
  if (command.name == "announce" && command.options.count("--version") == 0) {
    error = "announce needs --version M.m.p";
    return false;
  }
  return true;
}

std::string Option(const Command& command, const std::string& name, const std::string& fallback) {
  auto found = command.options.find(name);
  return found == command.options.end() ? fallback : found->second;
}

// The lanes a command acts on: the one named, or both.
bool Lanes(const Command& command, std::vector<Lane>& lanes, std::string& error) {
  std::string text = Option(command, "--language", "");
  Lane lane;
  if (text.empty()) {
    lanes = {Lane::English, Lane::Chinese};
  } else if (ParseLane(text, lane)) {
    lanes = {lane};
  } else {
    error = "--language needs en or zh, not '" + text + "'";
    return false;
  }
  return true;
}

// The release that announce or push sets, from the options.
bool NewRelease(const Command& command, Release& release, std::string& error) {
  std::string percent = Option(command, "--percent", "100");
  if (!ParsePercent(percent, release.percentHundredths)) {
    error = "--percent needs 0 to 100 with at most two decimals, not '" + percent + "'";
    return false;
  }
  if (command.name == "push") {
    release.kind = ReleaseKind::Push;
    return ReadReplyFile(command.file, release.pushFile, "push", error);
  }
  std::string version = Option(command, "--version", "");
  if (!ParseVersion(version, release.major, release.minor, release.patch)) {
    error = "--version needs MAJOR.MINOR.PATCH, each 0 to 4294967295, not '" + version + "'";
    return false;
  }
  std::string size = Option(command, "--size", "0");
  uint64_t number = 0;
  if (!ParseUnsigned(size, UINT32_MAX, number)) {
    error = "--size needs a number from 0 to 4294967295, not '" + size + "'";
    return false;
  }
  release.sizeThousandthsMiB = static_cast<uint32_t>(number);
  return true;
}

std::string Describe(const std::optional<Release>& release) {
  if (!release.has_value()) {
    return "no release";
  }
  std::string what = release->kind == ReleaseKind::Push
                         ? "push of " + std::to_string(release->pushFile.size()) + " bytes"
                         : std::to_string(release->major) + "." + std::to_string(release->minor) +
                               "." + std::to_string(release->patch) + ", size " +
                               std::to_string(release->sizeThousandthsMiB);
  return what + ", " + PercentText(release->percentHundredths) + " %" +
         (release->halted ? ", HALTED" : "");
}

int PrintStatus(StorageEngine& engine, std::string& error) {
  ReleaseTable table;
  uint64_t hellos = 0;
  if (!engine.LoadReleases(table, error) || !engine.CountHellos(hellos, error)) {
    return 2;
  }
  std::printf("database %s, revision %llu, %llu hellos recorded\n", engine.Describe().c_str(),
              static_cast<unsigned long long>(table.revision),
              static_cast<unsigned long long>(hellos));
  for (Lane lane : {Lane::English, Lane::Chinese}) {
    std::printf("%s: %s\n", LaneName(lane), Describe(table.lanes[static_cast<int>(lane)]).c_str());
  }
  return 0;
}

int Change(const Command& command, StorageEngine& engine, const std::vector<Lane>& lanes,
           std::string& error) {
  Release fresh;
  bool setsRelease = command.name == "announce" || command.name == "push";
  if (setsRelease && !NewRelease(command, fresh, error)) {
    return 2;
  }
  ReleaseTable table;
  if (!setsRelease && !engine.LoadReleases(table, error)) {
    return 2;
  }
  for (Lane lane : lanes) {
    Release release = fresh;
    if (!setsRelease) {
      const std::optional<Release>& current = table.lanes[static_cast<int>(lane)];
      if (!current.has_value()) {
        error = std::string("lane ") + LaneName(lane) + " has no release to " + command.name;
        return 2;
      }
      release = *current;
      release.halted = command.name == "halt";
    }
    if (!engine.SaveRelease(lane, release, error)) {
      return 2;
    }
    std::printf("%s: %s\n", LaneName(lane), Describe(release).c_str());
  }
  return 0;
}

}  // namespace

bool IsReleaseCommand(const std::string& word) { return OPTIONS.count(word) != 0; }

int RunReleaseCommand(const std::vector<std::string>& arguments) {
  Command command;
  std::string error;
  std::vector<Lane> lanes;
  int result = 2;
  if (ParseCommand(arguments, command, error) && Lanes(command, lanes, error)) {
    std::string location = Option(command, "--database", "update-server.db");
    std::unique_ptr<StorageEngine> engine = OpenStorageEngine(location, error);
    if (engine != nullptr) {
      result = command.name == "status" ? PrintStatus(*engine, error)
                                        : Change(command, *engine, lanes, error);
    }
  }
  if (result != 0) {
    std::fprintf(stderr, "quorvel-update-server: %s\n", error.c_str());
  }
  return result;
}
