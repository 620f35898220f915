/*
 * The delta update (see delta_download.h for its order and outcomes).
 *
 * Every step ends in one of four ways: the delta is installed; it is
 * unavailable for now (the store did not answer: what came stays kept, and
 * the next run tries again, resuming); the store denied it (a 4xx for it or
 * its signature: no such object, or wrong credentials or a clock the store
 * refuses, which are no fault of the delta: nothing was fetched, nothing is
 * kept, and the next run asks once more, one small request); or it failed
 * (it can never work for this install: it is dropped and marked). All but
 * the first end with the whole package, in the same run.
 *
 * What a kill leaves, and what the next run does with it:
 *   while the delta comes           its partial: resumed
 *   once complete, until applied    the delta file with its identity: taken
 *                                   back as a complete partial (its last byte
 *                                   confirmed), then applied
 *   during the apply                the staging file as well: removed at the
 *                                   start, the delta applied again
 *   after the commit                what an interrupted install leaves of a
 *                                   package (package/install.h)
 */
#include "app/delta_download.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/object_fetch.h"
#include "app/partial_download.h"
#include "core/update_state.h"
#include "package/delta_apply.h"
#include "package/delta_format.h"
#include "package/install.h"
#include "package/signed_delta.h"
#include "platform/files.h"
#include "platform/processes.h"

