/*
 * The bookkeeping of a kept download: the identity file's format (and that no
 * cut or damaged identity is ever taken for one), what Resume makes of every
 * state a run can leave on disk, that a partial never grows past its total,
 * and which kept files the verdict's cleanup removes.
 */
#include "app/partial_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "package/install.h"
#include "support/test_support.h"

using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

namespace {

// All three paths are relative and resolve inside the temporary folder that KeptDownload makes the
// working directory. PartialDownload is given PACKAGE alone, so these tests also fix the names of
// its side files: ".part" on the package's name, then ".id" on the partial's.
constexpr char PACKAGE[] = "./1.2.4.BIN";
constexpr char PARTIAL[] = "./1.2.4.BIN.part";
constexpr char IDENTITY[] = "./1.2.4.BIN.part.id";
constexpr char BUCKET[] = "update-en-1";
constexpr char KEY[] = "1/2.4.BIN";
// Several cases spell this number out, such as the text "total 1000" and the pieces of 600, 401
// and 400 bytes, so they have to change with it.
constexpr uint64_t TOTAL = 1000;

// The ETag's double quotes are part of its value. The last member, the checksum, is left unset,
// and the formatted text then has no checksum line at all.
const PartialIdentity KEPT{BUCKET, KEY, "\"9F86D081884C7D659A2FEAA0C55AD015\"", TOTAL, {}};

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> ObjectBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Since 7 is odd, the pattern repeats only after 256 bytes: byte 0 is 3, byte 36 is 255, byte 37
  // wraps to 6. A piece written at a wrong offset therefore shows up in a comparison unless it is
  // off by a multiple of 256.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

bool Parses(const std::string& text, PartialIdentity& identity) {
  // The length is passed on its own, so a NUL inside the text reaches the parser instead of ending
  // the input.
  return ParsePartialIdentity(reinterpret_cast<const uint8_t*>(text.data()), text.size(), identity);
}

// True for any entry of that name, a dangling link included.
bool Exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

TEST(PartialIdentity, FormatsAndReadsBackExactly) {
  const std::string text = FormatPartialIdentity(KEPT);
  // The whole text is compared literally, because identities already on disk must stay readable. A
  // round trip alone would not notice the writer and the parser changing together.
  EXPECT_EQ(text,
            "quorvel-partial 1\nbucket update-en-1\nkey 1/2.4.BIN\n"
            "etag \"9F86D081884C7D659A2FEAA0C55AD015\"\ntotal 1000\nend\n");
  PartialIdentity read;
  ASSERT_TRUE(Parses(text, read));
  EXPECT_EQ(read.bucket, KEPT.bucket);
  EXPECT_EQ(read.key, KEPT.key);
  EXPECT_EQ(read.etag, KEPT.etag);
  EXPECT_EQ(read.totalLength, KEPT.totalLength);

  PartialIdentity noEtag = KEPT;
  noEtag.etag = "";
  // The same object is parsed into again. It still holds the ETag of the first read, so the empty
  // ETag expected below also shows that a parse replaces old values.
  ASSERT_TRUE(Parses(FormatPartialIdentity(noEtag), read)) << "an object without an ETag";
  EXPECT_EQ(read.etag, "");

  // Zero is a real checksum and gets its line, unlike an unset one. The last value,
  // 18446744073709551615, is the largest that fits; the refusal table tries the next number up.
  // The line is decimal and stands between the ETag and the total.
  for (uint64_t checksum : {uint64_t{0}, uint64_t{0x995DC9BBDF1939FA}, UINT64_MAX}) {
    PartialIdentity checked = KEPT;
    checked.checksum = checksum;
    const std::string checkedText = FormatPartialIdentity(checked);
    EXPECT_NE(checkedText.find("\nchecksum " + std::to_string(checksum) + "\ntotal "), std::string::npos);
    ASSERT_TRUE(Parses(checkedText, read)) << checkedText;
    EXPECT_EQ(read.checksum, checksum);
    EXPECT_EQ(FormatPartialIdentity(read), checkedText);
  }
}

// A write cut anywhere (the rename makes that impossible, the format makes
// it harmless) never reads as an identity.
TEST(PartialIdentity, NoCutOfAnIdentityReadsAsOne) {
  const std::string text = FormatPartialIdentity(KEPT);
  // The lengths run from nothing up to one byte short of the whole, so the last cut lacks only the
  // line feed after "end".
  for (size_t length = 0; length < text.size(); ++length) {
    SCOPED_TRACE(length);
    PartialIdentity read;
    EXPECT_FALSE(Parses(text.substr(0, length), read));
    EXPECT_TRUE(read.key.empty() && read.totalLength == 0) << "left empty";
  }
}

TEST(PartialIdentity, RefusesEverythingButTheFormat) {
  const std::string good = FormatPartialIdentity(KEPT);
  // Replaces the first match in the valid text. A pattern that is not there makes find return
  // npos, and replace then throws, so a row cannot quietly test the unchanged text after the
  // format or KEPT has changed.
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Some rows sit right at a limit. The 19-digit total, 10^18, would still fit in 64 bits, so it
  // is refused for its length and not for overflow; the checksum past 64 bits is exactly 2^64. The
  // control byte's literal is split so that "\x01" does not swallow the hex digits after it, and
  // the NUL row gives its length of 8 because the string would otherwise end at the NUL.
  const Case cases[] = {
      {"another format version", replaced("quorvel-partial 1", "quorvel-partial 2")},
      {"fields out of order",
       replaced("bucket update-en-1\nkey 1/2.4.BIN", "key 1/2.4.BIN\nbucket update-en-1")},
      {"bucket in capitals", replaced("update-en-1", "Update-en-1")},
      {"bucket too short", replaced("update-en-1", "up")},
      {"bucket with a slash", replaced("update-en-1", "update/en-1")},
      {"key with a space", replaced("1/2.4.BIN", "1/2 4.BIN")},
      {"key too long", replaced("1/2.4.BIN", std::string(PARTIAL_KEY_LIMIT + 1, 'k'))},
      {"empty key", replaced("key 1/2.4.BIN", "key ")},
      {"ETag with a control byte", replaced("\"9F86", "\"\x01" "9F86")},
      {"ETag too long", replaced("\"9F86D081884C7D659A2FEAA0C55AD015\"", std::string(257, 'e'))},
      {"total zero", replaced("total 1000", "total 0")},
      {"total with a leading zero", replaced("total 1000", "total 01000")},
      {"total of 19 digits", replaced("total 1000", "total 1000000000000000000")},
      {"total negative", replaced("total 1000", "total -1000")},
      {"carriage returns", replaced("\nend\n", "\r\nend\r\n")},
      {"no closing line", replaced("end\n", "")},
      {"a line after the end", good + "more\n"},
      {"last line without its line feed", good.substr(0, good.size() - 1)},
      {"a NUL inside", replaced("key 1/2", std::string("key 1\0/2", 8))},
      {"empty checksum", replaced("\ntotal", "\nchecksum \ntotal")},
      {"checksum past 64 bits", replaced("\ntotal", "\nchecksum 18446744073709551616\ntotal")},
      {"checksum with a leading zero", replaced("\ntotal", "\nchecksum 012\ntotal")},
      {"checksum in hexadecimal", replaced("\ntotal", "\nchecksum 0x995DC9BBDF1939FA\ntotal")},
      {"checksum after the total", replaced("total 1000\n", "total 1000\nchecksum 12\n")},
      {"longer than any identity", good + std::string(PARTIAL_IDENTITY_LIMIT, '\n')},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    PartialIdentity read;
    EXPECT_FALSE(Parses(row.text, read));
  }
}

// A fresh install folder as the working directory.
class KeptDownload : public testing::Test {
protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so it is saved here for TearDown to
    // restore, and tests of this fixture cannot run side by side in one process.
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time TempDir goes; Windows does not delete a folder that is some process's working directory.
  void TearDown() override { std::filesystem::current_path(previous); }

