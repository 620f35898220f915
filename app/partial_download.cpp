/*
 * The kept package download (see partial_download.h for its invariants and
 * the identity format).
 *
 * What a kill leaves at each step, and what the next run's Resume does:
 *   Start: identity dropped, partial dropped    identity or partial alone: dropped
 *          identity written (atomically)        identity alone: dropped
 *          empty partial created                empty partial: dropped (nothing to save)
 *   Append, again and again                     N bytes: resumed from N
 *   Finish: flushed, renamed to the package     complete partial: its last byte
 *          file                                 confirmed by the store, then used
 *   (the install of the package file)           package file and identity: taken
 *                                               back as a complete partial
 *   (identity dropped after the install)        identity alone: dropped
 */
#include "app/partial_download.h"

#include <vector>

#include "oss/object_checksum.h"
#include "package/signed_delta.h"

namespace {

constexpr char PARTIAL_SUFFIX[] = ".part";
constexpr char IDENTITY_SUFFIX[] = ".part.id";
constexpr char FORMAT_LINE[] = "quorvel-partial 1";
constexpr std::string_view CHECKSUM_LABEL = "checksum ";
constexpr size_t BUCKET_MIN = 3;           // the store's bucket names: 3..63 characters
constexpr size_t BUCKET_MAX = 63;
constexpr size_t TOTAL_DIGITS_MAX = 18;    // below 2^63, whatever the digits
// Every so many bytes appended, the partial's writeback is started, so that
// the flush before the rename finds little left to write (about a tenth of
// a whole update's time otherwise, for a 100 MB package).
constexpr uint64_t WRITEBACK_STEP = uint64_t{8} << 20;

bool IsVisible(char c) { return c > ' ' && c < 0x7f; }

bool AllVisible(std::string_view text) {
  for (char c : text) {
    if (!IsVisible(c)) return false;
  }
  return true;
}

bool IsBucket(std::string_view text) {
  if (text.size() < BUCKET_MIN || text.size() > BUCKET_MAX) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool ParseTotal(std::string_view text, uint64_t& total) {
  if (text.empty() || text.size() > TOTAL_DIGITS_MAX || text[0] == '0') return false;
  total = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    total = total * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Takes the next line of `rest` when it is `label` followed by a space (or,
// for an empty label, the line as a whole); false when it is not.
bool TakeLine(std::string_view& rest, std::string_view label, std::string_view& value) {
  size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  if (label.empty()) {
    value = line;
    return true;
  }
  if (line.size() <= label.size() || line.substr(0, label.size()) != label ||
      line[label.size()] != ' ') {
    return false;
  }
  value = line.substr(label.size() + 1);
  return true;
}

// Takes the optional checksum line; false when there is one and its number
// is not a checksum. "checksum 0012" is refused as well: it would not format
// back to itself.
bool TakeChecksum(std::string_view& rest, std::optional<uint64_t>& checksum) {
  if (rest.substr(0, CHECKSUM_LABEL.size()) != CHECKSUM_LABEL) return true;
  std::string_view digits;
  if (!TakeLine(rest, "checksum", digits)) return false;
  checksum = oss::ParseObjectChecksum(digits);
  return checksum.has_value() && (digits.size() == 1 || digits[0] != '0');
}

// Takes "M.m.p" (three decimal numbers) off the front of `name`.
bool TakeVersion(std::string_view& name) {
  for (int number = 0; number < 3; ++number) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0) return false;
    name.remove_prefix(digits);
    if (number < 2) {
      if (name.empty() || name[0] != '.') return false;
      name.remove_prefix(1);
    }
  }
  return true;
}

// "M.m.p.BIN" followed by `suffix`, three decimal numbers: the names that
// package files (no suffix), partials and identities of some version take;
// with `delta`, "M.m.p.BIN.from-M.m.p" followed by `suffix`: a delta's.
bool IsKeptNameOfSomeVersion(std::string_view name, std::string_view suffix, bool delta = false) {
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  name.remove_suffix(suffix.size());
  constexpr std::string_view PACKAGE_EXTENSION = ".BIN";
  constexpr std::string_view DELTA_INFIX = DELTA_KEY_INFIX;
  if (!TakeVersion(name)) return false;
  if (!delta) return name == PACKAGE_EXTENSION;
  if (!name.starts_with(PACKAGE_EXTENSION)) return false;
  name.remove_prefix(PACKAGE_EXTENSION.size());
  if (!name.starts_with(DELTA_INFIX)) return false;
  name.remove_prefix(DELTA_INFIX.size());
  return TakeVersion(name) && name.empty();
}

// The suffixes of the work files of a kept download, beside its file.
bool IsKeptName(std::string_view name, std::string_view stagingSuffix, bool delta) {
  return IsKeptNameOfSomeVersion(name, "", delta) ||
         IsKeptNameOfSomeVersion(name, PARTIAL_SUFFIX, delta) ||
         IsKeptNameOfSomeVersion(name, IDENTITY_SUFFIX, delta) ||
         IsKeptNameOfSomeVersion(name, stagingSuffix, delta) ||
         (delta && IsKeptNameOfSomeVersion(name, DELTA_FAILED_SUFFIX, true));
}

}  // namespace

bool IsKeepableEtag(std::string_view etag) {
  return etag.size() <= PARTIAL_ETAG_LIMIT && AllVisible(etag);
}

std::string FormatPartialIdentity(const PartialIdentity& identity) {
  std::string checksumLine;
  if (identity.checksum) checksumLine = std::string(CHECKSUM_LABEL) + std::to_string(*identity.checksum) + "\n";
  return std::string(FORMAT_LINE) + "\nbucket " + identity.bucket + "\nkey " + identity.key +
         "\netag " + identity.etag + "\n" + checksumLine + "total " +
         std::to_string(identity.totalLength) + "\nend\n";
}

bool ParsePartialIdentity(const uint8_t* data, size_t size, PartialIdentity& identity) {
  identity = PartialIdentity{};
  if (size > PARTIAL_IDENTITY_LIMIT) return false;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view format, bucket, key, etag, total, end;
  PartialIdentity read;
  // The etag line may be "etag " with nothing after it, which TakeLine's
  // label form refuses: it is taken whole and its label checked here.
  bool parsed = TakeLine(rest, "", format) && format == FORMAT_LINE &&
                TakeLine(rest, "bucket", bucket) && IsBucket(bucket) &&
                TakeLine(rest, "key", key) && !key.empty() && key.size() <= PARTIAL_KEY_LIMIT &&
                AllVisible(key) &&
                TakeLine(rest, "", etag) && etag.substr(0, 5) == "etag " &&
                IsKeepableEtag(etag.substr(5)) && TakeChecksum(rest, read.checksum) &&
                TakeLine(rest, "total", total) &&
                ParseTotal(total, read.totalLength) && TakeLine(rest, "", end) && end == "end" &&
                rest.empty();
  if (!parsed) return false;
  read.bucket = bucket;
  read.key = key;
  read.etag = etag.substr(5);
  identity = std::move(read);
  return true;
}

std::string PartialPathFor(const std::string& packagePath) { return packagePath + PARTIAL_SUFFIX; }

std::string PartialIdentityPathFor(const std::string& packagePath) {
  return packagePath + IDENTITY_SUFFIX;
}

bool PartialDownload::ReadIdentity(PartialIdentity& identity) const {
  std::vector<uint8_t> bytes;
  return platform::ReadWholeFile(PartialIdentityPathFor(packagePath_), bytes,
                                 PARTIAL_IDENTITY_LIMIT) &&
         ParsePartialIdentity(bytes.data(), bytes.size(), identity);
}

// Opens the partial of identity_ (never through a link) and positions it;
// false when it cannot be used.
bool PartialDownload::Reopen() {
  if (!file_.Open(PartialPathFor(packagePath_), platform::File::Mode::ReopenKept)) return false;
  int64_t length = file_.Size();
  if (length <= 0 || static_cast<uint64_t>(length) > identity_.totalLength) return false;
  offset_ = static_cast<uint64_t>(length);
  // A complete partial is used only once the store has sent its last byte
  // again under the same ETag: that is what says the object is still the one
  // these bytes came from.
  if (offset_ == identity_.totalLength) --offset_;
  return file_.Seek(offset_);
}

bool PartialDownload::Resume(const std::string& bucket, const std::string& key) {
  PartialIdentity kept;
  bool ours = ReadIdentity(kept) && kept.bucket == bucket && kept.key == key && !kept.etag.empty();
  const std::string partialPath = PartialPathFor(packagePath_);
  if (ours && !platform::FileExists(partialPath) && platform::FileExists(packagePath_)) {
    // Cut short after Finish: the package file is the complete partial.
    platform::RenameFile(packagePath_, partialPath);
  }
  identity_ = kept;
  if (ours && Reopen()) return true;
  Drop();
  return false;
}

bool PartialDownload::Start(const PartialIdentity& identity) {
  Drop();
  identity_ = identity;
  const std::string text = FormatPartialIdentity(identity);
  // The identity is written only where no partial stands (invariant 2).
  if (platform::FileExists(PartialPathFor(packagePath_)) || !IsKeepableEtag(identity.etag) ||
      identity.totalLength == 0 ||
      !platform::ReplaceFileAtomically(PartialIdentityPathFor(packagePath_), text.data(),
                                       text.size()) ||
      !file_.Open(PartialPathFor(packagePath_), platform::File::Mode::CreateWrite)) {
    Drop();
    return false;
  }
  offset_ = 0;
  return true;
}

bool PartialDownload::Append(const uint8_t* data, size_t size) {
  if (!file_.IsOpen() || size > identity_.totalLength - offset_) return false;
  if (!file_.WriteAll(data, size)) return false;
  if ((offset_ + size) / WRITEBACK_STEP != offset_ / WRITEBACK_STEP) file_.StartSync();
  offset_ += size;
  return true;
}

bool PartialDownload::Finish() {
  if (!complete()) return false;
  bool flushed = file_.Sync();
  flushed = file_.Close() && flushed;
  return flushed && platform::RenameFile(PartialPathFor(packagePath_), packagePath_);
}

void PartialDownload::Drop() {
  file_.Close();
  const std::string identityPath = PartialIdentityPathFor(packagePath_);
  platform::DiscardFile(identityPath);
  platform::DiscardFile(platform::StagingPathFor(identityPath));
  platform::DiscardFile(PartialPathFor(packagePath_));
  offset_ = 0;
}

bool PartialDownload::NamesAreFree() const {
  const std::string identityPath = PartialIdentityPathFor(packagePath_);
  if (platform::FileExists(packagePath_) || platform::FileExists(platform::StagingPathFor(identityPath))) {
    return false;
  }
  return file_.IsOpen() ||
         (!platform::FileExists(PartialPathFor(packagePath_)) && !platform::FileExists(identityPath));
}

void DiscardKeptDownloadsExcept(const std::string& packagePath) {
  const std::string keptPartial = PartialPathFor(packagePath);
  const std::string keptIdentity = PartialIdentityPathFor(packagePath);
  const std::string keptStaging = platform::StagingPathFor(keptIdentity);
  const std::string keptDeltas = packagePath.empty() ? "" : packagePath + DELTA_KEY_INFIX;
  const std::string stagingSuffix = platform::StagingPathFor(IDENTITY_SUFFIX);
  for (const std::string& name : platform::FolderEntries(".")) {
    const std::string path = "./" + name;
    const bool package = IsKeptName(name, stagingSuffix, false);
    const bool delta = IsKeptName(name, stagingSuffix, true);
    const bool wanted = package ? path == packagePath || path == keptPartial ||
                                      path == keptIdentity || path == keptStaging
                                : !keptDeltas.empty() && path.starts_with(keptDeltas);
    if ((package || delta) && !wanted) platform::DiscardFile(path);
  }
}
