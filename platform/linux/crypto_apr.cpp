/*
 * HMAC-SHA1 and Base64 of crypto.h on APR-util: its SHA-1 under an HMAC
 * (RFC 2104) built here, and its Base64 coder.
 *
 * APR-util's decoder is lenient: it stops quietly at the first byte outside
 * the alphabet and ignores stray bits. Text is therefore checked here first,
 * so that exactly one text decodes to given bytes (the canonical RFC 4648
 * form) and anything else is refused. APR's lengths are `int`s; large inputs
 * go through in pieces well below that limit.
 */
#include "platform/crypto.h"

#include <apr_base64.h>
#include <apr_sha1.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/portable/base64_text.h"

namespace platform {

namespace {

constexpr size_t SHA1_BLOCK_SIZE = 64;  // HMAC pads keys to the hash's block size
// The most apr_sha1_update_binary takes in one call (its length is unsigned).
constexpr size_t SHA1_LARGEST_PIECE = 1u << 30;
// Base64 pieces: whole 3-byte groups in, whole 4-character groups out, so
// that the pieces' codes join into the code of the whole.
constexpr size_t BASE64_PLAIN_PIECE = 3u << 20;
constexpr size_t BASE64_CODED_PIECE = 4u << 20;

void Sha1Update(apr_sha1_ctx_t& context, const uint8_t* data, size_t size) {
  while (size > 0) {
    size_t piece = std::min(size, SHA1_LARGEST_PIECE);
    apr_sha1_update_binary(&context, data, static_cast<unsigned int>(piece));
    data += piece;
    size -= piece;
  }
}

void Sha1Of(const uint8_t* first, size_t firstLength, const uint8_t* second,
            size_t secondLength, uint8_t (&digest)[SHA1_DIGEST_SIZE]) {
  static_assert(APR_SHA1_DIGESTSIZE == SHA1_DIGEST_SIZE);
  apr_sha1_ctx_t context;
  apr_sha1_init(&context);
  Sha1Update(context, first, firstLength);
  Sha1Update(context, second, secondLength);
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
    std::memset(hashedKey, 0, sizeof hashedKey);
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
  return true;  // APR-util's SHA-1 cannot fail
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  std::string piece;
  for (size_t done = 0; done < size;) {
    size_t length = std::min(size - done, BASE64_PLAIN_PIECE);
    // apr_base64_encode_len counts the terminator that the encoder writes.
    piece.resize(static_cast<size_t>(apr_base64_encode_len(static_cast<int>(length))));
    int written = apr_base64_encode_binary(piece.data(), data + done, static_cast<int>(length));
    text.append(piece.data(), static_cast<size_t>(written > 0 ? written - 1 : 0));
    done += length;
  }
  return text;
}

bool Base64Decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (!portable::IsCanonicalBase64(text)) return false;
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3);
  std::string piece;
  std::string plain;
  for (size_t done = 0; done < text.size();) {
    size_t length = std::min(text.size() - done, BASE64_CODED_PIECE);
    piece.assign(text, done, length);  // the decoder reads up to a terminator
    plain.resize(length / 4 * 3);
    int produced = apr_base64_decode_binary(reinterpret_cast<unsigned char*>(plain.data()),
                                            piece.c_str());
    if (produced < 0 || static_cast<size_t>(produced) > plain.size()) return false;
    decoded.append(plain.data(), static_cast<size_t>(produced));
    done += length;
  }
  bytes = std::move(decoded);
  return true;
}

}  // namespace platform
