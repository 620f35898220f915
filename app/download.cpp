/*
 * The package download (see download.h for the outcome it promises).
 *
 * The order of a download, and what stops it:
 *   1. the kept partial of this package is taken up (or dropped), then what
 *      an interrupted install left is cleaned (that cleanup removes package
 *      files, so a package file cut short before its install is taken back
 *      first); a work name that something undroppable holds ends the run;
 *   2. with a signing key, the signature object, into memory (65 bytes at
 *      most); without one of a signature's length there is nothing to
 *      install, and no package is asked for;
 *   3. GetObject: the whole object, or from the kept length on with the kept
 *      ETag; the answer's headers decide, before any byte is written, whether
 *      it continues the partial, starts it anew, or is refused;
 *   4. the complete partial is flushed and renamed to the package file, and
 *      read back against the whole object's checksum when the store vouched
 *      for one (kept bytes that fail it are dropped and the object is asked
 *      for whole, once);
 *   5. with a signing key, the package file is hashed and the signature
 *      checked; a package that does not verify is removed with its identity;
 *   6. the package file is installed and removed, and the identity dropped.
 * Only the pool's request options are held in memory; the body goes from the
 * HTTP service's buffer straight to the file.
 */
#include "app/download.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/partial_download.h"
#include "core/texts.h"
#include "core/update_state.h"
#include "oss/object_checksum.h"
#include "oss/oss_client.h"
#include "oss/oss_options.h"
#include "package/install.h"
#include "platform/files.h"
#include "settings/settings_block.h"

namespace {

constexpr int HTTP_PRECONDITION_FAILED = 412;     // If-Match: the object has another ETag now
constexpr int HTTP_RANGE_NOT_SATISFIABLE = 416;   // the object is shorter than the kept bytes

// How one transfer left the partial download.
enum class Ending {
  Complete,     // every byte of the object is in the partial
  KeepPartial,  // broke off (the network, the store refused): the bytes held stay good
  DropPartial,  // a full disk, or an answer that cannot be trusted: nothing is kept
  StartOver,    // the kept bytes belong to another version of the object
  Damaged,      // complete, but not the object its answer vouched for: nothing is kept
};

// downloadedBytes follows the bytes on disk; but the window completes the bar
// for good once it equals expectedBytes, so before the install it is kept
// one step below that value.
void PublishDownloadedBytes(uint64_t bytes) {
  float value = static_cast<float>(bytes);
  if (value == updateState.expectedBytes.load()) value = std::nextafter(value, 0.0f);
  updateState.downloadedBytes.store(value);
}

// Takes a 2xx answer into the partial download. Whether the answer continues
// the kept bytes, replaces them or is refused is settled from its headers,
// before its first byte is written.
class PartialSink : public oss_object_sink_t {
public:
  PartialSink(PartialDownload& partial, const char* bucket, const char* key, bool resuming)
      : partial_(partial), bucket_(bucket), key_(key), resuming_(resuming) {}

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
    if (writeFailed_) return Ending::DropPartial;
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
  // unknown length, or empty, cannot be a package whose end is known.
  bool StartWith(const oss_object_info_t& info) {
    if (info.totalLength <= 0) return false;
    PartialIdentity identity{bucket_, key_, IsKeepableEtag(info.etag) ? info.etag : "",
                             static_cast<uint64_t>(info.totalLength), info.checksum};
    vouched_ = info.checksum;
    if (!partial_.Start(identity)) {
      writeFailed_ = true;
      return false;
    }
    PublishDownloadedBytes(0);
    return true;
  }

  PartialDownload& partial_;
  std::string bucket_;
  std::string key_;
  bool resuming_;
  bool startOver_ = false;
  bool writeFailed_ = false;
  std::optional<uint64_t> vouched_;
};

// Piece size of the checksum's reading of a package file.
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
  std::printf("Package %s refused: its checksum is not the object's\n", path.c_str());
  std::fflush(stdout);
  return false;
}

// Step 3 and 4 for one request: how it left the partial and, when Complete,
// the package file in place and checked.
Ending Transfer(const oss_request_options_t* options, const char* bucket, const char* key,
                PartialDownload& partial, const std::string& packagePath, bool resuming) {
  std::vector<std::string> headers;
  if (resuming) {
    headers = {"Range: bytes=" + std::to_string(partial.offset()) + "-",
               "If-Match: " + partial.identity().etag};
  }
  PartialSink sink(partial, bucket, key, resuming);
  aos_status_t status = oss_get_object_to_sink(options, bucket, key, headers, sink);
  const Ending ending = sink.EndingFor(status);
  if (ending != Ending::Complete) return ending;
  if (!partial.Finish()) return Ending::DropPartial;
  if (HoldsVouchedObject(packagePath, sink.vouched())) return Ending::Complete;
  platform::DiscardFile(packagePath);
  return Ending::Damaged;
}

