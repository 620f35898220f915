/*
 * The decoder's window: the ring of the newest new bytes, written out and
 * hashed in pieces, and the block cache over the old file and the new
 * file's older bytes.
 */
#include "package/delta_window.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr DeltaApplyResult GO_ON = DeltaApplyResult::Applied;

}  // namespace

DeltaWindow::DeltaWindow(DeltaBase& old, uint64_t oldSize, DeltaOutput& output)
    : old_(old), oldSize_(oldSize), output_(output) {
  for (size_t slot = 0; slot < CACHE_SLOTS; ++slot) blocks_[slot].bytes = cached_.data() + slot * BLOCK_SIZE;
}

DeltaApplyResult DeltaWindow::Flush() {
  while (flushed_ < made_) {
    const size_t at = static_cast<size_t>(flushed_ & RING_MASK);
    const size_t size = static_cast<size_t>(std::min<uint64_t>(made_ - flushed_, RECENT_SIZE - at));
    digest_.Update(ring_.data() + at, size);
    if (!output_.Write(ring_.data() + at, size)) return DeltaApplyResult::WriteFailed;
    flushed_ += size;
  }
  return GO_ON;
}

DeltaApplyResult DeltaWindow::Append(const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t at = static_cast<size_t>(made_ & RING_MASK);
    const size_t room = FLUSH_SIZE - static_cast<size_t>(made_ - flushed_);
    const size_t piece = std::min({size, RECENT_SIZE - at, room});
    std::memcpy(ring_.data() + at, data, piece);
    made_ += piece;
    data += piece;
    size -= piece;
    if (made_ - flushed_ >= FLUSH_SIZE) {
      if (DeltaApplyResult flushed = Flush(); flushed != GO_ON) return flushed;
    }
  }
  return GO_ON;
}

const DeltaWindow::Block* DeltaWindow::BlockHolding(uint64_t at) {
  const uint64_t key = BlockKeyOf(oldSize_, at);
  Block& block = blocks_[CacheSlotOf(oldSize_, key)];
  if (block.key == key) return &block;
  block.key = NO_BLOCK;
  if (key < oldSize_) {
    block.size = static_cast<size_t>(std::min<uint64_t>(BLOCK_SIZE, oldSize_ - key));
    if (!old_.ReadAt(key, block.bytes, block.size)) return nullptr;
  } else {
    // Only bytes at least RECENT_SIZE back come from here, so the whole
    // block has been written out.
    block.size = BLOCK_SIZE;
    if (!output_.ReadBack(key - oldSize_, block.bytes, block.size)) return nullptr;
  }
  block.key = key;
  return &block;
}

DeltaApplyResult DeltaWindow::CopyFromRing(uint64_t newAt, size_t size) {
  const uint64_t distance = made_ - newAt;
  if (distance < size || distance < 16) {
    // The source runs on into the bytes being made: byte by byte, in order.
    for (size_t k = 0; k < size; ++k) ring_[(made_ + k) & RING_MASK] = ring_[(newAt + k) & RING_MASK];
  } else {
    for (size_t done = 0; done < size;) {
      const size_t from = static_cast<size_t>((newAt + done) & RING_MASK);
      const size_t to = static_cast<size_t>((made_ + done) & RING_MASK);
      const size_t piece = std::min({size - done, RECENT_SIZE - from, RECENT_SIZE - to});
      // The ring's oldest bytes may be the ones being replaced.
      std::memmove(ring_.data() + to, ring_.data() + from, piece);
      done += piece;
    }
  }
  made_ += size;
  return made_ - flushed_ >= FLUSH_SIZE ? Flush() : GO_ON;
}

DeltaApplyResult DeltaWindow::Repeat(uint64_t distance, uint64_t length) {
  uint64_t source = oldSize_ + made_ - distance;
  while (length > 0) {
    const size_t room = FLUSH_SIZE - static_cast<size_t>(made_ - flushed_);
    if (InRecent(made_, oldSize_ + made_ - source)) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, room));
      if (DeltaApplyResult copied = CopyFromRing(source - oldSize_, piece); copied != GO_ON) return copied;
      source += piece;
      length -= piece;
      continue;
    }
    const Block* block = BlockHolding(source);
    if (block == nullptr) return DeltaApplyResult::ReadFailed;
    const size_t offset = static_cast<size_t>(source - block->key);
    const size_t to = static_cast<size_t>(made_ & RING_MASK);
    const size_t piece = static_cast<size_t>(std::min<uint64_t>({length, block->size - offset, RECENT_SIZE - to, room}));
    std::memcpy(ring_.data() + to, block->bytes + offset, piece);
    made_ += piece;
    source += piece;
    length -= piece;
    if (made_ - flushed_ >= FLUSH_SIZE) {
      if (DeltaApplyResult flushed = Flush(); flushed != GO_ON) return flushed;
    }
  }
  return GO_ON;
}

DeltaApplyResult DeltaWindow::ByteBack(uint64_t distance, uint8_t& byte) {
  const uint64_t source = oldSize_ + made_ - distance;
  if (InRecent(made_, distance)) {
    byte = ring_[(source - oldSize_) & RING_MASK];
    return GO_ON;
  }
  const Block* block = BlockHolding(source);
  if (block == nullptr) return DeltaApplyResult::ReadFailed;
  byte = block->bytes[static_cast<size_t>(source - block->key)];
  return GO_ON;
}

DeltaApplyResult DeltaWindow::Finish(uint8_t (&digest)[platform::SHA256_DIGEST_SIZE]) {
  if (DeltaApplyResult flushed = Flush(); flushed != GO_ON) return flushed;
  return digest_.Finish(digest) ? GO_ON : DeltaApplyResult::WriteFailed;
}
