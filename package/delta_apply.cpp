/*
 * ApplyDelta: files behind the body decoder's interfaces, the header and
 * the base's size checked first, the result flushed or removed.
 */
#include "package/delta_apply.h"

#include "package/delta_decoder.h"
#include "package/delta_format.h"
#include "platform/files.h"

namespace {

class FileInput : public DeltaInput {
public:
  explicit FileInput(platform::File& file) : file_(file) {}
  int64_t Read(uint8_t* buffer, size_t size) override { return file_.Read(buffer, size); }

private:
  platform::File& file_;
};

class FileBase : public DeltaBase {
public:
  explicit FileBase(platform::File& file) : file_(file) {}
  bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size) override {
    return file_.ReadExactlyAt(offset, buffer, size);
  }

private:
  platform::File& file_;
};

// Writes the new file through one handle and reads its earlier bytes back
// through another.
class FileOutput : public DeltaOutput {
public:
  FileOutput(platform::File& file, platform::File& reader) : file_(file), reader_(reader) {}
  bool Write(const uint8_t* data, size_t size) override {
    if (!file_.WriteAll(data, size)) return false;
    // Let the device take the new file as it grows, so the final flush has
    // little left to wait for.
    written_ += size;
    if (written_ - startedAt_ >= START_SYNC_EVERY) {
      file_.StartSync();
      startedAt_ = written_;
    }
    return true;
  }
  bool ReadBack(uint64_t offset, uint8_t* buffer, size_t size) override {
    return reader_.ReadExactlyAt(offset, buffer, size);
  }

private:
  static constexpr uint64_t START_SYNC_EVERY = 8u << 20;
  platform::File& file_;
  platform::File& reader_;
  uint64_t written_ = 0;
  uint64_t startedAt_ = 0;
};

DeltaApplyResult ReadHeader(platform::File& delta, DeltaHeader& header) {
  uint8_t bytes[DELTA_HEADER_SIZE];
  const int64_t size = delta.Size();
  if (size < 0) return DeltaApplyResult::ReadFailed;
  if (static_cast<uint64_t>(size) < DELTA_HEADER_SIZE) return DeltaApplyResult::Malformed;
  if (!delta.ReadExactly(bytes, sizeof bytes)) return DeltaApplyResult::ReadFailed;
  return ParseDeltaHeader(bytes, sizeof bytes, header) ? DeltaApplyResult::Applied
                                                        : DeltaApplyResult::Malformed;
}

DeltaApplyResult Rebuild(const std::string& oldPath, const std::string& deltaPath,
                         const std::string& outPath) {
  platform::File delta;
  if (!delta.Open(deltaPath, platform::File::Mode::Read)) return DeltaApplyResult::ReadFailed;
  DeltaHeader header;
  if (DeltaApplyResult read = ReadHeader(delta, header); read != DeltaApplyResult::Applied) return read;
  platform::File old;
  if (!old.Open(oldPath, platform::File::Mode::Read)) return DeltaApplyResult::ReadFailed;
  const int64_t oldSize = old.Size();
  if (oldSize < 0) return DeltaApplyResult::ReadFailed;
  if (static_cast<uint64_t>(oldSize) != header.oldSize) return DeltaApplyResult::WrongBase;
  platform::File out;
  if (!out.Open(outPath, platform::File::Mode::CreateWrite)) return DeltaApplyResult::WriteFailed;
  platform::File reader;
  if (!reader.Open(outPath, platform::File::Mode::Read)) return DeltaApplyResult::WriteFailed;
  FileInput input(delta);
  FileBase base(old);
  FileOutput output(out, reader);
  const DeltaApplyResult result = DecodeDeltaBody(header, input, base, output);
  if (result != DeltaApplyResult::Applied) return result;
  if (!out.Sync() || !out.Close()) return DeltaApplyResult::WriteFailed;
  return DeltaApplyResult::Applied;
}

}  // namespace

DeltaApplyResult ApplyDelta(const std::string& oldPath, const std::string& deltaPath,
                            const std::string& outPath) {
  const DeltaApplyResult result = Rebuild(oldPath, deltaPath, outPath);
  if (result != DeltaApplyResult::Applied) platform::DiscardFile(outPath);
  return result;
}
