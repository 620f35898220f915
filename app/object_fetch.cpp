/*
 * Fetching one object into a file through its kept partial download (see
 * object_fetch.h for what it promises).
 *
 * One transfer, and what stops it:
 *   1. GetObject: the whole object, or from the kept length on with the kept
 *      ETag; the answer's headers decide, before any byte is written, whether
 *      it continues the partial, starts it anew, or is refused;
 *   2. the body goes from the HTTP service's buffer straight to the partial;
 *      the first bytes of a new partial are shown to the caller's check as
 *      soon as they are all there;
 *   3. the complete partial is flushed and renamed to the file, and read back
 *      against the whole object's checksum when the store vouched for one.
 * Only the pool's request options and a check's first bytes are held in
 * memory.
 */
#include "app/object_fetch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/update_state.h"
#include "oss/object_checksum.h"
#include "package/package_signature.h"
#include "platform/files.h"

namespace {

constexpr int HTTP_PRECONDITION_FAILED = 412;     // If-Match: the object has another ETag now
constexpr int HTTP_RANGE_NOT_SATISFIABLE = 416;   // the object is shorter than the kept bytes
constexpr int HTTP_CLIENT_ERROR = 400;            // 4xx: the store's verdict on this request
constexpr int HTTP_SERVER_ERROR = 500;            // 5xx: the store's own failure, not a verdict

// How one transfer left the partial download.
enum class Ending {
  Complete,     // every byte of the object is in the partial
  KeepPartial,  // broke off (the network, the store refused): the bytes held stay good
  DropPartial,  // a full disk, or an answer that cannot be trusted: nothing is kept
  StartOver,    // the kept bytes belong to another version of the object
  Damaged,      // complete, but not the object its answer vouched for: nothing is kept
};

// Takes a 2xx answer into the partial download. Whether the answer continues
// the kept bytes, replaces them or is refused is settled from its headers,
// before its first byte is written.
class PartialSink : public oss_object_sink_t {
public:
  PartialSink(PartialDownload& partial, const char* bucket, const char* key, bool resuming,
              const LeadingBytesCheck& check)
      : partial_(partial), bucket_(bucket), key_(key), resuming_(resuming), check_(check) {}

  bool OnObject(const oss_object_info_t& info) override {
    if (info.rangeStart < 0) return StartWith(info);  // the whole object, asked for or not
    if (resuming_ && Continues(info)) {
      vouched_ = partial_.identity().checksum ? partial_.identity().checksum : info.checksum;
      PublishDownloadedBytes(partial_.offset());
      return true;
    }
    // A range that is not the one asked for, of an object that is not the
    // kept one; or a range nobody asked for.
    startOver_ = resuming_;
    return false;
  }

  bool OnBody(const uint8_t* data, size_t size) override {
    if (!TakeLeadingBytes(data, size)) {
      leadingRefused_ = true;
      return false;
    }
    if (!partial_.Append(data, size)) {
      writeFailed_ = true;
      return false;
    }
    PublishDownloadedBytes(partial_.offset());
    return true;
  }

  Ending EndingFor(const aos_status_t& status) const {
    if (startOver_) return Ending::StartOver;
    if (resuming_ && (status.code == HTTP_PRECONDITION_FAILED ||
                      status.code == HTTP_RANGE_NOT_SATISFIABLE)) {
      return Ending::StartOver;
    }
    if (writeFailed_ || leadingRefused_) return Ending::DropPartial;
    if (aos_status_is_ok(status)) {
      return partial_.complete() ? Ending::Complete : Ending::DropPartial;
    }
    // The answer itself was refused: what this store sent is not trusted.
    if (status.code == AOS_BAD_ANSWER || status.code == AOS_BODY_TOO_LARGE ||
        status.code == AOS_BODY_REFUSED) {
      return Ending::DropPartial;
    }
    return Ending::KeepPartial;
  }

