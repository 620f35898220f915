/*
 * The object store's checksum: the published check value, pieces that add
 * up to the whole, and what the answer's header may and may not say.
 */
#include "oss/object_checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oss/oss_answer.h"

namespace {

uint64_t ChecksumOf(const std::string& text) {
  oss::ObjectChecksum checksum;
  checksum.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return checksum.Value();
}

TEST(ObjectChecksum, GivesTheCheckValuesOfCrc64Ecma182Reflected) {
  EXPECT_EQ(ChecksumOf("123456789"), 0x995DC9BBDF1939FAu);
  EXPECT_EQ(ChecksumOf(""), 0u);
  EXPECT_EQ(ChecksumOf("a"), 0x330284772E652B05u);
}

TEST(ObjectChecksum, PiecesGiveTheChecksumOfTheWhole) {
  std::vector<uint8_t> bytes(70000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  oss::ObjectChecksum whole;
  whole.Update(bytes.data(), bytes.size());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{65536}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    oss::ObjectChecksum pieces;
    pieces.Update(bytes.data(), cut);
    pieces.Update(bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(pieces.Value(), whole.Value());
  }
  bytes[40000] ^= 0x10;
  oss::ObjectChecksum damaged;
  damaged.Update(bytes.data(), bytes.size());
  EXPECT_NE(damaged.Value(), whole.Value()) << "one flipped bit shows";
}

TEST(ObjectChecksum, HeaderValueIsADecimalWithin64Bits) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"11038117245441431034", 11038117245441431034u},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"000000000000000000001", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"12 ", std::nullopt},
      {"0x995DC9BBDF1939FA", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(oss::ParseObjectChecksum(row.text), row.value);
  }
}

// The answer vouches for the whole object on a 200 and on a 206 alike; two
// headers that disagree vouch for nothing.
TEST(ObjectChecksum, AnswerVouchesForOneChecksumOrNone) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<const char*, const char*>> headers;
    std::optional<uint64_t> checksum;
  };
  const Case cases[] = {
      {"a whole object", 200, {{"Content-Length", "10"}, {"x-oss-hash-crc64ecma", "42"}}, 42},
      {"a range", 206,
       {{"Content-Range", "bytes 5-9/10"}, {"X-OSS-Hash-Crc64ecma", "42"}}, 42},
      {"none sent", 200, {{"Content-Length", "10"}}, std::nullopt},
      {"malformed", 200, {{"x-oss-hash-crc64ecma", "4 2"}}, std::nullopt},
      {"sent twice, the same", 200, {{"x-oss-hash-crc64ecma", "42"}, {"x-oss-hash-crc64ecma", "42"}}, 42},
      {"sent twice, different", 200,
       {{"x-oss-hash-crc64ecma", "42"}, {"x-oss-hash-crc64ecma", "43"}}, std::nullopt},
      {"different, then the first again", 200,
       {{"x-oss-hash-crc64ecma", "42"}, {"x-oss-hash-crc64ecma", "43"}, {"x-oss-hash-crc64ecma", "42"}},
       std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    oss::AnswerHeaders headers;
    for (const auto& [name, value] : row.headers) oss::ReadAnswerHeader(name, value, headers);
    oss::ObjectInfo info;
    ASSERT_TRUE(oss::ObjectInfoOf(row.status, headers, info));
    EXPECT_EQ(info.checksum, row.checksum);
  }
}

}  // namespace
