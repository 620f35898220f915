/*
 * One object of the store fetched into a file of the install folder: the
 * signed GetObject streamed to disk through the partial download kept
 * between runs (app/partial_download.h), resumed from the kept bytes, and
 * checked against the whole object's CRC-64 when the store vouched for one.
 * The package download and the delta download share it, each under its own
 * work names; and both fetch their signature objects the same way.
 *
 * downloadedBytes follows the object's bytes on disk while they arrive,
 * kept one step below expectedBytes so that the window never completes the
 * bar before an install.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/partial_download.h"
#include "oss/oss_client.h"

// A look at an object's first bytes as soon as they are on disk, before the
// rest of it is downloaded. `accepts` sees exactly `size` bytes; a refusal
// ends the transfer and drops what came. `onTotal`, when set, learns the
// object's length from an answer that starts it anew, before its first byte.
struct LeadingBytesCheck {
  size_t size = 0;  // 0: no check
  std::function<bool(const uint8_t* bytes)> accepts;
  std::function<void(uint64_t total)> onTotal;
};

enum class ObjectFetch {
  Fetched,      // the file is complete, flushed and, where vouched for, checked
  Unavailable,  // no answer, a store error of the moment (5xx), a transfer cut
                // short: what arrived stays kept for the next run
  Denied,       // the store answered with a refusal (4xx: no such object,
                // no access to it): nothing new is kept
  Refused,      // an answer that cannot be trusted, a damaged whole, a full
                // disk, or leading bytes refused: nothing is kept
};

// Fetches `key` of `bucket` into `filePath` through `partial` (whose work
// names are `filePath`'s). `resuming`: the partial was taken up by
// PartialDownload::Resume and the request asks only for the missing bytes
// (Range, If-Match); kept bytes that turn out to belong to another object or
// to make a damaged whole are dropped and the object is asked for whole, once.
// `check` looks at the first bytes of a transfer that starts at offset 0 (a
// resumed partial's kept bytes are the caller's to check).
ObjectFetch FetchObjectFile(const oss_request_options_t* options, const char* bucket,
                            const char* key, PartialDownload& partial,
                            const std::string& filePath, bool resuming,
                            const LeadingBytesCheck& check = {});

enum class SignatureFetch {
  Fetched,      // `bytes` hold a signature's P256_SIGNATURE_SIZE bytes
  Denied,       // the store answered with a refusal (4xx: no such object, no access)
  Refused,      // the store's answer is not a signature (not of a signature's length)
  Unavailable,  // no answer, or a store error of the moment (5xx): worth another try
};

// The signature object "<key>.sig" of the same bucket, whole into memory
// (P256_SIGNATURE_SIZE + 1 bytes at most are read). An object of any other
// length than a signature's is refused here, before what it signs is asked
// for and hashed.
SignatureFetch FetchSignature(const oss_request_options_t* options, const char* bucket,
                              const char* key, std::vector<uint8_t>& bytes);

// Sets downloadedBytes to `bytes`, one step below expectedBytes when the two
// would be equal (only an install completes the bar).
void PublishDownloadedBytes(uint64_t bytes);