  static void WriteIdentity(const PartialIdentity& identity) {
    WriteFileBytes(IDENTITY, Bytes(FormatPartialIdentity(identity)));
  }

  test_support::TempDir folder;
  std::filesystem::path previous;
};

TEST_F(KeptDownload, ResumeTakesUpOnlyAPartialItsIdentityVouchesFor) {
  const std::vector<uint8_t> object = ObjectBytes(TOTAL);
  // Builds an identity that is well formed but differs from KEPT in one field, so a refusal comes
  // from what it says and not from its format. The changes are lambdas without captures, which is
  // what lets them convert to this function pointer.
  auto identityOf = [](void (*change)(PartialIdentity&)) {
    PartialIdentity identity = KEPT;
    change(identity);
    return FormatPartialIdentity(identity);
  };
  const std::string kept = FormatPartialIdentity(KEPT);
  // Tells where the object's bytes are laid. In the two OUTSIDE cases they go into a file in
  // another folder, and the partial's name is only a link to it.
  enum Where { PARTIAL_FILE, PACKAGE_FILE, LINK_TO_OUTSIDE, SECOND_NAME_OF_OUTSIDE };
  struct Case {
    const char* name;
    std::string identity;     // the identity file's text; empty: none
    bool identityStaged;      // it stands under its staging name (killed while writing it)
    int64_t length;           // the object's first bytes kept (-1: none, TOTAL + 1: one too many)
    Where where;
    bool resumed;
    uint64_t offset;          // where the next byte goes, when resumed
  };
  // A resumed row goes on after the bytes it has, but a complete file steps back by one: 400 bytes
  // give offset 400, while 1000 give 999. The refused rows expect offset 0, which is not checked.
  const Case cases[] = {
      {"cut short at 400 bytes", kept, false, 400, PARTIAL_FILE, true, 400},
      {"every byte, not renamed: the last is asked for again", kept, false, TOTAL, PARTIAL_FILE,
       true, TOTAL - 1},
      {"the package file, its install cut short", kept, false, TOTAL, PACKAGE_FILE, true,
       TOTAL - 1},
      {"killed before the first byte", kept, false, 0, PARTIAL_FILE, false, 0},
      {"longer than its total", kept, false, TOTAL + 1, PARTIAL_FILE, false, 0},
      {"no identity", "", false, 400, PARTIAL_FILE, false, 0},
      {"identity being written when killed", kept, true, 400, PARTIAL_FILE, false, 0},
      {"no partial", kept, false, -1, PARTIAL_FILE, false, 0},
      {"unreadable identity", "quorvel-partial 1\nbucket", false, 400, PARTIAL_FILE, false, 0},
      {"identity of another object", identityOf([](auto& i) { i.key = "1/2.5.BIN"; }), false,
       400, PARTIAL_FILE, false, 0},
      {"identity of the other region's bucket",
       identityOf([](auto& i) { i.bucket = "tandrel-update-1"; }), false, 400, PARTIAL_FILE,
       false, 0},
      {"no ETag to ask the store with", identityOf([](auto& i) { i.etag = ""; }), false, 400,
       PARTIAL_FILE, false, 0},
      {"the partial is a link", kept, false, 400, LINK_TO_OUTSIDE, false, 0},
      {"the partial is a second name (hard link) of a file outside", kept, false, 400,
       SECOND_NAME_OF_OUTSIDE, false, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The link target lives outside the install folder, so it does not appear in the listing of
    // "." and can still be read after Resume has dropped the link.
    test_support::TempDir elsewhere;
    const std::string target = elsewhere / "target";
    std::vector<uint8_t> bytes = object;
    // A length of 1001 adds a zero byte behind the object's 1000. For -1 the vector is merely
    // empty, and the conditions below write no file.
    bytes.resize(row.length < 0 ? 0 : static_cast<size_t>(row.length));
    if (!row.identity.empty()) {
      // With the staging name the identity's text is complete, but nothing stands under the final
      // name. Resume must not take it up from there, and has to remove it as well, since the
      // folder is expected to be empty.
      const std::string name = row.identityStaged ? std::string(IDENTITY) + ".tmp" : IDENTITY;
      WriteFileBytes(name, Bytes(row.identity));
    }
    if (row.length >= 0 && row.where == PARTIAL_FILE) WriteFileBytes(PARTIAL, bytes);
    if (row.length >= 0 && row.where == PACKAGE_FILE) WriteFileBytes(PACKAGE, bytes);
    if (row.where == LINK_TO_OUTSIDE) {
      WriteFileBytes(target, bytes);
      std::error_code error;
      // The overload with an error code does not throw, which lets a Windows user without the
      // privilege skip this row while other systems fail on the assertion.
      std::filesystem::create_symlink(target, PARTIAL, error);
#ifdef _WIN32
      if (error) continue;  // making links needs a privilege this user may lack
#endif
      ASSERT_FALSE(error) << error.message();
    }
    if (row.where == SECOND_NAME_OF_OUTSIDE) {
      WriteFileBytes(target, bytes);
      // To a plain file check a hard link looks like any regular file. Both folders must be on one
      // file system, or this overload throws.
      std::filesystem::create_hard_link(target, PARTIAL);
    }

    PartialDownload partial(PACKAGE);
    const bool resumed = partial.Resume(BUCKET, KEY);

    EXPECT_EQ(resumed, row.resumed);
    EXPECT_FALSE(Exists(PACKAGE)) << "a package file is taken back, or left to the install's cleanup";
    if (row.resumed) {
      EXPECT_EQ(partial.offset(), row.offset);
      EXPECT_EQ(partial.identity().etag, KEPT.etag);
      // In the package file's row the bytes were laid under PACKAGE, so finding them here shows
      // that Resume moved the file back to the partial's name.
      EXPECT_EQ(ReadFileBytes(PARTIAL), bytes) << "kept as it was";
      EXPECT_TRUE(Exists(IDENTITY));
    } else {
      EXPECT_EQ(test_support::ListFolder("."), std::vector<std::string>{}) << "all of it dropped";
    }
    if (row.where == LINK_TO_OUTSIDE || row.where == SECOND_NAME_OF_OUTSIDE) {
      EXPECT_EQ(ReadFileBytes(target), bytes) << "never written through a link";
    }
    // The rows share one folder, and each has to leave it empty for the next. Drop does not touch
    // a finished package file, hence the separate remove, which does nothing when the file is
    // missing.
    partial.Drop();
    std::filesystem::remove(PACKAGE);
  }
}

#ifndef _WIN32
// A FIFO under the identity's name (Windows has none in its folders) has no
// writer: opening it to read must not wait for one. It is dropped like any
// identity that is not a file.
TEST_F(KeptDownload, AFifoInPlaceOfTheIdentityIsDroppedWithoutWaiting) {
  WriteFileBytes(PARTIAL, ObjectBytes(400));
  ASSERT_EQ(mkfifo(IDENTITY, 0600), 0);
  // Resume runs on a thread of its own so that a blocking open can be noticed. The launch policy
  // matters: a deferred call would start only at get() and hang the test there.
  auto resumed = std::async(std::launch::async, [] { return PartialDownload(PACKAGE).Resume(BUCKET, KEY); });
  if (resumed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Resume waits for a writer of the FIFO";
    // O_NONBLOCK keeps this open from waiting in its turn when no reader is there. Without a
    // writer coming and going, get() below would never return.
    close(open(IDENTITY, O_WRONLY | O_NONBLOCK));  // lets it go, so that the test ends
  }
  EXPECT_FALSE(resumed.get());
  EXPECT_EQ(test_support::ListFolder("."), std::vector<std::string>{}) << "all of it dropped";
}
#endif

TEST_F(KeptDownload, StartRecordsTheIdentityBeforeTheFirstByteAndNeverPassesTheTotal) {
  const std::vector<uint8_t> object = ObjectBytes(TOTAL);
  // These bytes have no identity beside them. Start must empty the file, or the new object's bytes
  // would mix with them.
  WriteFileBytes(PARTIAL, Bytes("bytes of some other object"));
  PartialDownload partial(PACKAGE);
  ASSERT_TRUE(partial.Start(KEPT));

  PartialIdentity recorded;
  // Read before any Append, which proves the order: a kill from here on leaves bytes with an
  // identity beside them, and Resume drops a partial that has none.
  std::vector<uint8_t> identityBytes = ReadFileBytes(IDENTITY);
  ASSERT_TRUE(ParsePartialIdentity(identityBytes.data(), identityBytes.size(), recorded));
  EXPECT_EQ(recorded.etag, KEPT.etag);
  EXPECT_TRUE(ReadFileBytes(PARTIAL).empty()) << "the old bytes are gone, none written yet";

  ASSERT_TRUE(partial.Append(object.data(), 600));
  // 600 + 401 is 1001, over the total of 1000, so the piece is refused whole and not trimmed to
  // fit. Neither this refusal nor the early Finish ends the download: the next 400 bytes still go
  // in at offset 600.
  EXPECT_FALSE(partial.Append(object.data() + 600, 401)) << "one byte past the total";
  EXPECT_EQ(ReadFileBytes(PARTIAL).size(), 600u) << "nothing of a refused piece is written";
  EXPECT_FALSE(partial.Finish()) << "not complete";
  ASSERT_TRUE(partial.Append(object.data() + 600, 400));
  ASSERT_TRUE(partial.Finish());
  EXPECT_EQ(ReadFileBytes(PACKAGE), object);
  EXPECT_FALSE(Exists(PARTIAL));
  EXPECT_TRUE(Exists(IDENTITY)) << "kept until the package file is installed";
  // After Finish, Drop removes the identity but leaves the package file.
  partial.Drop();
  EXPECT_EQ(test_support::ListFolder("."), std::vector<std::string>{"1.2.4.BIN"});
}

TEST_F(KeptDownload, StartThatCannotWriteKeepsNothing) {
  struct Case {
    const char* name;
    // Puts the obstacle in place just before Start; it does nothing where the identity itself is
    // what Start must refuse.
    std::function<void()> block;
    PartialIdentity identity;
  };
  PartialIdentity badEtag = KEPT;
  badEtag.etag = "two words";
  PartialIdentity empty = KEPT;
  empty.totalLength = 0;
  // A folder with a file in it cannot be removed or replaced like a plain file, so the partial
  // cannot be created there. In the last two rows the number chooses how far Start gets: 0 strikes
  // at the identity, 4 lets it through and strikes at the partial. The 4 depends on the file
  // operations Start makes on the way, so check it when those change.
  const Case cases[] = {
      {"a folder that is not empty stands under the partial's name",
       [] {
         std::filesystem::create_directory(PARTIAL);
         WriteFileBytes(std::string(PARTIAL) + "/inside", Bytes("a file"));
       },
       KEPT},
      {"an ETag the identity cannot hold", [] {}, badEtag},
      {"an empty object", [] {}, empty},
      {"the disk refuses the identity", [] { platform::FailFileOperationsAfter(0); }, KEPT},
      {"the disk refuses the partial", [] { platform::FailFileOperationsAfter(4); }, KEPT},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    row.block();
    PartialDownload partial(PACKAGE);
    EXPECT_FALSE(partial.Start(row.identity));
    // Ends the simulated disk failure before the next row, which needs working file operations up
    // to its own obstacle.
    platform::FailFileOperationsAfter(-1);
    EXPECT_FALSE(Exists(IDENTITY));
    EXPECT_FALSE(Exists(std::string(IDENTITY) + ".tmp"));
    // The first row's folder holds a file, which a plain remove would refuse. A missing path is no
    // error here.
    std::filesystem::remove_all(PARTIAL);
  }
}

TEST_F(KeptDownload, VerdictCleanupKeepsOnlyTheAnnouncedVersion) {
  // A delta's work files go with its version's, the marker of a failed one
  // included.
  const std::vector<std::string> kept = {"1.2.4.BIN", "1.2.4.BIN.part", "1.2.4.BIN.part.id",
                                         "1.2.4.BIN.part.id.tmp", "1.2.4.BIN.from-1.2.3",
                                         "1.2.4.BIN.from-1.2.3.part", "1.2.4.BIN.from-1.2.3.part.id",
                                         "1.2.4.BIN.from-1.2.3.part.id.tmp",
                                         "1.2.4.BIN.from-1.1.0.failed"};
  // The version in front of ".BIN" decides, not the one after "from-": 1.2.4.BIN.from-1.2.3 stays,
  // while 1.2.3.BIN.from-1.2.2 goes. Newer versions such as 10.0.17 go too, so the test is for
  // equality and not for age.
  const std::vector<std::string> stale = {"1.2.3.BIN", "1.2.3.BIN.part", "1.2.3.BIN.part.id",
                                          "10.0.17.BIN.part.id.tmp", "0.0.0.BIN.part",
                                          "1.2.3.BIN.from-1.2.2", "1.2.3.BIN.from-1.2.2.part.id",
                                          "1.2.3.BIN.from-1.2.2.failed"};
  // Near misses that must survive both calls: versions with two numbers or a letter, endings that
  // only resemble the known ones, and "from-" without a full version behind it.
  const std::vector<std::string> unrelated = {"Quorvel.exe", "prev", "config.cfg", "1.2.BIN",
                                              "1.2.BIN.part", "x.2.4.BIN.part", "1.2.4.BIN.partial",
                                              "notes.part", "1.2.4.BIN.from-1.2", "1.2.4.BIN.from-",
                                              "1.2.4.BIN.from-1.2.3.notes", "1.2.4.BIN.failed"};
  for (const auto* names : {&kept, &stale, &unrelated}) {
    for (const std::string& name : *names) WriteFileBytes(name, Bytes(name));
  }

  // PACKAGE begins with "./" while the folder's entries are bare names, so the match must not
  // depend on that prefix.
  DiscardKeptDownloadsExcept(PACKAGE);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), unrelated.begin(), unrelated.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test_support::ListFolder("."), expected);

