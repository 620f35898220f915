/*
 * A package download kept between runs, so that the next run asks the store
 * only for the bytes still missing.
 *
 * Beside the package file ./M.m.p.BIN, in the install folder:
 *   ./M.m.p.BIN.part      the object's first N bytes as received, N <= total
 *   ./M.m.p.BIN.part.id   what identifies that object: bucket, key, ETag and
 *                         total length (the identity, format below)
 *
 * Invariants, holding at every moment, a kill -9 included:
 *   1. The identity is replaced whole (written, flushed, renamed over), so
 *      the folder holds the old one, the new one or none; and its last line
 *      closes it, so a cut text never reads as an identity.
 *   2. A new identity is written only while no partial exists, and before
 *      the partial's first byte: every byte of a partial is the byte of the
 *      object its identity names, at the same offset.
 *   3. A partial only grows at its end (to confirm a complete one, its last
 *      byte is written again), and never past its identity's total length.
 *   4. Whatever breaks these on disk (a partial without a readable identity,
 *      an identity without a partial, one naming another object or without
 *      an ETag, a partial that is empty, longer than its total, or not a
 *      regular file) is dropped on sight. Dropping removes the identity first.
 *
 * Identity format: ASCII, one field a line, in this order and nothing else.
 *   quorvel-partial 1
 *   bucket update-en-1
 *   key 1/2.4.BIN
 *   etag "5B3C1A2E053D763E1B002CC607C5A0FE"      (empty after "etag ": none)
 *   checksum 11738509442040223930                (only when the store sent one)
 *   total 104857600
 *   end
 * The checksum is the whole object's, as its first answer vouched for it
 * (oss/object_checksum.h): what the complete file is checked against before
 * it is installed, however many runs its bytes took.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

// What identifies the object a partial belongs to.
struct PartialIdentity {
  std::string bucket;
  std::string key;
  std::string etag;  // as the store sent it, quotes included; empty: none
  uint64_t totalLength = 0;
  std::optional<uint64_t> checksum;  // the whole object's, when the store gave one
};

// No identity file longer than this is read.
inline constexpr size_t PARTIAL_IDENTITY_LIMIT = 1024;
// Longest object key an identity keeps: beyond the longest key three 32-bit
// numbers make, a delta's included
// ("4294967295/4294967295.4294967295.BIN.from-4294967295.4294967295.4294967295").
inline constexpr size_t PARTIAL_KEY_LIMIT = 96;
// Longest ETag an identity keeps.
inline constexpr size_t PARTIAL_ETAG_LIMIT = 256;

// The identity as its file holds it. Fields the format cannot hold (see
// IsKeepableEtag and ParsePartialIdentity) make the result unreadable.
std::string FormatPartialIdentity(const PartialIdentity& identity);

// Reads an identity file's bytes (outside data): true only for exactly the
// format above, with a bucket of 3..63 of a-z 0-9 '-', a key of 1..PARTIAL_KEY_LIMIT and an
// ETag of 0..PARTIAL_ETAG_LIMIT visible ASCII characters, and a total of
// 1..18 digits without leading zero. So whatever parses formats back to the
// same bytes. The checksum line may be absent; when present it holds 1 to 20
// digits within 64 bits. On false `identity` is left empty.
bool ParsePartialIdentity(const uint8_t* data, size_t size, PartialIdentity& identity);

// True for an ETag an identity can keep.
bool IsKeepableEtag(std::string_view etag);

// "./1.2.4.BIN" -> "./1.2.4.BIN.part" and "./1.2.4.BIN.part.id".
std::string PartialPathFor(const std::string& packagePath);
std::string PartialIdentityPathFor(const std::string& packagePath);

// The kept download of one package file. Used by one thread; the partial is
// open only while the object lives (it is closed, and kept, when it goes).
class PartialDownload {
public:
  explicit PartialDownload(std::string packagePath) : packagePath_(std::move(packagePath)) {}

  // Takes up what an earlier run kept for the object `key` of `bucket`.
  // True when a partial of that object is open, positioned at offset(): its
  // length N, or N - 1 when it is complete, so that the store confirms its
  // last byte before it is used. A complete package file that a run cut short
  // before it was installed is taken back as a complete partial. Anything
  // else kept for this package file is dropped, and the result is false.
  bool Resume(const std::string& bucket, const std::string& key);

  // Drops what is kept, records `identity`, and opens a new, empty partial.
  // False when any step failed; then nothing is kept.
  bool Start(const PartialIdentity& identity);

  // Writes `size` bytes at offset(). False, with nothing written, when they
  // would pass the total; false when the file refused them (a full disk).
  bool Append(const uint8_t* data, size_t size);

  // Flushes and closes a complete partial and renames it to the package
  // file. False when it is not complete or a step failed.
  bool Finish();

  // Closes the partial and removes it and its identity.
  void Drop();

  // True when this download's names are its own to use: nothing stands
  // under the package file's name, and under the partial's and identity's
  // names nothing but the partial taken up by Resume. False when something
  // there could not be dropped (a folder with files in it, say): a download
  // would fetch the whole object only to fail writing it, run after run.
  bool NamesAreFree() const;

  const PartialIdentity& identity() const { return identity_; }
  // Where the next byte goes: the bytes held so far.
  uint64_t offset() const { return offset_; }
  bool complete() const { return file_.IsOpen() && offset_ == identity_.totalLength; }

private:
  bool ReadIdentity(PartialIdentity& identity) const;
  bool Reopen();

  std::string packagePath_;
  PartialIdentity identity_;
  platform::File file_;
  uint64_t offset_ = 0;
};

// The marker of a delta that failed, after the delta's file name
// (app/delta_download.h).
inline constexpr char DELTA_FAILED_SUFFIX[] = ".failed";

// Removes every package file, partial download and identity in the install
// folder that does not belong to `packagePath`, and every delta's file,
// partial, identity and marker but those of deltas to `packagePath`'s
// version ("./1.2.4.BIN.from-1.2.3..."); with `packagePath` empty, all of
// them. Run once the update server's verdict is known, since what a version
// no longer announced left is of no use, and once an install succeeded. (A
// push's file is gone by then: the verdict is its install or refusal, and
// none is written after a verdict.)
void DiscardKeptDownloadsExcept(const std::string& packagePath);
