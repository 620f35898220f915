/*
 * The package reader: block layouts it must accept, and damaged packages it
 * must refuse without reading or writing beyond what the package holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/package_file.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

// Both fields are 16 bits wide, low byte first, so 100 is stored as 0x64 0x00. A length of 65536
// does not fit, and the rows write it as 0.
Bytes Header(uint16_t unpackedLength, uint16_t storedLength) {
  return {static_cast<uint8_t>(unpackedLength), static_cast<uint8_t>(unpackedLength >> 8),
          static_cast<uint8_t>(storedLength), static_cast<uint8_t>(storedLength >> 8)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Steps of 7 pass through all 256 byte values before repeating. Different starts keep neighbouring
// blocks apart: start 1 gives 1, 8, 15 and start 2 gives 2, 9, 16.
Bytes Counting(size_t size, uint8_t start = 0) {
  Bytes bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(start + k * 7);
  return bytes;
}

const Bytes EIGHT_A_CODED = {0x30, 0x98, 0x66, 0x80}; // "aaaaaaaa"

// UnpackPackage takes only the output path; the package reaches it through the shared packageFile,
// which has to be open before the call and must be closed after it, whatever the result.
class Unpack : public ::testing::Test {
protected:
  // All rows of a test use the same two file names. The 5-byte row follows one of 65536 bytes, so
  // it passes only if the old output is replaced and not written over in part.
  int Run(const Bytes& package) {
    WriteFileBytes(folder / "1.0.0.BIN", package);
    if (!packageFile.Open(folder / "1.0.0.BIN", platform::File::Mode::Read)) {
      ADD_FAILURE() << "cannot open the package";
      return 99;
    }
    int result = UnpackPackage(folder / "out");
    EXPECT_FALSE(packageFile.IsOpen()) << "the package file is closed in every case";
    return result;
  }
  TempDir folder;
};

struct GoodPackage {
  const char* name;
  Bytes package;
  Bytes application;
};

// Output is the unpacked blocks joined in file order; the mixed row gives 100 + 8 + 65536 + 7 =
// 65651 bytes. In the last row the next header must be found by the stored length of 6, not where
// decoding stopped after 4 bytes, or the final "z" would be lost.
TEST_F(Unpack, BlockLayouts) {
  const GoodPackage cases[] = {
      {"one raw block of 65536 with both fields 0", Concat({Header(0, 0), Counting(65536)}),
       Counting(65536)},
      {"raw block of 5", Concat({Header(5, 5), Counting(5)}), Counting(5)},
      {"coded block of 8", Concat({Header(8, 4), EIGHT_A_CODED}), Bytes(8, 'a')},
      {"blocks of 100, 65536 and 7 in file order, raw and coded",
       Concat({Header(100, 100), Counting(100, 1), Header(8, 4), EIGHT_A_CODED, Header(0, 0),
               Counting(65536, 2), Header(7, 7), Counting(7, 3)}),
       Concat({Counting(100, 1), Bytes(8, 'a'), Counting(65536, 2), Counting(7, 3)})},
      {"coded bytes beyond what decoding needs are skipped",
       Concat({Header(8, 6), EIGHT_A_CODED, {0xFF, 0xFF}, Header(1, 1), {'z'}}),
       Concat({Bytes(8, 'a'), {'z'}})},
  };
  for (const GoodPackage& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Run(row.package), UNPACK_OK);
    EXPECT_EQ(ReadFileBytes(folder / "out"), row.application);
  }
}

struct BadPackage {
  const char* name;
  Bytes package;
  int result;
};

// Two kinds of damage have different results: a package that ends early or has impossible lengths,
// and a complete block whose coded content does not decode. In the Header(9, 4) row all 4 bytes
// are present but yield only 8 of the 9 bytes promised.
TEST_F(Unpack, RefusesDamagedPackages) {
  const BadPackage cases[] = {
      {"empty package", {}, UNPACK_BAD_PACKAGE},
      {"header cut short", {5, 0, 5}, UNPACK_BAD_PACKAGE},
      {"raw block with fewer bytes than it claims", Concat({Header(5, 5), Counting(4)}),
       UNPACK_BAD_PACKAGE},
      {"raw block of 65536 cut short", Concat({Header(0, 0), Counting(1000)}),
       UNPACK_BAD_PACKAGE},
      {"coded block with storedLength 0", Concat({Header(8, 0), EIGHT_A_CODED}),
       UNPACK_BAD_PACKAGE},
      {"coded block with fewer bytes than it claims", Concat({Header(8, 5), EIGHT_A_CODED}),
       UNPACK_BAD_PACKAGE},
      {"good block, then a cut header", Concat({Header(5, 5), Counting(5), {1, 0}}),
       UNPACK_BAD_PACKAGE},
      {"coded stream too short for its length", Concat({Header(9, 4), EIGHT_A_CODED}),
       UNPACK_DECODE_FAILED},
      {"match source after the current position", Concat({Header(8, 3), {0x30, 0x98, 0x68}}),
       UNPACK_DECODE_FAILED},
  };
  for (const BadPackage& row : cases) {
    SCOPED_TRACE(row.name);
    // Capturing starts anew for each row and has to be ended before the next one starts. Only a
    // decoding failure may print its message; the other refusals stay silent.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(row.package), row.result);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, row.result == UNPACK_DECODE_FAILED ? "Decompress error\n" : "");
  }
}

// The package is a good one, so the missing folder is the only possible cause. It is opened by
// hand because Run always writes to a path that can be created.
TEST_F(Unpack, ReportsAnOutputThatCannotBeCreated) {
  WriteFileBytes(folder / "1.0.0.BIN", Concat({Header(5, 5), Counting(5)}));
  ASSERT_TRUE(packageFile.Open(folder / "1.0.0.BIN", platform::File::Mode::Read));
  EXPECT_EQ(UnpackPackage(folder / "missing-folder/out"), UNPACK_CANNOT_WRITE);
  EXPECT_FALSE(packageFile.IsOpen());
}

}  // namespace
