/*
 * The vendor's changes to the release state, whoever asks for them: the
 * command line (release_commands.h) and the console (console/) both turn
 * their text fields into a ReleaseChange here, with the same checks and the
 * same one-line mistakes, and apply it here. Nothing is changed unless the
 * whole request is valid.
 *
 *   announce  a version notice to a share of the lane (a new release)
 *   push      an executable to a share of the lane (a new release)
 *   percent   the share of the lane's current release
 *   halt      everyone in the lane is told "no new version"
 *   resume    the lane's release is given out again
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/release_state.h"
#include "storage/storage_engine.h"

enum class ChangeKind { Announce, Push, Percent, Halt, Resume };

struct ReleaseChange {
  ChangeKind kind = ChangeKind::Halt;
  std::vector<Lane> lanes;  // each lane it acts on
  Release release;          // announce, push: the new release
  uint32_t percentHundredths = FULL_ROLLOUT;  // announce, push, percent
};

// The name of a change as the vendor types it ("announce", ...); false for
// any other word.
bool ParseChangeKind(const std::string& word, ChangeKind& kind);
const char* ChangeName(ChangeKind kind);

// Each mistake names the field as the asker calls it: `names` is "--" on
// the command line (--language, --percent), "" on the console's forms.
//
// The lanes of "en", "zh", or "" (and "both"): both lanes.
bool ParseLanes(const std::string& text, const std::string& names, std::vector<Lane>& lanes,
                std::string& error);
// A share, 0 to 100 in steps of 0.01.
bool ParseShare(const std::string& text, const std::string& names, uint32_t& hundredths,
                std::string& error);
// An announce's release from its version and size texts.
bool ParseNotice(const std::string& version, const std::string& size, const std::string& names,
                 Release& release, std::string& error);

// Applies `change` to every lane it names, each in a transaction of its own
// that tells the running instances. `done` gets one line per lane changed
// ("en: 1.2.5, size 900, 10 %"). False with a one-line `error` when a lane
// has no release to change (nothing is changed then) or the database
// refused.
bool ApplyReleaseChange(StorageEngine& engine, const ReleaseChange& change,
                        std::vector<std::string>& done, std::string& error);

// "1.2.5, size 900, 10 %", "push of 4096 bytes, 100 %, HALTED", "no release".
std::string DescribeRelease(const std::optional<Release>& release);
