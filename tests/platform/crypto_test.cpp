/*
 * The platform's cryptography against published vectors: HMAC-SHA1 (RFC
 * 2202) and Base64 (RFC 4648).
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

TEST(HmacSha1, MatchesTheRfc2202Vectors) {
  struct Case {
    std::string key, message, digest;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      // A key longer than SHA-1's block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // Exactly one block: used as it is.
      {std::string(64, 'k'), "message", "0a0b7a314b101739c3557f6b5e1dd6ab55658970"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.message);
    uint8_t digest[platform::SHA1_DIGEST_SIZE];
    ASSERT_TRUE(platform::HmacSha1(row.key, row.message, digest));
    EXPECT_EQ(Hex(digest, sizeof digest), row.digest);
  }
}

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(platform::Base64Encode(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                     row.bytes.size()),
              row.text);
    std::string decoded;
    EXPECT_TRUE(platform::Base64Decode(row.text, decoded));
    EXPECT_EQ(decoded, row.bytes);
  }
}

TEST(Base64, RefusesTextThatIsNotBase64) {
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm=v", "Zm9v\n", "=Zm9"}) {
    SCOPED_TRACE(text);
    std::string decoded = "left over";
    EXPECT_FALSE(platform::Base64Decode(text, decoded));
    EXPECT_TRUE(decoded.empty());
  }
}

}  // namespace