  // The whole object's checksum as the answers vouched for it; none when the
  // store gave none.
  const std::optional<uint64_t>& vouched() const { return vouched_; }

private:
  // The answer continues the kept bytes: exactly the range asked for, to the
  // end of the object, which has the kept length and ETag (and checksum, when
  // both the identity and the answer name one).
  bool Continues(const oss_object_info_t& info) const {
    const PartialIdentity& kept = partial_.identity();
    const bool sameChecksum = !kept.checksum || !info.checksum || kept.checksum == info.checksum;
    return static_cast<uint64_t>(info.rangeStart) == partial_.offset() &&
           static_cast<uint64_t>(info.totalLength) == kept.totalLength &&
           info.rangeEnd == info.totalLength - 1 && info.etag == kept.etag && sameChecksum;
  }

  // A whole object: the partial starts anew with its identity. An object of
  // unknown length, or empty, cannot be a file whose end is known.
  bool StartWith(const oss_object_info_t& info) {
    if (info.totalLength <= 0) return false;
    PartialIdentity identity{bucket_, key_, IsKeepableEtag(info.etag) ? info.etag : "",
                             static_cast<uint64_t>(info.totalLength), info.checksum};
    vouched_ = info.checksum;
    leading_.clear();
    if (!partial_.Start(identity)) {
      writeFailed_ = true;
      return false;
    }
    if (check_.onTotal) check_.onTotal(identity.totalLength);
    PublishDownloadedBytes(0);
    return true;
  }

  // Gathers the first check_.size bytes of a partial that started empty and
  // shows them to the check once they are all there. False when it refused
  // them. An object shorter than the check never gets that far; its caller
  // learns that from the complete file.
  bool TakeLeadingBytes(const uint8_t* data, size_t size) {
    if (check_.size == 0 || leading_.size() != partial_.offset() || leading_.size() >= check_.size) {
      return true;  // no check, a resumed partial, or already checked
    }
    const size_t wanted = std::min(size, check_.size - leading_.size());
    leading_.insert(leading_.end(), data, data + wanted);
    return leading_.size() < check_.size || check_.accepts(leading_.data());
  }

  PartialDownload& partial_;
  std::string bucket_;
  std::string key_;
  bool resuming_;
  const LeadingBytesCheck& check_;
  bool startOver_ = false;
  bool writeFailed_ = false;
  bool leadingRefused_ = false;
  std::vector<uint8_t> leading_;
  std::optional<uint64_t> vouched_;
};

// Piece size of the checksum's reading of a fetched file.
constexpr size_t CHECKSUM_PIECE_SIZE = 65536;

// True when the file at `path` holds the object `vouched` describes, or no
// checksum was vouched for. Read back from the disk, so that kept bytes
// damaged between runs (a power cut, a bad sector) count as well as what
// came over the network.
bool HoldsVouchedObject(const std::string& path, const std::optional<uint64_t>& vouched) {
  if (!vouched) return true;
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return false;
  std::vector<uint8_t> piece(CHECKSUM_PIECE_SIZE);
  oss::ObjectChecksum checksum;
  for (int64_t read; (read = file.Read(piece.data(), piece.size())) != 0;) {
    if (read < 0) return false;
    checksum.Update(piece.data(), static_cast<size_t>(read));
  }
  if (checksum.Value() == *vouched) return true;
  std::printf("Object %s refused: its checksum is not the object's\n", path.c_str());
  std::fflush(stdout);
  return false;
}

// One request: how it left the partial and, when Complete, the file in place
// and checked. `status` is the request's.
Ending Transfer(const oss_request_options_t* options, const char* bucket, const char* key,
                PartialDownload& partial, const std::string& filePath, bool resuming,
                const LeadingBytesCheck& check, aos_status_t& status) {
  std::vector<std::string> headers;
  if (resuming) {
    headers = {"Range: bytes=" + std::to_string(partial.offset()) + "-",
               "If-Match: " + partial.identity().etag};
  }
  PartialSink sink(partial, bucket, key, resuming, check);
  status = oss_get_object_to_sink(options, bucket, key, headers, sink);
  const Ending ending = sink.EndingFor(status);
  if (ending != Ending::Complete) return ending;
  if (!partial.Finish()) return Ending::DropPartial;
  if (HoldsVouchedObject(filePath, sink.vouched())) return Ending::Complete;
  platform::DiscardFile(filePath);
  return Ending::Damaged;
}

// A store that did not answer, or failed for the moment, may do better on
// the next run; every other status is its verdict.
bool WorthAnotherTry(const aos_status_t& status) {
  return status.code < HTTP_CLIENT_ERROR || status.code >= HTTP_SERVER_ERROR;
}

// Enough of a signature object to tell one that is too long apart.
constexpr size_t SIGNATURE_READ_LIMIT = platform::P256_SIGNATURE_SIZE + 1;

// Takes the signature object whole into memory, at most SIGNATURE_READ_LIMIT
// bytes of it: a longer one is refused by the check, not read to its end.
class SignatureSink : public oss_object_sink_t {
public:
  bool OnObject(const oss_object_info_t& info) override { return info.rangeStart < 0; }