namespace {

enum class Attempt {
  Installed,
  Unavailable,  // worth another run: kept
  Denied,       // the store has no such delta (or signature of it), or gives
                // no access to it: nothing kept
  Failed,       // never for this install: dropped and marked
};

bool SameVersion(const VersionTriple& a, const VersionTriple& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

// The installed Quorvel.exe as a delta's header must name it: its size and
// SHA-256, read once, when a header first asks.
class InstalledBase {
public:
  bool Matches(uint64_t size, const uint8_t (&sha256)[platform::SHA256_DIGEST_SIZE]) {
    if (!read_) Read();
    return readable_ && size_ == size && std::memcmp(sha256_, sha256, sizeof sha256_) == 0;
  }

private:
  void Read() {
    read_ = true;
    platform::File file;
    if (!file.Open(APPLICATION_PATH, platform::File::Mode::Read) || file.Size() < 0) return;
    size_ = static_cast<uint64_t>(file.Size());
    file.Close();
    readable_ = HashPackageFile(APPLICATION_PATH, sha256_);
  }

  bool read_ = false;
  bool readable_ = false;
  uint64_t size_ = 0;
  uint8_t sha256_[platform::SHA256_DIGEST_SIZE] = {};
};

class DeltaAttempt {
public:
  explicit DeltaAttempt(const DeltaRun& run)
      : run_(run),
        deltaPath_(DeltaFileName(run.announced, run.installed)),
        deltaKey_(DeltaObjectKey(run.packageKey, run.installed)),
        partial_(deltaPath_) {}

  Attempt Run(uint64_t& deltaBytes) {
    const bool resuming = TakeUpKeptBytes();
    if (!partial_.NamesAreFree()) return Fail("its work files' names are taken");
    if (failed_) return Attempt::Failed;
    std::vector<uint8_t> signature;
    if (run_.signingKey->ChecksSignatures()) {
      const SignatureFetch fetch = FetchSignature(run_.options, run_.bucket, deltaKey_.c_str(), signature);
      if (fetch == SignatureFetch::Unavailable) return Unavailable("its signature did not come");
      if (fetch == SignatureFetch::Denied) return Denied("the store gives no signature of it");
      if (fetch == SignatureFetch::Refused) return Fail("no signature object of a signature's form");
    }
    const ObjectFetch fetch = FetchDelta(resuming);
    if (fetch == ObjectFetch::Unavailable) return Unavailable("the store did not answer for it");
    if (fetch == ObjectFetch::Denied) return Denied("the store gives none");
    if (fetch == ObjectFetch::Refused) return Fail("refused, or not one for this install");
    DeltaHeader header;
    if (!ReadHeader(deltaPath_, header) || !FitsThisInstall(header)) {
      return Fail("not a delta for this install");
    }
    deltaBytes = partial_.identity().totalLength;
    if (run_.signingKey->ChecksSignatures() && !SignatureHolds(header, signature)) {
      return Attempt::Failed;
    }
    return ApplyAndCommit();
  }

  // Drops whatever is kept of the delta.
  void Abandon() {
    partial_.Drop();
    platform::DiscardFile(deltaPath_);
  }

  // Why the delta was not used, for the line on standard output.
  const char* reason() const { return reason_; }

private:
  // A kept partial whose header is in must be of this install; one too
  // short to tell is dropped (it costs less than a header to fetch again).
  bool TakeUpKeptBytes() {
    if (!partial_.Resume(run_.bucket, deltaKey_)) {
      platform::DiscardFile(deltaPath_);  // a delta file without its identity
      return false;
    }
    if (partial_.offset() < DELTA_HEADER_SIZE) {
      partial_.Drop();
      return false;
    }
    DeltaHeader header;
    if (!ReadHeader(PartialPathFor(deltaPath_), header) || !FitsThisInstall(header)) {
      Fail("its kept bytes are not a delta for this install");
      return false;
    }
    PublishTotal(partial_.identity().totalLength);
    return true;
  }

  // Step 3: a header that is not this install's ends the transfer as soon
  // as it is in.
  ObjectFetch FetchDelta(bool resuming) {
    LeadingBytesCheck check;
    check.size = DELTA_HEADER_SIZE;
    check.accepts = [this](const uint8_t* bytes) {
      DeltaHeader header;
      return ParseDeltaHeader(bytes, DELTA_HEADER_SIZE, header) && FitsThisInstall(header);
    };
    check.onTotal = PublishTotal;
    return FetchObjectFile(run_.options, run_.bucket, deltaKey_.c_str(), partial_, deltaPath_,
                           resuming, check);
  }

  // The header names this install's version and Quorvel.exe, and the
  // announced version.
  bool FitsThisInstall(const DeltaHeader& header) {
    return SameVersion(header.fromVersion, run_.installed) &&
           SameVersion(header.toVersion, run_.announced) &&
           base_.Matches(header.oldSize, header.oldSha256);
  }

  bool SignatureHolds(const DeltaHeader& header, const std::vector<uint8_t>& signature) {
    const SignatureCheck check =
        VerifyDeltaSignature(deltaPath_, header.fromVersion, header.toVersion, header.oldSha256,
                             header.newSha256, signature, *run_.signingKey);
    if (check == SignatureCheck::Verified) return true;
    Fail(DescribeSignatureCheck(check));
    return false;
  }

  Attempt ApplyAndCommit() {
    const DeltaApplyResult result = ApplyDelta(APPLICATION_PATH, deltaPath_, APPLICATION_STAGING_PATH);
    if (result != DeltaApplyResult::Applied) return Fail(DescribeDeltaApplyResult(result));
    if (!CommitStagedApplication()) {
      // A close cut the run short: the applied delta is kept for the next.
      if (platform::CloseRequested()) return Unavailable("the updater is closing");
      return Fail("the new executable could not be put in place");
    }
    platform::DiscardFile(deltaPath_);
    partial_.Drop();
    return Attempt::Installed;
  }

  static bool ReadHeader(const std::string& path, DeltaHeader& header) {
    platform::File file;
    uint8_t bytes[DELTA_HEADER_SIZE];
    return file.Open(path, platform::File::Mode::Read) && file.ReadExactly(bytes, sizeof bytes) &&
           ParseDeltaHeader(bytes, sizeof bytes, header);
  }

  // While the delta comes, the window's byte counts are the delta's.
  static void PublishTotal(uint64_t total) {
    updateState.expectedBytes.store(static_cast<float>(total));
  }

  Attempt Fail(const char* reason) {
    reason_ = reason;
    failed_ = true;
    return Attempt::Failed;
  }

  Attempt Unavailable(const char* reason) {
    reason_ = reason;
    return Attempt::Unavailable;
  }

  Attempt Denied(const char* reason) {
    reason_ = reason;
    return Attempt::Denied;
  }

  const DeltaRun& run_;
  std::string deltaPath_;
  std::string deltaKey_;
  PartialDownload partial_;
  InstalledBase base_;
  bool failed_ = false;
  const char* reason_ = "";
};

// Leaves the marker, so that this delta is not tried again. An empty file:
// even a full disk has room for it. When it cannot be written, the next run
// tries the delta once more, and fails the same way.
void MarkFailed(const std::string& deltaPath) {
  platform::File marker;
  marker.Open(deltaPath + DELTA_FAILED_SUFFIX, platform::File::Mode::CreateWrite);
  marker.Close();
}

}  // namespace

std::string DeltaFileName(const VersionTriple& announced, const VersionTriple& installed) {
  return PackageFileName(announced) + DELTA_KEY_INFIX + VersionText(installed);
}

bool InstallByDelta(const DeltaRun& run, uint64_t& deltaBytes) {
  const VersionTriple none{};
  const std::string deltaPath = DeltaFileName(run.announced, run.installed);
  if (SameVersion(run.installed, none) || !platform::FileExists(APPLICATION_PATH) ||
      platform::FileExists(deltaPath + DELTA_FAILED_SUFFIX)) {
    return false;
  }
  const float packageBytes = updateState.expectedBytes.load();
  DeltaAttempt attempt(run);
  const Attempt outcome = attempt.Run(deltaBytes);
  if (outcome == Attempt::Installed) return true;
  if (outcome == Attempt::Failed) {
    attempt.Abandon();
    MarkFailed(deltaPath);
  }
  std::printf("Delta %s not used (%s): fetching the whole package\n", deltaPath.c_str(),
              attempt.reason());
  std::fflush(stdout);
  updateState.downloadedBytes.store(0.0f);
  updateState.expectedBytes.store(packageBytes);
  return false;
}