// Steps 3 and 4: true when the package file is complete, flushed and, where
// the store vouched for a checksum, checked against it. A transfer that broke
// off keeps the partial for the next run. Kept bytes that turn out to belong
// to another object, or to make a damaged whole, are dropped and the whole
// object is asked for once more.
bool FetchPackageFile(const oss_request_options_t* options, const char* bucket, const char* key,
                      PartialDownload& partial, const std::string& packagePath, bool resuming) {
  Ending ending = Transfer(options, bucket, key, partial, packagePath, resuming);
  if (resuming && (ending == Ending::StartOver || ending == Ending::Damaged)) {
    partial.Drop();
    ending = Transfer(options, bucket, key, partial, packagePath, false);
  }
  if (ending == Ending::Complete) return true;
  if (ending != Ending::KeepPartial || partial.offset() == 0) partial.Drop();
  return false;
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

enum class SignatureFetch {
  Fetched,      // `bytes` hold a signature's P256_SIGNATURE_SIZE bytes
  Refused,      // the store answered without one (missing, forbidden, not a signature)
  Unavailable,  // no answer, or a store error of the moment (5xx): worth another try
};

constexpr int HTTP_SERVER_ERROR = 500;  // 5xx: the store's own failure, not a verdict

// Step 2: the signature object "<key>.sig" of the same bucket. An object of
// any other length than a signature's is refused here, before the package
// is asked for and hashed.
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
  return status.code > 0 && status.code < HTTP_SERVER_ERROR ? SignatureFetch::Refused
                                                            : SignatureFetch::Unavailable;
}

// Step 5: true when the complete package file verifies as `version`.
bool PackageSignatureHolds(const std::string& packagePath, const VersionTriple& version,
                           const std::vector<uint8_t>& signature,
                           const PackageSigningKey& signingKey) {
  const SignatureCheck check = VerifyPackageSignature(packagePath, version, signature, signingKey);
  if (check == SignatureCheck::Verified) return true;
  std::printf("Package %s refused: %s\n", packagePath.c_str(), DescribeSignatureCheck(check));
  std::fflush(stdout);
  return false;
}

// Shows the failure text; the installed application, its version and `phase`
// are left alone.
void FailDownload() {
  updateState.downloadedBytes.store(0.0f);
  SetMessageText(TextsForLanguage(SettingsLanguage()).downloadFailed);
}

}  // namespace

void DownloadPackage(const PackageSigningKey& signingKey) {
  char key[OBJECT_KEY_SIZE];
  std::memcpy(key, updateState.objectKey, OBJECT_KEY_SIZE);
  key[OBJECT_KEY_SIZE - 1] = '\0';
  const VersionTriple version = updateState.announcedVersion;
  const std::string packagePath = PackageFileName(version);
  const char* bucket = OssBucketForLanguage(SettingsLanguage());

  // Step 1. Names held by something that cannot be dropped end the run
  // before any request.
  PartialDownload partial(packagePath);
  const bool resuming = partial.Resume(bucket, key);
  FinishInterruptedInstall();
  if (!partial.NamesAreFree()) {
    std::printf("Package %s not fetched: its work files' names are taken\n", packagePath.c_str());
    std::fflush(stdout);
    FailDownload();
    return;
  }

  aos_pool_t* pool = aos_pool_create();
  oss_request_options_t* options = pool != nullptr ? oss_request_options_create(pool) : nullptr;
  bool ready = options != nullptr && SetUpOssOptions(options, SettingsLanguage());

  // Step 2, once the kept partial is known: a refusal drops it, a store that
  // did not answer or failed for the moment keeps it for the next run.
  std::vector<uint8_t> signature;
  if (ready && signingKey.ChecksSignatures()) {
    const SignatureFetch fetch = FetchSignature(options, bucket, key, signature);
    if (fetch == SignatureFetch::Refused) partial.Drop();
    ready = fetch == SignatureFetch::Fetched;
  }

  // Steps 3 and 4.
  const bool fetched = ready && FetchPackageFile(options, bucket, key, partial, packagePath, resuming);
  aos_pool_destroy(pool);
  if (!fetched) {
    FailDownload();
    return;
  }
  const uint32_t total = static_cast<uint32_t>(partial.identity().totalLength);
  updateState.packageSize.store(total);

  // Step 5: nothing is installed yet, and a package that does not verify
  // never will be.
  if (signingKey.ChecksSignatures() &&
      !PackageSignatureHolds(packagePath, version, signature, signingKey)) {
    platform::DiscardFile(packagePath);
    partial.Drop();
    FailDownload();
    return;
  }

  // Step 6. Installed or not, the package file is gone, and its identity
  // with it.
  const bool installed = InstallPackageFile(packagePath);
  partial.Drop();
  if (!installed) {
    FailDownload();
    return;
  }
  SetInstalledVersion(version);
  PublishPhase(Finished);
  SetMessageText(TextsForLanguage(SettingsLanguage()).updateCompleted);
  updateState.downloadedBytes.store(static_cast<float>(total));
  updateState.expectedBytes.store(updateState.downloadedBytes.load());
}
