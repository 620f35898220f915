/*
 * quorvel-settings as support staff run it: show, decrypt and encrypt, and
 * one clear line with a failing status for a file it cannot use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "build_settings.h"
#include "settings/reference_format.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

const std::string PREFIX = build_settings::kSettingsKeyPrefix;

struct ToolRun {
  int status = -1;
  std::string output;   // standard output and standard error together
};

// Runs the tool through /bin/sh so that 2>&1 can join both streams in one log, read back once the
// process has ended. The shell's status is that of its last command, the tool. Failures use EXPECT
// because ASSERT does not compile in a function that returns a value.
ToolRun RunTool(const TempDir& folder, const std::vector<std::string>& arguments) {
  std::string command = std::string(test_config::kBinDir) + "/quorvel-settings";
  for (const std::string& argument : arguments) {
    // Single quotes keep spaces and shell characters in a path literal; an argument that itself
    // held a single quote would end the quoting early.
    command += " '" + argument + "'";
  }
  command += " 2>&1";
  test_support::ChildProcess child;
  ToolRun run;
  std::string log = folder / "tool.log";
  EXPECT_TRUE(child.Start("/bin/sh", {"-c", command}, folder.path(), {}, log));
  EXPECT_TRUE(child.WaitForExit(20000, run.status));
  Bytes bytes = ReadFileBytes(log);
  run.output.assign(bytes.begin(), bytes.end());
  return run;
}

// Counts newline characters, so a message without a final newline counts as 0 and fails the
// one-line check below.
size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

Bytes BlockWith(uint32_t major, uint32_t minor, uint32_t patch, uint32_t language) {
  std::mt19937 random(17);
  Bytes block(2048);
  for (uint8_t& b : block) {
    b = static_cast<uint8_t>(random());
  }
  // Byte offset and value of each field, patch stored ahead of major and minor. Values go in low
  // byte first: language 2052 is 0x0804, so bytes 48 to 51 become 04 08 00 00.
  const uint32_t fields[][2] = {{28, patch}, {32, major}, {36, minor}, {48, language}};
  for (const auto& field : fields) {
    for (int i = 0; i < 4; ++i) {
      block[field[0] + i] = static_cast<uint8_t>(field[1] >> (8 * i));
    }
  }
  return block;
}

TEST(SettingsTool, ShowsTheTrailerVersionAndLanguage) {
  TempDir folder;
  WriteFileBytes(folder / "config.cfg",
                 reference_format::Encode(BlockWith(3, 1, 7, 2052), 424242, PREFIX));
  ToolRun run = RunTool(folder, {"show", folder / "config.cfg"});
  EXPECT_EQ(run.status, 0);
  // 2048 bytes are exactly 8 chunks of 256, hence the tail of 0.
  EXPECT_EQ(run.output,
            "trailer: chunks 8, chunk size 256, encrypted chunk size 272, tail 0, "
            "encrypted tail size 272, seed 424242\n"
            "plaintext length: 2048\n"
            "version: 3.1.7\n"
            "language: 2052\n");
}

TEST(SettingsTool, DecryptsToThePlaintext) {
  TempDir folder;
  Bytes block = BlockWith(1, 2, 3, 9);
  WriteFileBytes(folder / "config.cfg", reference_format::Encode(block, 99, PREFIX));
  ToolRun run = RunTool(folder, {"decrypt", folder / "config.cfg", folder / "plain.bin"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFileBytes(folder / "plain.bin"), block);
}

TEST(SettingsTool, EncryptsPlaintextsOfAnyLength) {
  TempDir folder;
  for (size_t length : {size_t{0}, size_t{1}, size_t{255}, size_t{300}, size_t{2048}, size_t{5000}}) {
    SCOPED_TRACE(length);
    Bytes plaintext(length);
    for (size_t i = 0; i < length; ++i) {
      plaintext[i] = static_cast<uint8_t>(i * 7);
    }
    WriteFileBytes(folder / "plain.bin", plaintext);
    ToolRun run = RunTool(folder, {"encrypt", folder / "plain.bin", folder / "stored.cfg"});
    // Stops here on failure, since the lengths share one folder and the stored.cfg of the previous
    // length would otherwise be decoded.
    ASSERT_EQ(run.status, 0) << run.output;
    Bytes stored = ReadFileBytes(folder / "stored.cfg");
    if (length == 0) {
      EXPECT_TRUE(stored.empty());  // the stored form of nothing is an empty file
      continue;
    }
    // The reference decoder reads the result, not the tool's own decrypt, so a mistake made in
    // both directions of the tool cannot cancel out.
    auto decoded = reference_format::Decode(stored, PREFIX);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->plaintext, plaintext);
  }
}

TEST(SettingsTool, SaysInOneLineWhatIsWrongAndFails) {
  TempDir folder;
  Bytes valid = reference_format::Encode(BlockWith(1, 0, 0, 9), 5, PREFIX);
  Bytes flipped = valid;
  // 20 bytes from the end is byte 4 of the 24-byte trailer, where its second size word starts. The
  // words are masked by XOR, so the flipped bit also flips in the unmasked size.
  flipped[flipped.size() - 20] ^= 0x10;
  WriteFileBytes(folder / "short.cfg", Bytes(10, 1));
  WriteFileBytes(folder / "flipped.cfg", flipped);
  // Dropping 272 bytes from the front removes one encrypted chunk and leaves the trailer whole, so
  // its sizes are sound but no longer fit the file's length.
  WriteFileBytes(folder / "cut.cfg", Bytes(valid.begin() + 272, valid.end()));
  const struct {
    std::vector<std::string> arguments;
    const char* mentions;
  } cases[] = {
      {{"show", folder / "short.cfg"}, "shorter than its 24-byte trailer"},
      {{"show", folder / "flipped.cfg"}, "trailer holds sizes"},
      {{"decrypt", folder / "cut.cfg", folder / "out.bin"}, "another length"},
      {{"show", folder / "missing.cfg"}, "no such file"},
      {{"encrypt", folder / "missing.bin", folder / "out.cfg"}, "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    ToolRun run = RunTool(folder, c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(LineCount(run.output), 1u) << run.output;
    EXPECT_NE(run.output.find(c.mentions), std::string::npos) << run.output;
  }
  EXPECT_FALSE(std::ifstream(folder / "out.bin").good()) << "no output for a file it cannot use";
  ToolRun usage = RunTool(folder, {"show"});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
