/*
 * quorvel-settings: the support tool for config.cfg, with the key prefix of
 * this build.
 *
 *   quorvel-settings show FILE         trailer words, plaintext length, version, language
 *   quorvel-settings decrypt FILE OUT  writes the plaintext to OUT
 *   quorvel-settings encrypt IN OUT    writes the stored form of IN (any length) to OUT
 *
 * A file that cannot be read or does not describe itself correctly gets one
 * line on standard error saying what is wrong, and exit status 1; wrong usage
 * exits with 2. Outputs are replaced whole, never left half written.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "settings/settings_block.h"
#include "settings/settings_file.h"

namespace {

constexpr int EXIT_BAD_FILE = 1;
constexpr int EXIT_USAGE = 2;

int Fail(const std::string& path, const char* what) {
  std::fprintf(stderr, "quorvel-settings: %s: %s\n", path.c_str(), what);
  return EXIT_BAD_FILE;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quorvel-settings show FILE\n"
               "       quorvel-settings decrypt FILE OUT\n"
               "       quorvel-settings encrypt IN OUT\n");
  return EXIT_USAGE;
}

// Reads `path` whole; on failure prints why and returns false.
bool ReadInput(const std::string& path, std::vector<uint8_t>& bytes, int& status) {
  if (platform::ReadWholeFile(path, bytes, SETTINGS_FILE_MAX_SIZE)) {
    return true;
  }
  status = Fail(path, platform::FileExists(path)
                          ? "cannot be read, or is too large for a settings file"
                          : "no such file");
  return false;
}

// Reads and decodes a stored settings file; on failure prints why.
bool Decode(const std::string& path, std::vector<uint8_t>& plaintext, SettingsTrailer& trailer,
            int& status) {
  std::vector<uint8_t> stored;
  if (!ReadInput(path, stored, status)) {
    return false;
  }
  SettingsFileFault fault = DecodeSettingsFile(stored.data(), stored.size(), plaintext, &trailer);
  if (fault != SettingsFileFault::None) {
    status = Fail(path, DescribeSettingsFileFault(fault));
    return false;
  }
  return true;
}

uint32_t BlockWord(const std::vector<uint8_t>& plaintext, size_t offset) {
  // Fields past a short plaintext read as zero, as they do in the loaded block.
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (offset + i < plaintext.size()) {
      word |= uint32_t{plaintext[offset + i]} << (8 * i);
    }
  }
  return word;
}

int Show(const std::string& path) {
  std::vector<uint8_t> plaintext;
  SettingsTrailer t{};
  int status = 0;
  if (!Decode(path, plaintext, t, status)) {
    return status;
  }
  if (plaintext.empty() && t.chunkSize == 0) {
    std::printf("trailer: none (empty file)\n");
  } else {
    std::printf("trailer: chunks %" PRIu32 ", chunk size %" PRIu32 ", encrypted chunk size %" PRIu32
                ", tail %" PRIu32 ", encrypted tail size %" PRIu32 ", seed %" PRId32 "\n",
                t.chunkCount, t.chunkSize, t.sealedChunkSize, t.tailLength, t.sealedTailSize, t.seed);
  }
  std::printf("plaintext length: %zu\n", plaintext.size());
  std::printf("version: %" PRIu32 ".%" PRIu32 ".%" PRIu32 "\n",
              BlockWord(plaintext, SETTINGS_MAJOR_OFFSET), BlockWord(plaintext, SETTINGS_MINOR_OFFSET),
              BlockWord(plaintext, SETTINGS_PATCH_OFFSET));
  std::printf("language: %" PRIu32 "\n", BlockWord(plaintext, SETTINGS_LANGUAGE_OFFSET));
  return 0;
}

int WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (!platform::ReplaceFileAtomically(path, bytes.data(), bytes.size())) {
    return Fail(path, "cannot be written");
  }
  return 0;
}

int DecryptTo(const std::string& path, const std::string& out) {
  std::vector<uint8_t> plaintext;
  SettingsTrailer trailer{};
  int status = 0;
  if (!Decode(path, plaintext, trailer, status)) {
    return status;
  }
  return WriteOutput(out, plaintext);
}

int EncryptTo(const std::string& in, const std::string& out) {
  std::vector<uint8_t> plaintext;
  int status = 0;
  if (!ReadInput(in, plaintext, status)) {
    return status;
  }
  // The stored form of nothing is an empty file.
  if (plaintext.empty()) {
    return WriteOutput(out, plaintext);
  }
  if (!WriteSettingsFile(plaintext.data(), plaintext.size(), out)) {
    return Fail(out, "cannot be written, or the plaintext is too long for a settings file");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "show") {
    return Show(args[1]);
  }
  if (args.size() == 3 && args[0] == "decrypt") {
    return DecryptTo(args[1], args[2]);
  }
  if (args.size() == 3 && args[0] == "encrypt") {
    return EncryptTo(args[1], args[2]);
  }
  return Usage();
}
