/*
 * The package download (see download.h for the outcome it promises).
 *
 * The order of a download, and what stops it:
 *   1. the kept partial of this package is taken up (or dropped), then what
 *      an interrupted install left is cleaned (that cleanup removes package
 *      files, so a package file cut short before its install is taken back
 *      first); a work name that something undroppable holds ends the run;
 *   1a. when the store holds a delta from the installed version that fits
 *      the Quorvel.exe on disk, it is used instead (app/delta_download.h),
 *      and the run ends there; any failure of it comes back here silently;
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

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/delta_download.h"
#include "app/object_fetch.h"
#include "app/partial_download.h"
#include "core/texts.h"
#include "core/update_state.h"
#include "oss/oss_client.h"
#include "oss/oss_options.h"
#include "package/install.h"
#include "platform/files.h"
#include "settings/settings_block.h"

namespace {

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

// An install is in place: it is recorded, the window completes the bar over
// `downloaded` bytes, and nothing kept for any version is of use any more.
void CompleteUpdate(const VersionTriple& version, uint64_t downloaded) {
  DiscardKeptDownloadsExcept("");
  SetInstalledVersion(version);
  PublishPhase(Finished);
  SetMessageText(TextsForLanguage(SettingsLanguage()).updateCompleted);
  updateState.downloadedBytes.store(static_cast<float>(downloaded));
  updateState.expectedBytes.store(updateState.downloadedBytes.load());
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

  // Step 1a.
  uint64_t deltaBytes = 0;
  if (ready && InstallByDelta({options, bucket, key, InstalledVersion(), version, &signingKey},
                              deltaBytes)) {
    aos_pool_destroy(pool);
    partial.Drop();
    updateState.packageSize.store(static_cast<uint32_t>(deltaBytes));
    CompleteUpdate(version, deltaBytes);
    return;
  }

  // Step 2, once the kept partial is known: a refusal drops it, a store that
  // did not answer or failed for the moment keeps it for the next run.
  std::vector<uint8_t> signature;
  if (ready && signingKey.ChecksSignatures()) {
    const SignatureFetch fetch = FetchSignature(options, bucket, key, signature);
    if (fetch == SignatureFetch::Refused || fetch == SignatureFetch::Denied) partial.Drop();
    ready = fetch == SignatureFetch::Fetched;
  }

  // Steps 3 and 4.
  const bool fetched = ready && FetchObjectFile(options, bucket, key, partial, packagePath,
                                                resuming) == ObjectFetch::Fetched;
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
  CompleteUpdate(version, total);
}
