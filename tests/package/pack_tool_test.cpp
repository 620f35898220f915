/*
 * quorvel-pack as the vendor uses it: a package it writes unpacks to the
 * same bytes, single blocks code and decode, and every error ends in a
 * non-zero status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_fixture.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

// Each test gets a fresh fixture object, so it starts with an empty folder of its own. Run starts
// the tool there, and that is why the tests can pass bare file names. The tool's output lands in
// the same folder as "stdout", a name the folder listings below must therefore include.
class PackTool : public ::testing::Test {
protected:
  // Runs quorvel-pack in the temporary folder; returns its exit status.
  int Run(const std::vector<std::string>& arguments) {
    test_support::ChildProcess child;
    if (!child.Start(std::string(test_config::kBinDir) + "/quorvel-pack", arguments, folder.path(),
                     {}, folder / "stdout")) {
      // The failure is recorded here because the -1 returned next would satisfy a test that only
      // asks for a non-zero status.
      ADD_FAILURE() << "cannot start quorvel-pack";
      return -1;
    }
    int exitCode = -1;
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning int cannot do.
    EXPECT_TRUE(child.WaitForExit(60000, exitCode));
    return exitCode;
  }
  // Standard output as lines ending in "\n" (a Windows console program
  // ends them in "\r\n").
  std::string Printed() {
    Bytes bytes = ReadFileBytes(folder / "stdout");
    std::string text;
    for (uint8_t byte : bytes) {
      if (byte != '\r') text.push_back(static_cast<char>(byte));
    }
    return text;
  }
  TempDir folder;
};

TEST_F(PackTool, PackThenUnpackGivesTheSameBytes) {
  // Three blocks, the last one shorter; some code, some are stored raw.
  Bytes application = install_fixture::Application(5, 2 * 65536 + 1234);
  WriteFileBytes(folder / "app", application);
  ASSERT_EQ(Run({"pack", "app", "1.0.0.BIN"}), 0);
  // Pins the package byte for byte to the one the install tests feed to InstallPackage, which a
  // round trip alone would not show.
  EXPECT_EQ(ReadFileBytes(folder / "1.0.0.BIN"), install_fixture::Package(application));
  ASSERT_EQ(Run({"unpack", "1.0.0.BIN", "out"}), 0);
  EXPECT_EQ(ReadFileBytes(folder / "out"), application);
}

TEST_F(PackTool, CodesAndDecodesSingleBlocks) {
  WriteFileBytes(folder / "block", Bytes(8, 'a'));
  ASSERT_EQ(Run({"compress-block", "block", "coded"}), 0);
  EXPECT_EQ(Printed(), "4\n");
  EXPECT_EQ(ReadFileBytes(folder / "coded"), (Bytes{0x30, 0x98, 0x66, 0x80}));
  // The last argument is the decoded size; the same four bytes with 9 instead of 8 are an error in
  // the next test.
  ASSERT_EQ(Run({"decompress-block", "coded", "back", "8"}), 0);
  EXPECT_EQ(ReadFileBytes(folder / "back"), Bytes(8, 'a'));

  WriteFileBytes(folder / "short", Bytes{'x', 'y'});
  // A block with no coded form is a result, not an error: the status is 0 and the printed length
  // is 0.
  ASSERT_EQ(Run({"compress-block", "short", "none"}), 0);
  EXPECT_EQ(Printed(), "0\n");
  EXPECT_TRUE(ReadFileBytes(folder / "none").empty()) << "no coded bytes for a result of 0";
}

TEST_F(PackTool, ErrorsEndWithANonZeroStatus) {
  WriteFileBytes(folder / "coded", Bytes{0x30, 0x98, 0x66, 0x80});
  WriteFileBytes(folder / "empty", {});
  WriteFileBytes(folder / "big", Bytes(65537, 'a'));
  // The header announces 8 bytes stored as 4, but only 2 follow.
  WriteFileBytes(folder / "broken.BIN", Bytes{8, 0, 4, 0, 0x30, 0x98});
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"shrink", "a", "b"},
      {"pack", "missing", "p"},
      {"pack", "empty", "p"},
      {"unpack", "broken.BIN", "out"},
      {"unpack", "empty", "out"},
      {"compress-block", "big", "out"},
      {"decompress-block", "coded", "out", "9"},
      {"decompress-block", "coded", "out", "65537"},
      {"decompress-block", "coded", "out", "eight"},
  };
  for (const auto& arguments : cases) {
    // Every row but the empty one has at least two arguments, so arguments[1] exists whenever it
    // is read.
    SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments[0] + " " + arguments[1]);
    EXPECT_NE(Run(arguments), 0);
  }
  // All cases share the folder, so one listing at the end shows an "out" or "p" left by any of
  // them.
  EXPECT_EQ(test_support::ListFolder(folder.path()),
            (std::vector<std::string>{"big", "broken.BIN", "coded", "empty", "stdout"}))
      << "nothing written on failure";
}

TEST_F(PackTool, DeltaThenApplyDeltaGivesTheNewBytes) {
#if defined(_WIN32)
  GTEST_SKIP() << "deltas are made by the Linux build of quorvel-pack";
#endif
  Bytes old = install_fixture::Application(3, 100000);
  Bytes neu = old;
  neu.insert(neu.begin() + 5000, 300, 0x90);
  // Index 70000 lies behind the 300 inserted bytes, so this changes what was old[69700]. The delta
  // has to cope with shifted data and a single changed byte, and still stay under 2000 bytes for a
  // file of 100300.
  neu[70000] ^= 0x33;
  WriteFileBytes(folder / "old", old);
  WriteFileBytes(folder / "new", neu);
  ASSERT_EQ(Run({"delta", "old", "1.2.3", "new", "1.2.4", "d"}), 0);
  EXPECT_LT(ReadFileBytes(folder / "d").size(), 2000u);
  ASSERT_EQ(Run({"apply-delta", "old", "d", "out"}), 0);
  EXPECT_EQ(ReadFileBytes(folder / "out"), neu);

  // A wrong command line exits with 2, a failure with 1, and a failed
  // apply leaves what stood under OUT.
  EXPECT_EQ(Run({"delta", "old", "1.2", "new", "1.2.4", "e"}), 2);
  // A leading zero makes the version malformed, so this counts as a wrong command line; the
  // missing file below has well-formed arguments and fails with 1.
  EXPECT_EQ(Run({"delta", "old", "1.2.3", "new", "01.2.4", "e"}), 2);
  EXPECT_EQ(Run({"delta", "missing", "1.2.3", "new", "1.2.4", "e"}), 1);
  EXPECT_EQ(Run({"apply-delta", "old", "d"}), 2);
  EXPECT_EQ(Run({"apply-delta", "new", "d", "out"}), 1) << "another base";
  EXPECT_EQ(Run({"apply-delta", "old", "old", "out"}), 1) << "not a delta";
  // Still the result of the first apply, after two failed ones aimed at the same name.
  EXPECT_EQ(ReadFileBytes(folder / "out"), neu);
  // No "e": none of the refused delta runs left a file.
  EXPECT_EQ(test_support::ListFolder(folder.path()),
            (std::vector<std::string>{"d", "new", "old", "out", "stdout"}));
}

}  // namespace
