/*
 * The delta header: parsing it from outside bytes and writing it.
 */
#include "package/delta_format.h"

#include <array>
#include <cstring>

namespace {

constexpr size_t MAGIC_AT = 0;
constexpr size_t FORMAT_VERSION_AT = 8;
constexpr size_t FLAGS_AT = 12;
constexpr size_t FROM_VERSION_AT = 16;
constexpr size_t TO_VERSION_AT = 28;
constexpr size_t OLD_SIZE_AT = 40;
constexpr size_t NEW_SIZE_AT = 48;
constexpr size_t OLD_SHA_AT = 56;
constexpr size_t NEW_SHA_AT = 88;
constexpr size_t CRC_AT = 120;
static_assert(CRC_AT + 4 == DELTA_HEADER_SIZE);
static_assert(NEW_SHA_AT + platform::SHA256_DIGEST_SIZE == CRC_AT);

uint32_t Load32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint64_t Load64(const uint8_t* at) { return uint64_t{Load32(at)} | uint64_t{Load32(at + 4)} << 32; }

void Store32(uint8_t* at, uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
}

void Store64(uint8_t* at, uint64_t value) {
  Store32(at, static_cast<uint32_t>(value));
  Store32(at + 4, static_cast<uint32_t>(value >> 32));
}

VersionTriple LoadVersion(const uint8_t* at) {
  return VersionTriple{Load32(at), Load32(at + 4), Load32(at + 8)};
}

void StoreVersion(uint8_t* at, const VersionTriple& version) {
  Store32(at, version.major);
  Store32(at + 4, version.minor);
  Store32(at + 8, version.patch);
}

constexpr std::array<uint32_t, 256> CRC_TABLE = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

}  // namespace

uint32_t DeltaCrc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t k = 0; k < size; ++k) crc = CRC_TABLE[(crc ^ data[k]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

bool ParseDeltaHeader(const uint8_t* data, size_t size, DeltaHeader& header) {
  header = DeltaHeader{};
  if (data == nullptr || size < DELTA_HEADER_SIZE) return false;
  if (std::memcmp(data + MAGIC_AT, DELTA_MAGIC, sizeof DELTA_MAGIC) != 0) return false;
  if (Load32(data + FORMAT_VERSION_AT) != DELTA_FORMAT_VERSION) return false;
  if (Load32(data + FLAGS_AT) != 0) return false;
  if (Load32(data + CRC_AT) != DeltaCrc32(data, CRC_AT)) return false;
  const uint64_t oldSize = Load64(data + OLD_SIZE_AT);
  const uint64_t newSize = Load64(data + NEW_SIZE_AT);
  if (oldSize > DELTA_MAX_FILE_SIZE || newSize > DELTA_MAX_FILE_SIZE) return false;
  header.fromVersion = LoadVersion(data + FROM_VERSION_AT);
  header.toVersion = LoadVersion(data + TO_VERSION_AT);
  header.oldSize = oldSize;
  header.newSize = newSize;
  std::memcpy(header.oldSha256, data + OLD_SHA_AT, sizeof header.oldSha256);
  std::memcpy(header.newSha256, data + NEW_SHA_AT, sizeof header.newSha256);
  return true;
}

void SerializeDeltaHeader(const DeltaHeader& header, uint8_t (&bytes)[DELTA_HEADER_SIZE]) {
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes + MAGIC_AT, DELTA_MAGIC, sizeof DELTA_MAGIC);
  Store32(bytes + FORMAT_VERSION_AT, DELTA_FORMAT_VERSION);
  StoreVersion(bytes + FROM_VERSION_AT, header.fromVersion);
  StoreVersion(bytes + TO_VERSION_AT, header.toVersion);
  Store64(bytes + OLD_SIZE_AT, header.oldSize);
  Store64(bytes + NEW_SIZE_AT, header.newSize);
  std::memcpy(bytes + OLD_SHA_AT, header.oldSha256, sizeof header.oldSha256);
  std::memcpy(bytes + NEW_SHA_AT, header.newSha256, sizeof header.newSha256);
  Store32(bytes + CRC_AT, DeltaCrc32(bytes, CRC_AT));
}
