/*
 * The cryptography of crypto.h against published vectors: SHA-256 (FIPS
 * 180-2 examples) whole and in pieces, HMAC-SHA1 (RFC 2202), Base64 (RFC
 * 4648) both ways, and the texts Base64Decode must refuse; P-256
 * verification against a signature made once with openssl, so that the
 * Windows backend is held to the same vectors (the package signatures'
 * tests make fresh keys with libcrypto, tests/signature/).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "support/test_support.h"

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

const uint8_t* BytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

struct DigestCase {
  std::string message;
  const char* digest;
};

const DigestCase kSha256Cases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 56 bytes: the padding needs a second block.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, MatchesThePublishedDigestsWholeAndInPieces) {
  for (const DigestCase& row : kSha256Cases) {
    SCOPED_TRACE(row.message.substr(0, 16) + " (" + std::to_string(row.message.size()) + " bytes)");
    uint8_t digest[platform::SHA256_DIGEST_SIZE];
    platform::Sha256 whole;
    whole.Update(BytesOf(row.message), row.message.size());
    ASSERT_TRUE(whole.Finish(digest));
    EXPECT_EQ(Hex(digest, sizeof digest), row.digest);

    // Pieces of 7 bytes straddle every block boundary of 64.
    platform::Sha256 pieces;
    for (size_t at = 0; at < row.message.size(); at += 7) {
      pieces.Update(BytesOf(row.message) + at, std::min<size_t>(7, row.message.size() - at));
    }
    ASSERT_TRUE(pieces.Finish(digest));
    EXPECT_EQ(Hex(digest, sizeof digest), row.digest);
  }
}

TEST(Sha256, IsSpentAfterFinish) {
  platform::Sha256 hash;
  hash.Update(BytesOf("abc"), 3);
  uint8_t digest[platform::SHA256_DIGEST_SIZE];
  ASSERT_TRUE(hash.Finish(digest));
  std::memset(digest, 0xee, sizeof digest);
  EXPECT_FALSE(hash.Finish(digest)) << "a second Finish would hand out a digest of nothing";
  EXPECT_EQ(Hex(digest, sizeof digest), std::string(64, '0'));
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
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two characters of the alphabet, and zero bytes.
      {std::string("\xfb\xff\x00", 3), "+/8A"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(platform::Base64Encode(BytesOf(row.bytes), row.bytes.size()), row.text);
    std::string decoded = "left over";
    ASSERT_TRUE(platform::Base64Decode(row.text, decoded));
    EXPECT_EQ(decoded, row.bytes);
  }
}

TEST(Base64, RefusesAnythingButCanonicalText) {
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"Zg=", "not whole groups of four"},
      {"Zg", "padding left out"},
      {"Zh==", "bits beyond the last byte are set (Zg== is canonical)"},
      {"Zm9=", "bits beyond the last two bytes are set (Zm8= is canonical)"},
      {"Zm9v\n", "a line break"},
      {"Zm9v Zm9v", "a space"},
      {"Zm=v", "padding inside a group"},
      {"Zg==Zm9v", "padding before the end"},
      {"====", "padding only"},
      {"Z===", "three padding characters"},
      {"=Zm9", "padding first"},
      {"Zm9v!", "a character outside the alphabet"},
      {"Zm9v====", "a whole group of padding"},
      {"Zm9v-_8A", "the URL-safe alphabet"},
      {std::string("Zm9v\0AAA", 8), "a zero byte"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.why);
    std::string decoded = "left over";
    EXPECT_FALSE(platform::Base64Decode(row.text, decoded));
    EXPECT_TRUE(decoded.empty());
  }
}

// Base64 as RFC 4648 defines it, one group at a time: the reference for
// texts long enough to be coded in several pieces.
std::string ReferenceBase64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    size_t count = std::min<size_t>(3, bytes.size() - at);
    uint32_t group = uint32_t{bytes[at]} << 16;
    if (count > 1) group |= uint32_t{bytes[at + 1]} << 8;
    if (count > 2) group |= bytes[at + 2];
    for (size_t i = 0; i < 4; ++i) {
      text += i <= count ? kAlphabet[(group >> (18 - 6 * i)) & 63] : '=';
    }
  }
  return text;
}

TEST(Base64, LongDataCodesAsOneText) {
  // Beyond one piece of the coder (3 MiB of bytes, 4 MiB of text), ending in
  // a partial group.
  std::vector<uint8_t> bytes((3u << 20) * 2 + 5);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  std::string text = platform::Base64Encode(bytes.data(), bytes.size());
  EXPECT_TRUE(text == ReferenceBase64(bytes)) << "the pieces do not join into the whole's code";
  std::string decoded;
  ASSERT_TRUE(platform::Base64Decode(text, decoded));
  EXPECT_TRUE(decoded == std::string(bytes.begin(), bytes.end()));
}

// ---- ECDSA P-256 -------------------------------------------------------------

// A key pair and a signature made once with openssl (ecparam prime256v1,
// dgst -sha256 -sign), the DER signature's r and s written out.
const std::vector<uint8_t> P256_KEY = test_support::BytesFromHex(
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004ab9b0150589bb20ad07000bc4e47c54a96f0c46c607d"
    "39e39b8e559521fbb8fc14630375254f64a3226316bb8ed96268729f0d71dafd7b90379d5cb908807d2a");
const std::string P256_MESSAGE = "quorvel package 1.2.4\n";
const std::vector<uint8_t> P256_SIGNATURE = test_support::BytesFromHex(
    "aeee41341d9b84e3b92852ca089d671dcc14a0956e41f7ca9b52e30467baf434"
    "fa91fbe95bf103951f6d186aca412e1024aed06052a4e7dc958b71fc8b552638");
// A key on secp256k1, the curve of another world.
const std::vector<uint8_t> SECP256K1_KEY = test_support::BytesFromHex(
    "3056301006072a8648ce3d020106052b8104000a03420004f475781865fdd0d186c57c0818c02d5d0e82fff85c042fc105"
    "0cd2ece06c1b47b1f9655c43ff3f5d2fe69517a7458b3daec8ce6f31197099ddbcb89276109094");

bool Verifies(const std::vector<uint8_t>& key, const std::string& message, const std::vector<uint8_t>& signature) {
  uint8_t rs[platform::P256_SIGNATURE_SIZE];
  std::copy(signature.begin(), signature.end(), rs);
  return platform::VerifyP256Signature(key.data(), key.size(), reinterpret_cast<const uint8_t*>(message.data()),
                                       message.size(), rs);
}

TEST(P256, VerifiesOnlyTheSignedMessageUnderItsKey) {
  EXPECT_TRUE(platform::IsP256PublicKey(P256_KEY.data(), P256_KEY.size()));
  EXPECT_TRUE(Verifies(P256_KEY, P256_MESSAGE, P256_SIGNATURE));

  std::vector<uint8_t> flipped = P256_SIGNATURE;
  flipped[40] ^= 0x01;  // a bit of s
  EXPECT_FALSE(Verifies(P256_KEY, P256_MESSAGE, flipped));
  EXPECT_FALSE(Verifies(P256_KEY, "quorvel package 1.2.5\n", P256_SIGNATURE));
  std::vector<uint8_t> zero(platform::P256_SIGNATURE_SIZE, 0);
  EXPECT_FALSE(Verifies(P256_KEY, P256_MESSAGE, zero));
}

TEST(P256, RefusesKeysThatAreNotOneWholePointOnTheCurve) {
  std::vector<uint8_t> trailing = P256_KEY;
  trailing.push_back(0);
  std::vector<uint8_t> offCurve = P256_KEY;
  offCurve.back() ^= 0x01;  // Y no longer fits X
  std::vector<uint8_t> truncated(P256_KEY.begin(), P256_KEY.end() - 1);
  const struct {
    const char* why;
    std::vector<uint8_t> key;
  } cases[] = {
      {"another curve", SECP256K1_KEY}, {"a byte after the key", trailing}, {"a point off the curve", offCurve},
      {"cut short", truncated},         {"empty", {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.why);
    EXPECT_FALSE(platform::IsP256PublicKey(row.key.data(), row.key.size()));
    EXPECT_FALSE(Verifies(row.key, P256_MESSAGE, P256_SIGNATURE));
  }
}

}  // namespace
