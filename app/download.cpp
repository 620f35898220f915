/*
 * The package download (see download.h for the outcome it promises).
 *
 * The body is held twice at the peak, by design: once as the client's pieces
 * and once assembled into the block the install step reads. Both live in the
 * download's pool and go back to the system together when it is destroyed.
 */
#include "app/download.h"

#include <cstdint>
#include <cstring>

#include "core/texts.h"
#include "core/update_state.h"
#include "oss/oss_client.h"
#include "oss/oss_options.h"
#include "package/install.h"
#include "settings/settings_block.h"

namespace {

// Releases the pool and shows the failure text; the installed application,
// its version and `phase` are left alone.
void FailDownload(aos_pool_t* pool) {
  aos_pool_destroy(pool);
  updateState.downloadedBytes.store(0.0f);
  SetMessageText(TextsForLanguage(SettingsLanguage()).downloadFailed);
}

// Sum of the piece lengths, or false when it would not fit a package size
// (the client's 1 GiB limit keeps real bodies far below that).
bool TotalLength(const aos_list_t& body, uint32_t& total) {
  uint64_t sum = 0;
  for (const aos_buf_t* piece = body.first; piece != nullptr; piece = piece->next) {
    sum += piece->length;
    if (sum >= UINT32_MAX) return false;  // room for the terminating zero
  }
  total = static_cast<uint32_t>(sum);
  return true;
}

// Copies the pieces into `block` in order, publishing the bytes copied so far
// after each piece.
void AssemblePieces(const aos_list_t& body, uint8_t* block) {
  uint32_t copied = 0;
  for (const aos_buf_t* piece = body.first; piece != nullptr; piece = piece->next) {
    std::memcpy(block + copied, piece->data, piece->length);
    copied += static_cast<uint32_t>(piece->length);
    updateState.downloadedBytes.store(static_cast<float>(copied));
  }
}

}  // namespace

void DownloadPackage() {
  aos_pool_t* pool = aos_pool_create();
  oss_request_options_t* options =
      pool != nullptr ? oss_request_options_create(pool) : nullptr;
  if (options == nullptr || !SetUpOssOptions(options, SettingsLanguage())) {
    FailDownload(pool);
    return;
  }
  char key[OBJECT_KEY_SIZE];
  std::memcpy(key, updateState.objectKey, OBJECT_KEY_SIZE);
  key[OBJECT_KEY_SIZE - 1] = '\0';

  aos_list_t body;
  aos_status_t status = oss_get_object_to_buffer(
      options, OssBucketForLanguage(SettingsLanguage()), key, &body);
  uint32_t total = 0;
  // An empty body cannot be a package: refusing it here keeps the installed
  // application instead of reporting an update that installed nothing.
  if (!aos_status_is_ok(status) || !TotalLength(body, total) || total == 0) {
    FailDownload(pool);
    return;
  }
  auto* block = static_cast<uint8_t*>(aos_palloc(pool, size_t{total} + 1));
  if (block == nullptr) {
    FailDownload(pool);
    return;
  }
  block[total] = 0;  // a terminating zero after the package bytes
  AssemblePieces(body, block);
  updateState.packageSize.store(total);

  const VersionTriple version = updateState.announcedVersion;
  if (!InstallPackage(block, total, version)) {
    FailDownload(pool);
    return;
  }
  SetInstalledVersion(version);
  PublishPhase(Finished);
  aos_pool_destroy(pool);
  SetMessageText(TextsForLanguage(SettingsLanguage()).updateCompleted);
  updateState.expectedBytes.store(updateState.downloadedBytes.load());
}
