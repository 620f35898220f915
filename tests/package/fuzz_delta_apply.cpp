/*
 * The delta's header parser and body decoder refuse or apply any input
 * without reading or writing out of bounds: the input is a delta file; the
 * old executable is a virtual file of the header's old size whose bytes are
 * a function of their position (the seeds were made against the same
 * bytes, tests/package/data/README.md), read through the decoder's
 * positioned reads; the output is kept in memory, never exceeds the
 * header's new size, and is read back only where it has been written.
 * Bodies of large results are not decoded, so that every input runs in
 * milliseconds.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "delta_programs.h"
#include "package/delta_decoder.h"
#include "package/delta_format.h"
#include "package/delta_window.h"

namespace {

// Results above this are not decoded: the header is all that is tested.
// It lies above the decoder's ring (DeltaWindow::RECENT_SIZE) and a block,
// so that sources further back than the ring, read back from the output
// through the block cache, are fuzzed too.
constexpr uint64_t LARGEST_DECODED = 8u << 20;

class MemoryInput : public DeltaInput {
public:
  MemoryInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int64_t Read(uint8_t* buffer, size_t size) override {
    // Pieces of irregular sizes, as a network would hand them.
    const size_t piece = std::min<size_t>({size, size_ - at_, 1 + (at_ * 7919) % 5000});
    std::memcpy(buffer, data_ + at_, piece);
    at_ += piece;
    return static_cast<int64_t>(piece);
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The old file of the fuzz seeds: PointRelease(40)'s old executable, then
// bytes that are a function of their position.
class SyntheticBase : public DeltaBase {
public:
  explicit SyntheticBase(uint64_t size) : size_(size), old_(delta_programs::PointRelease(40).old) {}
  bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override {
    if (offset > size_ || size > size_ - offset) std::abort();  // the decoder checked its positions
    for (size_t k = 0; k < size; ++k) {
      const uint64_t at = offset + k;
      buffer[k] = at < old_.size() ? old_[at] : static_cast<uint8_t>(delta_programs::Mix(static_cast<uint32_t>(at)));
    }
    return true;
  }

private:
  uint64_t size_;
  delta_programs::Bytes old_;
};

// Keeps what is written, so that matches into the new file's earlier bytes
// read them back; a write past the header's new size, or a read back of
// bytes not yet written, is a fault of the decoder.
class KeptOutput : public DeltaOutput {
public:
  explicit KeptOutput(uint64_t limit) : limit_(limit) {}
  bool Write(const uint8_t* data, size_t size) override {
    if (size > limit_ - kept_.size()) std::abort();
    kept_.insert(kept_.end(), data, data + size);
    return true;
  }
  bool ReadBack(uint64_t offset, uint8_t* buffer, size_t size) override {
    if (offset > kept_.size() || size > kept_.size() - offset) std::abort();
    std::memcpy(buffer, kept_.data() + offset, size);
    return true;
  }

private:
  uint64_t limit_;
  std::vector<uint8_t> kept_;
};

static_assert(LARGEST_DECODED > DeltaWindow::RECENT_SIZE + DeltaWindow::BLOCK_SIZE);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DeltaHeader header;
  if (!ParseDeltaHeader(data, size, header)) return 0;
  if (header.oldSize > DELTA_MAX_FILE_SIZE || header.newSize > DELTA_MAX_FILE_SIZE) std::abort();
  if (header.newSize > LARGEST_DECODED) return 0;
  MemoryInput body(data + DELTA_HEADER_SIZE, size - DELTA_HEADER_SIZE);
  SyntheticBase base(header.oldSize);
  KeptOutput output(header.newSize);
  const DeltaApplyResult result = DecodeDeltaBody(header, body, base, output);
  if (result != DeltaApplyResult::Applied && result != DeltaApplyResult::Malformed &&
      result != DeltaApplyResult::WrongResult) {
    std::abort();  // memory never fails to read or write
  }
  return 0;
}
