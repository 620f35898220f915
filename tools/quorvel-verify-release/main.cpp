/*
 * quorvel-verify-release: says whether a release in the object store is
 * servable, by fetching it as an updater of this build would.
 *
 *   quorvel-verify-release OUT VERSION
 *
 * For every object scripts/release put in OUT for VERSION (released_objects.h)
 * it makes the updater's own signed GetObject, with this build's read-only
 * store settings (endpoint of the bucket's language, access key, CA bundle),
 * and compares the answer byte for byte with OUT's file, and with the
 * checksum the store vouches for. Then every object that is not a signature
 * must have its ".sig" beside it, verifying under this build's key or keys
 * (the current and the next), over the statement an updater checks.
 *
 * One line per object, then the verdict. Exit status: 0 servable; 1 not
 * (an object missing, different, unreadable or wrongly signed, or the store
 * unreachable); 2 a wrong command line or no release of VERSION in OUT.
 * Build it in the release build (build-release/bin/): the dev build's
 * settings point at the local test store.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/texts.h"
#include "oss/object_checksum.h"
#include "oss/oss_client.h"
#include "oss/oss_options.h"
#include "package/build_signing_key.h"
#include "package/delta_format.h"
#include "package/package_signature.h"
#include "package/signed_delta.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "released_objects.h"

namespace {

constexpr int EXIT_SERVABLE = 0;
constexpr int EXIT_NOT_SERVABLE = 1;
constexpr int EXIT_USAGE = 2;
// Bytes of each object kept for the signature check: a signature is 64, so a
// longer one is still seen to be too long.
constexpr size_t KEPT_HEAD_BYTES = 4096;
// The language of an updater that reads the other bucket: any but 2052.
constexpr uint32_t LANGUAGE_OTHER = 9;

// Compares an object's body with OUT's file as it arrives, hashing it; keeps
// its first bytes.
class ComparingSink : public oss_object_sink_t {
public:
  explicit ComparingSink(const std::string& localPath) { opened_ = local_.Open(localPath, platform::File::Mode::Read); }

  bool OnObject(const oss_object_info_t& info) override {
    info_ = info;
    return opened_;
  }
  bool OnBody(const uint8_t* data, size_t size) override {
    buffer_.resize(size);
    if (local_.Read(buffer_.data(), size) != static_cast<int64_t>(size) ||
        std::memcmp(buffer_.data(), data, size) != 0) {
      differs_ = true;
      return false;
    }
    hash_.Update(data, size);
    checksum_.Update(data, size);
    received_ += size;
    size_t keep = std::min(size, KEPT_HEAD_BYTES - std::min(head_.size(), KEPT_HEAD_BYTES));
    head_.insert(head_.end(), data, data + keep);
    return true;
  }
  // True when OUT's file had no byte more than the body.
  bool LocalFileEnded() {
    uint8_t extra = 0;
    return local_.Read(&extra, 1) == 0;
  }

  bool opened_ = false;
  bool differs_ = false;
  uint64_t received_ = 0;
  oss_object_info_t info_;
  std::vector<uint8_t> head_;
  platform::Sha256 hash_;
  oss::ObjectChecksum checksum_;

private:
  platform::File local_;
  std::vector<uint8_t> buffer_;
};

// What was fetched of one object that matched OUT.
struct Fetched {
  uint8_t digest[platform::SHA256_DIGEST_SIZE] = {};
  std::vector<uint8_t> head;
};

void Report(bool ok, const ReleasedObject& object, const std::string& text) {
  std::printf("%s %s/%s: %s\n", ok ? "ok" : "FAILED", object.bucket.c_str(), object.key.c_str(),
              text.c_str());
}

// Fetches `object` as an updater of its bucket's language does and compares
// it with OUT's file; fills `fetched` when they are the same.
bool FetchAndCompare(const ReleasedObject& object, Fetched& fetched) {
  uint32_t language = object.bucket == OSS_BUCKET_CHINESE ? LANGUAGE_CHINESE : LANGUAGE_OTHER;
  aos_pool_t* pool = aos_pool_create();
  oss_request_options_t* options = pool != nullptr ? oss_request_options_create(pool) : nullptr;
  if (options == nullptr || !SetUpOssOptions(options, language)) {
    aos_pool_destroy(pool);
    Report(false, object, "out of memory");
    return false;
  }
  ComparingSink sink(object.localPath);
  aos_status_t status = oss_get_object_to_sink(options, object.bucket.c_str(), object.key.c_str(), {}, sink);
  std::string why;
  if (!sink.opened_) {
    why = "cannot read " + object.localPath;
  } else if (sink.differs_) {
    why = "the store holds other bytes than " + object.localPath;
  } else if (!aos_status_is_ok(status)) {
    why = "the store answered " + std::to_string(status.code) +
          (*status.errorCode != '\0' ? std::string(" ") + status.errorCode : std::string());
  } else if (!sink.LocalFileEnded()) {
    why = "the store holds " + std::to_string(sink.received_) + " bytes, fewer than " + object.localPath;
  } else if (sink.info_.checksum.has_value() && *sink.info_.checksum != sink.checksum_.Value()) {
    why = "the store's checksum of it is not its bytes'";
  } else if (!sink.hash_.Finish(fetched.digest)) {
    why = "cannot hash it";
  }
  aos_pool_destroy(pool);
  if (!why.empty()) {
    Report(false, object, why);
    return false;
  }
  fetched.head = std::move(sink.head_);
  Report(true, object, "the store holds it as OUT does (" + std::to_string(sink.received_) + " bytes)");
  return true;
}

// The statement a delta's signature covers: the versions and executables'
// hashes of its header, and its own hash. False, with `why`, for an object
// whose header is not a delta's, or names other versions than its object
// name and the release do (a delta published under the wrong name never
// applies: updaters check its header against their install).
bool DeltaStatementFor(const std::string& fromText, const Fetched& fetched,
                       const VersionTriple& version, std::string& statement, std::string& why) {
  DeltaHeader header;
  if (!ParseDeltaHeader(fetched.head.data(), fetched.head.size(), header)) {
    why = "its name is a delta's, but it does not begin with a delta's header";
    return false;
  }
  if (VersionText(header.fromVersion) != fromText || VersionText(header.toVersion) != VersionText(version)) {
    why = "its header makes " + VersionText(header.toVersion) + " from " + VersionText(header.fromVersion) +
          ", not what its name says";
    return false;
  }
  DeltaDigests digests;
  std::memcpy(digests.oldExecutable, header.oldSha256, sizeof digests.oldExecutable);
  std::memcpy(digests.newExecutable, header.newSha256, sizeof digests.newExecutable);
  std::memcpy(digests.delta, fetched.digest, sizeof digests.delta);
  statement = DeltaStatement(header.fromVersion, header.toVersion, digests);
  return true;
}

// The statement the signature of an object released beside the package
// covers, by what follows the package key in its name; false, with `why`,
// for an object this tool cannot vouch for.
bool StatementFor(const ReleasedObject& object, const VersionTriple& version, const Fetched& fetched,
                  std::string& statement, std::string& why) {
  if (object.suffix.empty()) {
    statement = PackageStatement(version, fetched.digest);
    return true;
  }
  if (object.suffix.rfind(DELTA_KEY_INFIX, 0) == 0) {
    return DeltaStatementFor(object.suffix.substr(std::strlen(DELTA_KEY_INFIX)), fetched, version,
                             statement, why);
  }
  why = "signed, but not a kind of object this tool knows the statement of";
  return false;
}

// Checks each signed object's signature; the objects all matched OUT.
bool SignaturesHold(const std::vector<ReleasedObject>& objects, const std::map<std::string, Fetched>& fetched,
                    const VersionTriple& version) {
  const PackageSigningKey& keys = BuildPackageSigningKey();
  bool all = true;
  for (const ReleasedObject& object : objects) {
    if (object.IsSignature()) continue;
    const std::string id = object.bucket + "/" + object.key;
    auto signature = fetched.find(id + SIGNATURE_OBJECT_SUFFIX);
    if (!keys.ChecksSignatures()) {
      Report(true, object, "not checked: this build has no package key");
      continue;
    }
    std::string statement;
    std::string why;
    SignatureCheck check = SignatureCheck::NoSignature;
    if (signature == fetched.end()) {
      Report(false, object, "no signature beside it in OUT: updaters of this build refuse it");
    } else if (!StatementFor(object, version, fetched.at(id), statement, why)) {
      Report(false, object, why);
    } else if ((check = VerifyStatementSignature(statement, signature->second.head, keys)) !=
               SignatureCheck::Verified) {
      Report(false, object, std::string("signature: ") + DescribeSignatureCheck(check));
    } else {
      Report(true, object, "the signature verifies under this build's key" +
                               std::string(keys.publicKeysDer.size() > 1 ? "s" : ""));
      continue;
    }
    all = false;
  }
  return all;
}

bool ParseVersion(const std::string& text, VersionTriple& version) {
  unsigned long numbers[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at || end - at > 10 || (end - at > 1 && text[at] == '0')) return false;
    numbers[i] = std::stoul(text.substr(at, end - at));
    if (numbers[i] > UINT32_MAX || (i < 2 ? end >= text.size() || text[end] != '.' : end != text.size())) {
      return false;
    }
    at = end + 1;
  }
  version = {static_cast<uint32_t>(numbers[0]), static_cast<uint32_t>(numbers[1]),
             static_cast<uint32_t>(numbers[2])};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  VersionTriple version;
  if (argc != 3 || !ParseVersion(argv[2], version)) {
    std::fputs("usage: quorvel-verify-release OUT VERSION   (VERSION like 1.2.4)\n", stderr);
    return EXIT_USAGE;
  }
  std::vector<ReleasedObject> objects;
  std::string error;
  if (!ListReleasedObjects(argv[1], version, objects, error)) {
    std::fprintf(stderr, "quorvel-verify-release: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  if (aos_http_io_initialize() != 0) {
    std::fputs("quorvel-verify-release: the object-store client cannot start\n", stderr);
    return EXIT_NOT_SERVABLE;
  }
  std::map<std::string, Fetched> fetched;
  bool same = true;
  for (const ReleasedObject& object : objects) {
    Fetched one;
    if (FetchAndCompare(object, one)) {
      fetched.emplace(object.bucket + "/" + object.key, std::move(one));
    } else {
      same = false;
    }
  }
  aos_http_io_deinitialize();
  bool signed_ = same && SignaturesHold(objects, fetched, version);
  if (same && signed_) {
    std::printf("servable: %zu objects of %s as OUT holds them, signatures verified\n", objects.size(), argv[2]);
    return EXIT_SERVABLE;
  }
  std::printf("NOT servable: %s\n",
              same ? "a signature does not hold" : "the store does not hold the release as OUT does");
  return EXIT_NOT_SERVABLE;
}