  // Works on what the first call left. The stale files are already gone, so what disappears now is
  // the group that was kept before.
  DiscardKeptDownloadsExcept("");
  expected = unrelated;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test_support::ListFolder("."), expected) << "no version announced: none kept";
}

// The install's cleanup runs before every install and removes stray package
// files; what a download keeps for the next run is not one of them.
TEST_F(KeptDownload, TheInstallsCleanupLeavesAKeptDownloadAlone) {
  WriteFileBytes(PARTIAL, ObjectBytes(400));
  WriteFileBytes(IDENTITY, Bytes(FormatPartialIdentity(KEPT)));
  // This file and the half-written application show that the cleanup really ran; without them, a
  // cleanup that did nothing would pass.
  WriteFileBytes("1.2.3.BIN", Bytes("a package file left behind"));
  WriteFileBytes("Quorvel.exe.tmp", Bytes("half an application"));
  FinishInterruptedInstall();
  EXPECT_EQ(test_support::ListFolder("."),
            (std::vector<std::string>{"1.2.4.BIN.part", "1.2.4.BIN.part.id"}));
}

// A kill during the install of a downloaded package (while its application
// is staged, or after the commit with prev still pending) leaves the complete
// package file and its identity: the next start finishes the install's own
// files, and the download of the same version takes the package back and
// asks the store for its last byte alone.
TEST_F(KeptDownload, APackageFileCutDuringItsInstallOutlivesTheStartAndIsTakenBack) {
  // Each entry is one moment of the kill, given by the install's own work files left at that
  // point. The first name also labels the trace.
  const std::vector<std::vector<std::string>> leftByTheKill = {{"Quorvel.exe.tmp"}, {"prev.pending"}};
  for (const std::vector<std::string>& installFiles : leftByTheKill) {
    SCOPED_TRACE(installFiles[0]);
    WriteFileBytes("Quorvel.exe", Bytes("the application"));
    WriteFileBytes(PACKAGE, ObjectBytes(TOTAL));
    WriteFileBytes(IDENTITY, Bytes(FormatPartialIdentity(KEPT)));
    for (const std::string& name : installFiles) WriteFileBytes(name, Bytes("install work"));

    // The order is that of a real start: both cleanups run before Resume, and either of them would
    // spoil the resume by removing the package file or its identity.
    CleanUpAtStart();
    DiscardKeptDownloadsExcept(PACKAGE);
    PartialDownload partial(PACKAGE);
    ASSERT_TRUE(partial.Resume(BUCKET, KEY));
    EXPECT_EQ(partial.offset(), TOTAL - 1) << "only the last byte is asked for";
    partial.Drop();
    // Clears what is left, such as the application, for the next round. ListFolder returns a
    // finished list, so removing files does not disturb the loop.
    for (const std::string& name : test_support::ListFolder(".")) std::filesystem::remove(name);
  }
}

}  // namespace
