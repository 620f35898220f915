/*
 * Checking and applying the vendor's release changes (see
 * release_changes.h).
 */
#include "control/release_changes.h"

#include "records/server_config.h"

namespace {

struct NamedKind {
  const char* name;
  ChangeKind kind;
};
constexpr NamedKind KINDS[] = {{"announce", ChangeKind::Announce},
                               {"push", ChangeKind::Push},
                               {"percent", ChangeKind::Percent},
                               {"halt", ChangeKind::Halt},
                               {"resume", ChangeKind::Resume}};

bool SetsRelease(ChangeKind kind) { return kind == ChangeKind::Announce || kind == ChangeKind::Push; }

// The lane's release after `change`, from the one it has.
bool ChangedRelease(const ReleaseChange& change, Lane lane, const ReleaseTable& table,
                    Release& release, std::string& error) {
  if (SetsRelease(change.kind)) {
    release = change.release;
    release.percentHundredths = change.percentHundredths;
    return true;
  }
  const std::optional<Release>& current = table.lanes[static_cast<int>(lane)];
  if (!current.has_value()) {
    error = std::string("lane ") + LaneName(lane) + " has no release to " + ChangeName(change.kind);
    return false;
  }
  release = *current;
  if (change.kind == ChangeKind::Percent) {
    release.percentHundredths = change.percentHundredths;
  } else {
    release.halted = change.kind == ChangeKind::Halt;
  }
  return true;
}

}  // namespace

bool ParseChangeKind(const std::string& word, ChangeKind& kind) {
  for (const NamedKind& named : KINDS) {
    if (word == named.name) {
      kind = named.kind;
      return true;
    }
  }
  return false;
}

const char* ChangeName(ChangeKind kind) {
  for (const NamedKind& named : KINDS) {
    if (named.kind == kind) {
      return named.name;
    }
  }
  return "?";
}

bool ParseLanes(const std::string& text, const std::string& names, std::vector<Lane>& lanes,
                std::string& error) {
  Lane lane;
  if (text.empty() || text == "both") {
    lanes = {Lane::English, Lane::Chinese};
  } else if (ParseLane(text, lane)) {
    lanes = {lane};
  } else {
    error = names + "language needs en or zh, not '" + text + "'";
    return false;
  }
  return true;
}

bool ParseShare(const std::string& text, const std::string& names, uint32_t& hundredths,
                std::string& error) {
  if (!ParsePercent(text, hundredths)) {
    error = names + "percent needs 0 to 100 with at most two decimals, not '" + text + "'";
    return false;
  }
  return true;
}

bool ParseNotice(const std::string& version, const std::string& size, const std::string& names,
                 Release& release, std::string& error) {
  release.kind = ReleaseKind::Notice;
  if (!ParseVersion(version, release.major, release.minor, release.patch)) {
    error = names + "version needs MAJOR.MINOR.PATCH, each 0 to 4294967295, not '" + version + "'";
    return false;
  }
  uint64_t number = 0;
  if (!ParseUnsigned(size, UINT32_MAX, number)) {
    error = names + "size needs a number from 0 to 4294967295, not '" + size + "'";
    return false;
  }
  release.sizeThousandthsMiB = static_cast<uint32_t>(number);
  return true;
}

bool ApplyReleaseChange(StorageEngine& engine, const ReleaseChange& change,
                        std::vector<std::string>& done, std::string& error) {
  ReleaseTable table;
  if (!SetsRelease(change.kind) && !engine.LoadReleases(table, error)) {
    return false;
  }
  // Every lane is checked before any is changed.
  std::vector<Release> releases;
  for (Lane lane : change.lanes) {
    releases.emplace_back();
    if (!ChangedRelease(change, lane, table, releases.back(), error)) {
      return false;
    }
  }
  for (size_t i = 0; i < change.lanes.size(); ++i) {
    if (!SetsRelease(change.kind)) {
      // Only the switch or the share, so that a change made meanwhile by
      // someone else (a halt) is kept.
      bool found = false;
      std::optional<bool> halted;
      std::optional<uint32_t> share;
      if (change.kind == ChangeKind::Percent) {
        share = change.percentHundredths;
      } else {
        halted = change.kind == ChangeKind::Halt;
      }
      if (!engine.EditRelease(change.lanes[i], halted, share, found, error)) {
        return false;
      }
      if (!found) {
        error = std::string("lane ") + LaneName(change.lanes[i]) + " has no release to " +
                ChangeName(change.kind);
        return false;
      }
    } else if (!engine.SaveRelease(change.lanes[i], releases[i], error)) {
      return false;
    }
  }
  // What each lane now holds, as the database has it.
  if (!engine.LoadReleases(table, error)) {
    return false;
  }
  for (Lane lane : change.lanes) {
    done.push_back(std::string(LaneName(lane)) + ": " +
                   DescribeRelease(table.lanes[static_cast<int>(lane)]));
  }
  return true;
}

std::string DescribeRelease(const std::optional<Release>& release) {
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
