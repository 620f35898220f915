/*
 * The vendor's commands on the release state (see release_commands.h); the
 * checks and the changes themselves are control/release_changes.h's.
 */
#include "release_commands.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "connections/reply.h"
#include "control/release_changes.h"
#include "records/release_state.h"
#include "storage/open_engine.h"

const char RELEASE_USAGE[] =
    "       quorvel-update-server announce --version M.m.p [--size N] [--language en|zh]\n"
    "                                      [--percent P] [--database FILE|URL]\n"
    "       quorvel-update-server push FILE [--language en|zh] [--percent P] [--database ...]\n"
    "       quorvel-update-server percent P [--language en|zh] [--database ...]\n"
    "       quorvel-update-server halt|resume [--language en|zh] [--database ...]\n"
    "       quorvel-update-server status [--database ...]\n"
    "  --percent P          share of the lane's hellos told, 0 to 100 in steps of 0.01\n"
    "                       (default 100); the rest are told \"no new version\"\n";

namespace {

struct Command {
  std::string name;
  std::string operand;                   // push: the file; percent: the share
  std::map<std::string, std::string> options;
};

// Which options each command takes.
const std::map<std::string, std::vector<std::string>> OPTIONS = {
    {"announce", {"--version", "--size", "--language", "--percent", "--database"}},
    {"push", {"--language", "--percent", "--database"}},
    {"percent", {"--language", "--database"}},
    {"halt", {"--language", "--database"}},
    {"resume", {"--language", "--database"}},
    {"status", {"--database"}},
};

bool ParseCommand(const std::vector<std::string>& arguments, Command& command, std::string& error) {
  command.name = arguments[0];
  size_t next = 1;
  if (command.name == "push" || command.name == "percent") {
    if (arguments.size() < 2 || arguments[1].rfind("--", 0) == 0) {
      error = command.name == "push" ? "push needs the executable's file name"
                                     : "percent needs the share, 0 to 100";
      return false;
    }
    command.operand = arguments[1];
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

// The change a command asks for, checked whole before anything is opened.
bool ChangeOf(const Command& command, ReleaseChange& change, std::string& error) {
  if (!ParseChangeKind(command.name, change.kind) ||
      !ParseLanes(Option(command, "--language", ""), "--", change.lanes, error)) {
    return false;
  }
  switch (change.kind) {
    case ChangeKind::Announce:
      return ParseShare(Option(command, "--percent", "100"), "--", change.percentHundredths, error) &&
             ParseNotice(Option(command, "--version", ""), Option(command, "--size", "0"), "--",
                         change.release, error);
    case ChangeKind::Push:
      change.release.kind = ReleaseKind::Push;
      return ParseShare(Option(command, "--percent", "100"), "--", change.percentHundredths, error) &&
             ReadReplyFile(command.operand, change.release.pushFile, "push", error);
    case ChangeKind::Percent:
      return ParseShare(command.operand, "--", change.percentHundredths, error);
    case ChangeKind::Halt:
    case ChangeKind::Resume:
      return true;
  }
  return false;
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
    std::printf("%s: %s\n", LaneName(lane),
                DescribeRelease(table.lanes[static_cast<int>(lane)]).c_str());
  }
  return 0;
}

}  // namespace

bool IsReleaseCommand(const std::string& word) { return OPTIONS.count(word) != 0; }

int RunReleaseCommand(const std::vector<std::string>& arguments) {
  Command command;
  ReleaseChange change;
  std::string error;
  int result = 2;
  bool status = !arguments.empty() && arguments[0] == "status";
  if (ParseCommand(arguments, command, error) && (status || ChangeOf(command, change, error))) {
    std::string location = Option(command, "--database", "update-server.db");
    std::unique_ptr<StorageEngine> engine = OpenStorageEngine(location, error);
    std::vector<std::string> done;
    if (engine != nullptr) {
      result = status ? PrintStatus(*engine, error)
                      : (ApplyReleaseChange(*engine, change, done, error) ? 0 : 2);
    }
    for (const std::string& line : done) {
      std::printf("%s\n", line.c_str());
    }
  }
  if (result != 0) {
    std::fprintf(stderr, "quorvel-update-server: %s\n", error.c_str());
  }
  return result;
}