  bool OnBody(const uint8_t* data, size_t size) override {
    const size_t room = SIGNATURE_READ_LIMIT - bytes.size();
    bytes.insert(bytes.end(), data, data + std::min(size, room));
    return size <= room;
  }

  std::vector<uint8_t> bytes;
};

}  // namespace

// downloadedBytes follows the bytes on disk; but the window completes the bar
// for good once it equals expectedBytes, so before the install it is kept
// one step below that value.
void PublishDownloadedBytes(uint64_t bytes) {
  float value = static_cast<float>(bytes);
  if (value == updateState.expectedBytes.load()) value = std::nextafter(value, 0.0f);
  updateState.downloadedBytes.store(value);
}

ObjectFetch FetchObjectFile(const oss_request_options_t* options, const char* bucket,
                            const char* key, PartialDownload& partial,
                            const std::string& filePath, bool resuming,
                            const LeadingBytesCheck& check) {
  aos_status_t status;
  Ending ending = Transfer(options, bucket, key, partial, filePath, resuming, check, status);
  if (resuming && (ending == Ending::StartOver || ending == Ending::Damaged)) {
    partial.Drop();
    ending = Transfer(options, bucket, key, partial, filePath, false, check, status);
  }
  if (ending == Ending::Complete) return ObjectFetch::Fetched;
  const bool kept = ending == Ending::KeepPartial && partial.offset() > 0;
  if (!kept) partial.Drop();
  if (ending != Ending::KeepPartial) return ObjectFetch::Refused;
  return WorthAnotherTry(status) ? ObjectFetch::Unavailable : ObjectFetch::Denied;
}

SignatureFetch FetchSignature(const oss_request_options_t* options, const char* bucket,
                              const char* key, std::vector<uint8_t>& bytes) {
  const std::string signatureKey = std::string(key) + SIGNATURE_OBJECT_SUFFIX;
  SignatureSink sink;
  aos_status_t status = oss_get_object_to_sink(options, bucket, signatureKey.c_str(), {}, sink);
  bytes = std::move(sink.bytes);
  if (aos_status_is_ok(status)) {
    return bytes.size() == platform::P256_SIGNATURE_SIZE ? SignatureFetch::Fetched
                                                          : SignatureFetch::Refused;
  }
  if (status.code == AOS_BODY_REFUSED && bytes.size() == SIGNATURE_READ_LIMIT) {
    return SignatureFetch::Refused;  // longer than any signature
  }
  return status.code > 0 && status.code < HTTP_SERVER_ERROR ? SignatureFetch::Denied
                                                            : SignatureFetch::Unavailable;
}
