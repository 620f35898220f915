/*
 * What the delta decoder's matches read from, and where the new executable
 * goes: the old file followed by the new one as far as it is made, one
 * sequence of positions in which a match names its source by the distance
 * back from the next byte to make.
 *
 * Memory stays a constant of the decoder whatever the sizes: the newest
 * RECENT_SIZE bytes of the new file are held in a ring, which is also the
 * output's buffer (written out and hashed by FLUSH_SIZE); older new bytes
 * and old bytes are read back by positioned reads, from the output and the
 * old file, through a cache of CACHE_SLOTS blocks of BLOCK_SIZE bytes, each
 * block in the slot its number gives. So a source at any distance costs no
 * more memory than a near one, only a read when its block is not cached;
 * the generator follows the same cache (CacheSlotOf) to weigh that read.
 *
 * The caller has checked every distance (at least 1, at most the bytes of
 * the old file and of the new one made so far) and every length (at most
 * what is left to make) before it asks; the window itself never reads or
 * writes outside its buffers whatever it is asked.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/delta_result.h"
#include "platform/crypto.h"

// The old executable, by positioned reads.
class DeltaBase {
public:
  virtual ~DeltaBase() = default;
  // Exactly `size` bytes at `offset` into `buffer`; false when they cannot
  // be read.
  virtual bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size) = 0;
};

// Where the new executable goes, in order, and where its earlier bytes are
// read back from.
class DeltaOutput {
public:
  virtual ~DeltaOutput() = default;
  // Writes all `size` bytes; false when they cannot be written.
  virtual bool Write(const uint8_t* data, size_t size) = 0;
  // Exactly `size` bytes at `offset` of what Write has been given; false
  // when they cannot be read.
  virtual bool ReadBack(uint64_t offset, uint8_t* buffer, size_t size) = 0;
};

class DeltaWindow {
public:
  static constexpr size_t RECENT_SIZE = size_t{4} << 20;
  static constexpr size_t FLUSH_SIZE = 256 * 1024;
  static constexpr size_t BLOCK_SIZE = 4 * 1024;
  static constexpr size_t CACHE_SLOTS = 512;
  static_assert((RECENT_SIZE & (RECENT_SIZE - 1)) == 0, "the ring is indexed by a mask");
  // A new byte leaves the ring only after it was written out, and a block
  // read back lies wholly in what was written out.
  static_assert(RECENT_SIZE >= FLUSH_SIZE + BLOCK_SIZE);

  DeltaWindow(DeltaBase& old, uint64_t oldSize, DeltaOutput& output);

  // Whether a source `distance` back from new position `made` is in the
  // ring (else it is read through the cache).
  static bool InRecent(uint64_t made, uint64_t distance) {
    return distance <= made && distance < RECENT_SIZE;
  }
  // The cached block that holds position `at` of the sequence of both
  // files: its first position, and its slot.
  static uint64_t BlockKeyOf(uint64_t oldSize, uint64_t at) {
    return at < oldSize ? at & ~uint64_t{BLOCK_SIZE - 1} : oldSize + ((at - oldSize) & ~uint64_t{BLOCK_SIZE - 1});
  }
  static size_t CacheSlotOf(uint64_t oldSize, uint64_t key) {
    const uint64_t number = key < oldSize ? key / BLOCK_SIZE : (key - oldSize) / BLOCK_SIZE + (oldSize / BLOCK_SIZE + 1);
    return static_cast<size_t>(number % CACHE_SLOTS);
  }

  // New bytes made so far; the next byte is `oldSize + Made()` in the
  // sequence of both files.
  uint64_t Made() const { return made_; }
  uint8_t LastByte() const { return made_ == 0 ? 0 : ring_[(made_ - 1) & RING_MASK]; }

  DeltaApplyResult Put(uint8_t byte) {
    ring_[made_ & RING_MASK] = byte;
    ++made_;
    return made_ - flushed_ >= FLUSH_SIZE ? Flush() : DeltaApplyResult::Applied;
  }
  // Appends `size` bytes made elsewhere (a copy's corrected chunk).
  DeltaApplyResult Append(const uint8_t* data, size_t size);
  // Appends `length` bytes from `distance` back; the source may run on into
  // the bytes this call makes (a distance shorter than the length repeats).
  DeltaApplyResult Repeat(uint64_t distance, uint64_t length);
  // The byte `distance` back (1 is the last one made); ReadFailed when it
  // cannot be read.
  DeltaApplyResult ByteBack(uint64_t distance, uint8_t& byte);

  // Writes out what is left and gives the SHA-256 of everything made.
  DeltaApplyResult Finish(uint8_t (&digest)[platform::SHA256_DIGEST_SIZE]);

private:
  static constexpr uint64_t RING_MASK = RECENT_SIZE - 1;
  static constexpr uint64_t NO_BLOCK = ~uint64_t{0};

  struct Block {
    uint64_t key = NO_BLOCK;  // the block's first position in the sequence of both files
    size_t size = 0;
    uint8_t* bytes = nullptr;
  };

  DeltaApplyResult Flush();
  // The cached block holding sequence position `at` (below the ring's
  // bytes), read when it is not cached; nullptr when it cannot be read.
  const Block* BlockHolding(uint64_t at);
  DeltaApplyResult CopyFromRing(uint64_t newAt, size_t size);

  DeltaBase& old_;
  uint64_t oldSize_;
  DeltaOutput& output_;
  std::vector<uint8_t> ring_ = std::vector<uint8_t>(RECENT_SIZE);
  uint64_t made_ = 0;
  uint64_t flushed_ = 0;
  platform::Sha256 digest_;
  std::vector<uint8_t> cached_ = std::vector<uint8_t>(CACHE_SLOTS * BLOCK_SIZE);
  std::vector<Block> blocks_ = std::vector<Block>(CACHE_SLOTS);
};
