/*
 * HMAC-SHA1 and Base64 on APR-util: the HMAC (RFC 2104) is built here on
 * APR-util's SHA-1.
 */
#include <apr_base64.h>
#include <apr_sha1.h>

#include <cstring>

#include "platform/crypto.h"

namespace platform {

namespace {

constexpr size_t SHA1_BLOCK_SIZE = 64;  // HMAC pads keys to the hash's block size

void Sha1Of(const uint8_t* first, size_t firstLength, const uint8_t* second,
            size_t secondLength, uint8_t (&digest)[SHA1_DIGEST_SIZE]) {
  static_assert(APR_SHA1_DIGESTSIZE == SHA1_DIGEST_SIZE);
  apr_sha1_ctx_t context;
  apr_sha1_init(&context);
  // apr_sha1_update_binary takes an unsigned length; the messages signed
  // here are short texts, far below 4 GiB.
  apr_sha1_update_binary(&context, first, static_cast<unsigned int>(firstLength));
  apr_sha1_update_binary(&context, second, static_cast<unsigned int>(secondLength));
  apr_sha1_final(digest, &context);
}

}  // namespace

bool HmacSha1(const std::string& key, const std::string& message,
              uint8_t (&digest)[SHA1_DIGEST_SIZE]) {
  uint8_t block[SHA1_BLOCK_SIZE] = {};
  if (key.size() > SHA1_BLOCK_SIZE) {
    uint8_t hashedKey[SHA1_DIGEST_SIZE];
    Sha1Of(reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr, 0, hashedKey);
    std::memcpy(block, hashedKey, sizeof hashedKey);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t innerPad[SHA1_BLOCK_SIZE];
  uint8_t outerPad[SHA1_BLOCK_SIZE];
  for (size_t i = 0; i < SHA1_BLOCK_SIZE; ++i) {
    innerPad[i] = block[i] ^ 0x36;
    outerPad[i] = block[i] ^ 0x5c;
  }
  uint8_t innerDigest[SHA1_DIGEST_SIZE];
  Sha1Of(innerPad, sizeof innerPad, reinterpret_cast<const uint8_t*>(message.data()),
         message.size(), innerDigest);
  Sha1Of(outerPad, sizeof outerPad, innerDigest, sizeof innerDigest, digest);
  // The padded key is as sensitive as the secret itself.
  std::memset(block, 0, sizeof block);
  std::memset(innerPad, 0, sizeof innerPad);
  std::memset(outerPad, 0, sizeof outerPad);
  return true;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  // apr_base64_encode_len counts the terminator.
  std::string encoded(static_cast<size_t>(apr_base64_encode_len(static_cast<int>(size))), '\0');
  int written = apr_base64_encode_binary(encoded.data(), data, static_cast<int>(size));
  encoded.resize(written > 0 ? static_cast<size_t>(written) - 1 : 0);
  return encoded;
}

bool Base64Decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  // APR decodes leniently (it stops at the first character outside the
  // alphabet), so the form is checked here first.
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return false;
    }
  }
  bytes.resize(static_cast<size_t>(apr_base64_decode_len(text.c_str())));
  int decoded = apr_base64_decode_binary(reinterpret_cast<unsigned char*>(bytes.data()), text.c_str());
  bytes.resize(decoded > 0 ? static_cast<size_t>(decoded) : 0);
  return true;
}

}  // namespace platform
