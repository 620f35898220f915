/*
 * The receiver's message handling, fed scripted byte streams: version
 * verdicts, pushed packages, server close, unknown types, and streams cut
 * short anywhere.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/texts.h"
#include "core/update_state.h"
#include "link/protocol.h"
#include "link_test_support.h"
#include "package/install.h"
#include "platform/files.h"
#include "settings/settings_block.h"

using link_test::ByteScript;
using link_test::CurrentText;
using link_test::FedStream;
using link_test::InstallFolder;
using link_test::PatternBytes;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

namespace {

// Builds an expected status text from a format string that takes major, minor and patch as three
// unsigned numbers, in that order. The result is cut to fit MESSAGE_TEXT_SIZE, terminator
// included.
std::string Formatted(const char* format, VersionTriple v) {
  char text[MESSAGE_TEXT_SIZE];
  std::snprintf(text, sizeof text, format, v.major, v.minor, v.patch);
  return text;
}

// ---------------------------------------------------------------- versions

struct VersionCase {
  const char* name;
  VersionTriple installed;
  VersionTriple announced;
  // Expected verdict: true when the announced rank is strictly above the installed one, so equal
  // ranks count as no update.
  bool newer;
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

const VersionCase kVersionCases[] = {
    {"Equal", {1, 2, 3}, {1, 2, 3}, false},
    {"PatchAbove", {1, 2, 3}, {1, 2, 4}, true},
    {"MajorOverLargePatch", {1, 99, 9999}, {2, 0, 0}, true},
    // minor is weighted 10000 without a bound: 1.100.0 ranks equal to 2.0.0
    {"UnboundedMinorRanksEqual", {2, 0, 0}, {1, 100, 0}, false},
    {"Older", {3, 0, 0}, {2, 9, 9}, false},
    {"FirstInstall", {0, 0, 0}, {0, 0, 1}, true},
    // the rank wraps in 32-bit arithmetic and compares signed: 2148.0.0 is negative
    {"WrappedRankIsNotNewer", {1, 0, 0}, {2148, 0, 0}, false},
};

// Pairs a version row with a language id, so that the verdict and its wording are checked
// together.
class VersionVerdict : public ::testing::TestWithParam<std::tuple<VersionCase, uint32_t>> {};

TEST_P(VersionVerdict, SetsTextPhaseAndKeyButNeverTheInstalledVersion) {
  const auto& [c, language] = GetParam();
  link_test::ResetLinkState(language, c.installed.major, c.installed.minor, c.installed.patch);
  ByteScript script;
  script.VersionNotice(c.announced.major, c.announced.minor, c.announced.patch, 1000);
  script.VersionNotice(9, 9, 9, 9);  // never read: a verdict ends the receiver
  FedStream stream(script.bytes());

  EXPECT_EQ(HandleServerMessages(stream.Io()), ReceiverEnd::VersionNotice);

  const StatusTexts& texts = TextsForLanguage(language);
  // One notice is a 2-byte type and 16 bytes of body. A count of 18 shows that the second notice
  // in the script was left unread.
  EXPECT_EQ(stream.consumed, 2u + 16u);
  // The size field of 1000 becomes 1048576 expected bytes, and this happens whichever way the
  // verdict goes.
  EXPECT_EQ(updateState.expectedBytes.load(), 1048576.0f);
  VersionTriple stored = InstalledVersion();
  EXPECT_EQ(VersionRank(stored), VersionRank(c.installed)) << "the settings block is left alone";
  if (c.newer) {
    EXPECT_EQ(LoadPhase(), UpdateAvailable);
    // The text for a newer version names the announced version; the other branch names the
    // installed one. Swapping the two would still give a well-formed sentence, so the whole text
    // is compared.
    EXPECT_EQ(CurrentText(), Formatted(texts.newVersionFormat, c.announced));
    EXPECT_EQ(stream.pauses, std::vector<uint32_t>{1000});
    EXPECT_EQ(updateState.announcedVersion.major, c.announced.major);
    EXPECT_EQ(updateState.announcedVersion.minor, c.announced.minor);
    EXPECT_EQ(updateState.announcedVersion.patch, c.announced.patch);
    char key[OBJECT_KEY_SIZE];
    // The major number is the folder and the rest is the file name: 1.2.4 gives 1/2.4.BIN.
    std::snprintf(key, sizeof key, "%u/%u.%u.BIN", c.announced.major, c.announced.minor,
                  c.announced.patch);
    EXPECT_STREQ(updateState.objectKey, key);
  } else {
    EXPECT_EQ(LoadPhase(), NoUpdate);
    EXPECT_EQ(CurrentText(), Formatted(texts.noNewVersionFormat, c.installed));
    EXPECT_TRUE(stream.pauses.empty());
    // An empty key means there is nothing to download, and no pause is taken either.
    EXPECT_STREQ(updateState.objectKey, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothLanguages, VersionVerdict,
    ::testing::Combine(::testing::ValuesIn(kVersionCases),
                       ::testing::Values(uint32_t{9}, LANGUAGE_CHINESE)),
    [](const auto& info) {
      // Test names must be unique and may hold no spaces or punctuation, so the row name and the
      // language are simply joined, as in EqualEnglish.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == LANGUAGE_CHINESE ? "Chinese" : "English");
    });

TEST(VersionNotice, TextsAndKeysAreExact) {
  // The texts as the window shows them, and keys of every length, whole.
  link_test::ResetLinkState(LANGUAGE_CHINESE, 1, 2, 3);
  FedStream same(ByteScript().VersionNotice(1, 2, 3, 0).bytes());
  HandleServerMessages(same.Io());
  EXPECT_EQ(CurrentText(), "\xC3\xBB\xD3\xD0\xD0\xC2\xB0\xE6\xB1\xBE, "
                           "\xB5\xB1\xC7\xB0\xCE\xAA 1.2.3\n\n");
  // A size field of 0 is stored as 0; it does not leave the 1 that ResetLinkState puts there.
  EXPECT_EQ(updateState.expectedBytes.load(), 0.0f);

  link_test::ResetLinkState(9, 3, 1, 6);
  FedStream newer(ByteScript().VersionNotice(3, 1, 7, 0).bytes());
  HandleServerMessages(newer.Io());
  EXPECT_EQ(CurrentText(), "Found a new version 3.1.7, downloading...\n\n");
  EXPECT_STREQ(updateState.objectKey, "3/1.7.BIN");

  // 2148.0.0 ranks below the wrapped rank of the longest version there is.
  link_test::ResetLinkState(9, 2148, 0, 0);
  // With all three numbers at 4294967295 the rank wraps to -1010001. The installed 2148.0.0 wraps
  // to -2146967296, which is lower, so the notice counts as newer. Its key is the longest
  // possible, 36 characters and a terminator, and must fit objectKey uncut.
  FedStream longest(
      ByteScript().VersionNotice(4294967295u, 4294967295u, 4294967295u, 0).bytes());
  HandleServerMessages(longest.Io());
  EXPECT_EQ(LoadPhase(), UpdateAvailable);
  EXPECT_STREQ(updateState.objectKey, "4294967295/4294967295.4294967295.BIN");
}

// A connection lost anywhere inside a notice changes nothing at all.
TEST(VersionNotice, CutAnywhereChangesNothing) {
  std::vector<uint8_t> whole = ByteScript().VersionNotice(7, 0, 0, 5000).bytes();
  // Cuts run from 0 to 17 of the 18 bytes; the uncut notice is left out because it would be a
  // verdict. 7.0.0 is above the installed 1.0.0, so a notice acted on too early would show in the
  // phase, the text or the key.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("stream cut after " + std::to_string(cut) + " bytes");
    link_test::ResetLinkState(9, 1, 0, 0);
    SetMessageText("Connecting the update server...");
    FedStream stream(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    EXPECT_EQ(HandleServerMessages(stream.Io()), ReceiverEnd::ReadFailed);
    EXPECT_EQ(LoadPhase(), Waiting);
    EXPECT_EQ(CurrentText(), "Connecting the update server...");
    // 1 is the value from the reset. The size is the last field of the notice, so even a cut just
    // before its final byte must not store a partial number.
    EXPECT_EQ(updateState.expectedBytes.load(), 1.0f);
    EXPECT_STREQ(updateState.objectKey, "");
  }
}

TEST(ServerMessages, UnknownTypesAreSkippedAndServerCloseEndsTheLink) {
  // The close text is tried empty, short and at 9000 bytes, which is more than the 8192 a package
  // message may carry: that limit does not apply here.
  for (const std::string& text : {std::string(), std::string("bye"), std::string(9000, 'x')}) {
    SCOPED_TRACE("close text of " + std::to_string(text.size()) + " bytes");
    link_test::ResetLinkState(9, 1, 0, 0);
    ByteScript script;
    // A skipped type is just its 2 bytes. That holds for MSG_HELLO too: the receiver does not look
    // for a profile behind it, or it would swallow the close message.
    script.U16(0x7777).U16(MSG_HEARTBEAT).U16(MSG_HELLO).ServerClose(text).VersionNotice(2, 0, 0, 0);
    FedStream stream(script.bytes());
    EXPECT_EQ(HandleServerMessages(stream.Io()), ReceiverEnd::ServerClosed);
    EXPECT_EQ(stream.closes, 1);
    // Three skipped types take 6 bytes; the close message has a 2-byte type and a 2-byte length
    // before its text. For "bye" that makes 6 + 4 + 3 = 13.
    EXPECT_EQ(stream.consumed, 6u + 4u + text.size()) << "nothing after the close is read";
    EXPECT_EQ(LoadPhase(), Waiting);
  }
  link_test::ResetLinkState(9, 1, 0, 0);
  // An unknown type must not shift the stream: if more than its 2 bytes were dropped, the notice
  // behind it would be misread.
  FedStream unknownThenNotice(ByteScript().U16(0x0001).VersionNotice(1, 0, 1, 0).bytes());
  EXPECT_EQ(HandleServerMessages(unknownThenNotice.Io()), ReceiverEnd::VersionNotice);
  EXPECT_EQ(LoadPhase(), UpdateAvailable);
}

// ---------------------------------------------------------------- pushes

class PushedPackage : public ::testing::Test {
protected:
  // SetUp runs once per test, so tests that loop over cases call Prepare again at the start of
  // each round.
  void SetUp() override { Prepare(); }
  // -1 lifts the limit on file operations. The limit outlives a single call, so it is cleared here
  // before another test can meet it.
  void TearDown() override { platform::FailFileOperationsAfter(-1); }

  // Restores the state, the text and the two program files. It does not delete a program left
  // under PENDING_PREVIOUS_PATH; a test that can leave one must discard it itself.
  void Prepare() {
    link_test::ResetLinkState(9, 1, 0, 0);
    SetMessageText("Connecting the update server...");
    WriteFileBytes(folder / "Quorvel.exe", oldApplication);
    WriteFileBytes(folder / "prev", olderApplication);
  }

  // Quorvel.exe and prev are exactly as before, and no package file is left.
  void ExpectFilesUntouched() {
    EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), oldApplication);
    EXPECT_EQ(ReadFileBytes(folder / "prev"), olderApplication);
    EXPECT_FALSE(platform::FileExists(PUSHED_PACKAGE_PATH));
  }

  // A refused push: nothing installed, the download's failure text, and the
  // verdict handed to the worker with nothing to fetch.
  void ExpectRefused() {
    ExpectFilesUntouched();
    EXPECT_EQ(CurrentText(), "File fault, please try again later.");
    // UpdateAvailable is the phase for every verdict that hands over to the worker. A refused push
    // is told apart by the installed flag being false and the key being empty: a newer version
    // sets a key, and an installed push sets the flag.
    EXPECT_EQ(LoadPhase(), UpdateAvailable);
    EXPECT_FALSE(PushedPackageInstalled());
    EXPECT_STREQ(updateState.objectKey, "");
  }

  // A push cut short by the connection: no verdict yet, nothing shown.
  void ExpectStillWaiting() {
    ExpectFilesUntouched();
    EXPECT_EQ(CurrentText(), "Connecting the update server...");
    EXPECT_EQ(LoadPhase(), Waiting);
  }

  void ExpectInstalled() {
    EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), package);
    // The programs move along by one place: the package becomes Quorvel.exe, the old Quorvel.exe
    // becomes prev, and the former prev is gone.
    EXPECT_EQ(ReadFileBytes(folder / "prev"), oldApplication);
    EXPECT_FALSE(platform::FileExists(PUSHED_PACKAGE_PATH));
    EXPECT_EQ(LoadPhase(), UpdateAvailable);
    EXPECT_TRUE(PushedPackageInstalled());
    EXPECT_EQ(CurrentText(), "Connecting the update server...") << "the worker shows completion";
  }

  InstallFolder folder;
  // The three programs differ in size as well as in pattern, so a file in the wrong place cannot
  // pass for the right one.
  std::vector<uint8_t> oldApplication = PatternBytes(3000, 1);
  std::vector<uint8_t> olderApplication = PatternBytes(2000, 2);
  std::vector<uint8_t> package = PatternBytes(10000, 3);
  // head is exactly the largest payload a package message may carry, and tail is the remaining
  // 1808 bytes. Both are built from package, so package must stay declared above them.
  std::vector<uint8_t> head = std::vector<uint8_t>(package.begin(), package.begin() + 8192);
  std::vector<uint8_t> tail = std::vector<uint8_t>(package.begin() + 8192, package.end());
};

TEST_F(PushedPackage, CompletesOnTheCountOrOnTheLastMessage) {
  // Both scripts deliver 10000 bytes. In the first round no last message arrives, so reaching the
  // announced count must be enough to install.
  for (bool lastMessage : {false, true}) {
    SCOPED_TRACE(lastMessage ? "8192 chunk + 1808 last" : "8192 chunk + 1808 chunk");
    Prepare();
    ByteScript script;
    script.PackageBegin(10000).PackageData(head, false).PackageData(tail, lastMessage);
    FedStream stream(script.bytes());

    // Unlike a version notice, a completed push does not end the receiver. It goes on to read the
    // next message and meets the end of the stream.
    EXPECT_EQ(HandleServerMessages(stream.Io()), ReceiverEnd::ReadFailed);  // stream ended

    ExpectInstalled();
    EXPECT_EQ(access((folder / "Quorvel.exe").c_str(), X_OK), 0) << "the pushed program can be run";
    EXPECT_EQ(updateState.packageSize.load(), 10000u);
    EXPECT_STREQ(updateState.objectKey, "") << "nothing is left to download";
    // The push messages carry no version number, so the installed version stays at 1.0.0.
    EXPECT_EQ(VersionRank(InstalledVersion()), VersionRank({1, 0, 0}));
  }
}

// A push completes only when the bytes received equal the size its begin
// announced, and that size is not 0. Anything else that completes is
// refused: nothing installed, the failure text, the verdict handed over.
TEST_F(PushedPackage, APushThatIsNotWholeIsRefused) {
  struct Case {
    const char* name;
    ByteScript script;
    ReceiverEnd end;
  };
  // One byte over the limit. The begin messages used with it announce 8193 as well, so the total
  // would match and the message's own size is the sole reason for refusal.
  std::vector<uint8_t> oversized(8193, 0xAB);
  std::vector<uint8_t> eight(package.begin(), package.begin() + 8);
  std::vector<uint8_t> thousand(package.begin(), package.begin() + 1000);
  // Most rows end with ReadFailed, because the receiver refuses the push and reads on. A message
  // longer than 8192 bytes ends it with ProtocolViolation instead. In the last row 1808 bytes
  // follow a length of 0xFFFFFFFF, so the length has to be judged before the payload is read;
  // otherwise the result would be ReadFailed.
  Case cases[] = {
      {"empty package, begin(0) and last(0)", ByteScript().PackageBegin(0).PackageData({}, true),
       ReceiverEnd::ReadFailed},
      {"empty package completed by an empty chunk",
       ByteScript().PackageBegin(0).PackageData({}, false), ReceiverEnd::ReadFailed},
      {"last message before the announced size",
       ByteScript().PackageBegin(300000).PackageData(eight, true), ReceiverEnd::ReadFailed},
      {"4 GiB announced, 1000 bytes sent",
       ByteScript().PackageBegin(0xFFFFFFFFu).PackageData(thousand, true), ReceiverEnd::ReadFailed},
      {"chunks past the announced size, then a last message",
       ByteScript().PackageBegin(8000).PackageData(head, false).PackageData(tail, false)
           .PackageData({}, true),
       ReceiverEnd::ReadFailed},
      {"last message past the announced size",
       ByteScript().PackageBegin(9999).PackageData(head, false).PackageData(tail, true),
       ReceiverEnd::ReadFailed},
      {"last message without a begin", ByteScript().PackageData(tail, true), ReceiverEnd::ReadFailed},
      {"chunk without a begin, then a last message",
       ByteScript().PackageData(head, false).PackageData(tail, true), ReceiverEnd::ReadFailed},
      {"chunk over 8192 bytes",
       ByteScript().PackageBegin(8193).PackageData(oversized, false).PackageData({}, true),
       ReceiverEnd::ProtocolViolation},
      {"last message over 8192 bytes", ByteScript().PackageBegin(8193).PackageData(oversized, true),
       ReceiverEnd::ProtocolViolation},
      {"length field of 4 GiB",
       ByteScript().PackageBegin(10).U16(MSG_PACKAGE_CHUNK).U32(0xFFFFFFFFu).Raw(tail),
       ReceiverEnd::ProtocolViolation},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    FedStream stream(c.script.bytes());
    EXPECT_EQ(HandleServerMessages(stream.Io()), c.end);
    ExpectRefused();
  }
}

// The connection ends in the middle of a push: no verdict, nothing shown,
// nothing left behind; the link is made again and the push starts over.
TEST_F(PushedPackage, APushCutShortByTheConnectionLeavesTheRunWaiting) {
  struct Case {
    const char* name;
    ByteScript script;
  };
  // None of these completes: the second chunk promises 1808 bytes and brings 1000, 10000 of 20000
  // bytes arrive without a last message, and a chunk without a begin has no size to reach.
  Case cases[] = {
      {"stream ends inside the second chunk",
       ByteScript().PackageBegin(10000).PackageData(head, false).U16(MSG_PACKAGE_CHUNK).U32(1808)
           .Raw(std::vector<uint8_t>(tail.begin(), tail.begin() + 1000))},
      {"stream ends before the last message",
       ByteScript().PackageBegin(20000).PackageData(head, false).PackageData(tail, false)},
      {"stream ends after a chunk without a begin", ByteScript().PackageData(head, false)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    FedStream stream(c.script.bytes());
    EXPECT_EQ(HandleServerMessages(stream.Io()), ReceiverEnd::ReadFailed);
    // This also checks that the part already received has not been left on disk as a package file.
    ExpectStillWaiting();
  }
}

// Once the run has its verdict, later messages are read and dropped: they
// change nothing on screen, in the shared state or in the folder.
TEST_F(PushedPackage, MessagesAfterTheVerdictChangeNothing) {
  std::vector<uint8_t> other = PatternBytes(5000, 9);
  struct Later {
    const char* name;
    ByteScript script;
  };
  Later laterMessages[] = {
      {"a newer version", ByteScript().VersionNotice(9, 9, 9, 5000)},
      {"the installed version", ByteScript().VersionNotice(1, 0, 0, 5000)},
      {"another push", ByteScript().PackageBegin(5000).PackageData(other, true)},
      {"an empty push", ByteScript().PackageBegin(0).PackageData({}, true)},
      {"a chunk over 8192 bytes", ByteScript().PackageBegin(9000).U16(MSG_PACKAGE_CHUNK).U32(9000)},
  };
  struct First {
    const char* name;
    ByteScript script;
  };
  // Both kinds of push verdict are covered. The second is refused because its last message arrives
  // after 8192 of the announced 300000 bytes.
  First verdicts[] = {
      {"installed push", ByteScript().PackageBegin(10000).PackageData(head, false).PackageData(tail, true)},
      {"refused push", ByteScript().PackageBegin(300000).PackageData(head, true)},
  };
  for (First& first : verdicts) {
    for (Later& later : laterMessages) {
      SCOPED_TRACE(std::string(first.name) + ", then " + later.name);
      Prepare();
      FedStream verdict(first.script.bytes());
      HandleServerMessages(verdict.Io());
      // The state is recorded after the first verdict and not written as constants, since an
      // installed and a refused push leave different texts, files and flags.
      const std::string text = CurrentText();
      const std::vector<uint8_t> application = ReadFileBytes(folder / "Quorvel.exe");
      const std::vector<uint8_t> previous = ReadFileBytes(folder / "prev");
      const float expected = updateState.expectedBytes.load();
      const uint32_t size = updateState.packageSize.load();
      const bool installed = PushedPackageInstalled();

      // The later messages come in a second call with a new stream. The receiver therefore has to
      // find the earlier verdict in the shared state; a local variable of the first call would not
      // reach this one.
      FedStream rest(later.script.bytes());
      HandleServerMessages(rest.Io());

      EXPECT_EQ(CurrentText(), text);
      EXPECT_EQ(LoadPhase(), UpdateAvailable);
      EXPECT_STREQ(updateState.objectKey, "") << "nothing to download appears";
      EXPECT_EQ(updateState.expectedBytes.load(), expected);
      EXPECT_EQ(updateState.packageSize.load(), size);
      EXPECT_EQ(PushedPackageInstalled(), installed);
      EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), application);
      EXPECT_EQ(ReadFileBytes(folder / "prev"), previous);
      EXPECT_FALSE(platform::FileExists(PUSHED_PACKAGE_PATH));
      EXPECT_TRUE(rest.pauses.empty());
    }
  }
}

// Whatever file operation fails during a push, the folder keeps a whole
// Quorvel.exe, and the worker hears of an install only when the new one is
// in place; otherwise the push is refused.
TEST_F(PushedPackage, AFailingFileOperationNeverLosesTheApplication) {
  ByteScript script;
  script.PackageBegin(10000).PackageData(head, false).PackageData(tail, true);
  // Each round lets one more file operation succeed than the round before, so the failure moves
  // through the push step by step until a whole install gets through.
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE("file operations allowed: " + std::to_string(allowed));
    Prepare();
    // The limit is set after Prepare and lifted before the checks, so it falls on the receiver's
    // work and not on the test's own file handling.
    platform::FailFileOperationsAfter(allowed);
    FedStream stream(script.bytes());
    HandleServerMessages(stream.Io());
    platform::FailFileOperationsAfter(-1);

    EXPECT_EQ(LoadPhase(), UpdateAvailable) << "installed or refused, the push is the verdict";
    std::vector<uint8_t> application = ReadFileBytes(folder / "Quorvel.exe");
    if (PushedPackageInstalled()) {
      EXPECT_EQ(application, package);
      // No pending file means the last move succeeded too, and prev must then hold the replaced
      // program.
      if (!platform::FileExists(PENDING_PREVIOUS_PATH)) {
        EXPECT_EQ(ReadFileBytes(folder / "prev"), oldApplication);
        break;  // enough operations for a whole install: every failure point was tried
      }
      // Only the move of the replaced program to prev failed, after the new
      // one was in place: it waits under its pending name for the next install.
      EXPECT_EQ(ReadFileBytes(PENDING_PREVIOUS_PATH), oldApplication);
      EXPECT_EQ(ReadFileBytes(folder / "prev"), olderApplication);
      // Prepare would leave this file in place, and the next round would then start with a
      // leftover from this one.
      platform::DiscardFile(PENDING_PREVIOUS_PATH);
      continue;
    }
    // Whatever had been done before the failure, Quorvel.exe and prev must both be back as they
    // were.
    ExpectRefused();
    // Ends the loop with a failure if pushes are still refused after 100 allowed operations.
    ASSERT_LT(allowed, 100);
  }
}

TEST_F(PushedPackage, WithoutAnApplicationThePackageStillBecomesIt) {
  // The bare name reaches the same file as the folder path because the install folder is the
  // working directory here.
  std::remove("Quorvel.exe");
  ByteScript script;
  script.PackageBegin(10000).PackageData(head, false).PackageData(tail, true);
  FedStream stream(script.bytes());
  HandleServerMessages(stream.Io());
  EXPECT_EQ(ReadFileBytes(folder / "Quorvel.exe"), package);
  // With no program to replace, nothing moves to prev, and the older copy there must survive.
  EXPECT_EQ(ReadFileBytes(folder / "prev"), olderApplication);
}

}  // namespace
