/*
 * quorvel-pack delta OLD_EXE OLD_VERSION NEW_EXE NEW_VERSION OUT: reads both
 * executables whole (a vendor machine's memory: about 7 times the old size
 * plus twice the new one), makes the delta and writes OUT atomically.
 */
#include "delta_commands.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "delta_generator.h"
#include "package/delta_format.h"
#include "platform/files.h"
#include "version_text.h"

namespace {

// Returns the status for a failed run, so a caller can report and leave in one statement: return
// Fail(...).
int Fail(const std::string& message) {
  std::fprintf(stderr, "quorvel-pack: %s\n", message.c_str());
  return 1;
}

int BadVersion(const std::string& text) {
  std::fprintf(stderr, "quorvel-pack: VERSION must be major.minor.patch in decimal (like 1.2.4), not '%s'\n",
               text.c_str());
  return 2;
}

// False covers both an unreadable file and one above DELTA_MAX_FILE_SIZE, which is why the
// callers' messages name both causes.
bool ReadExecutable(const std::string& path, std::vector<uint8_t>& bytes) {
  return platform::ReadWholeFile(path, bytes, static_cast<size_t>(DELTA_MAX_FILE_SIZE));
}

}  // namespace

// Both versions are parsed before a file is opened, so a mistyped version ends with status 2
// without the cost of reading the executables.
int MakeDeltaCommand(const std::string& oldPath, const std::string& oldVersion,
                     const std::string& newPath, const std::string& newVersion,
                     const std::string& deltaPath) {
  VersionTriple from;
  VersionTriple to;
  if (!ParseVersion(oldVersion, from)) return BadVersion(oldVersion);
  if (!ParseVersion(newVersion, to)) return BadVersion(newVersion);
  std::vector<uint8_t> old;
  std::vector<uint8_t> neu;
  if (!ReadExecutable(oldPath, old)) return Fail("cannot read " + oldPath + " (or it is larger than 2 GiB)");
  if (!ReadExecutable(newPath, neu)) return Fail("cannot read " + newPath + " (or it is larger than 2 GiB)");
  // The whole delta is built in memory and deltaPath is first touched below, so a failure up to
  // that point leaves a file already at that path as it was.
  std::vector<uint8_t> delta;
  if (!MakeDelta({old.data(), old.size(), from}, {neu.data(), neu.size(), to}, ReferenceChoice::ByFormat,
                 delta)) {
    return Fail("cannot make the delta");
  }
  if (!platform::ReplaceFileAtomically(deltaPath, delta.data(), delta.size())) {
    return Fail("cannot write " + deltaPath);
  }
  return 0;
}
