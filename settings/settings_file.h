/*
 * config.cfg: the SettingsBlock stored encrypted.
 *
 * Stored form of a plaintext of P bytes (N = P / 256 chunks, R = P % 256 tail
 * bytes): each 256-byte chunk through EncryptBuffer (272 bytes each), then the
 * tail through EncryptBuffer (T = 16 × (R / 16 + 1) bytes) when R > 0, then a
 * 24-byte trailer of six little-endian words:
 *
 *   N ^ m1, 256 ^ m2, Q ^ m3, R ^ m4, T ^ m5, seed
 *
 * Q is 272 (0 when N = 0), T equals Q when R = 0, and m1..m5 are the first
 * five MinStdNext outputs after the seed. The key is the build's eight-digit
 * prefix followed by the low bytes of the first eight outputs after the seed,
 * so the seed in clear and the prefix are all a reader needs. An empty file is
 * the stored form of an empty plaintext.
 *
 * The file on disk is only ever replaced whole (temporary file, then rename),
 * so a crash leaves the old or the new stored form. Every write draws a new
 * seed. A file that does not describe itself exactly this way is never used:
 * LoadSettings keeps it as config.cfg.bad and starts from a new default block.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

inline constexpr char SETTINGS_FILE_PATH[] = "./config.cfg";
// Appended to the settings path to name the copy of a file that could not be used.
inline constexpr char SETTINGS_BAD_SUFFIX[] = ".bad";

inline constexpr uint32_t SETTINGS_CHUNK_SIZE = 256;
inline constexpr uint32_t SETTINGS_SEALED_CHUNK_SIZE = 272;   // a chunk after EncryptBuffer
inline constexpr size_t SETTINGS_TRAILER_SIZE = 24;
inline constexpr size_t SETTINGS_TRAILER_WORDS = 6;
// Largest stored form read or written; this system's own file is 2200 bytes.
inline constexpr size_t SETTINGS_FILE_MAX_SIZE = size_t{64} << 20;

// Defaults of a new block.
inline constexpr uint32_t SETTINGS_DEFAULT_LANGUAGE = 9;
inline constexpr uint32_t SETTINGS_MANY_PROCESSORS = 4;   // byte 16 is 1 from this count up

// The seed of the current key: drawn fresh by every write, read from the
// trailer by every read.
extern int32_t settingsSeed;

// One step of the Park-Miller minimal standard generator (Schrage's method);
// any 32-bit state is accepted, negative ones included.
int32_t MinStdNext(int32_t state);

// Fills bytes 8-15 of settingsKey from settingsSeed; with `fresh`, first
// draws a new settingsSeed from the tick count. Bytes 0-7 are the caller's.
void CompleteSettingsKey(bool fresh);

// The unmasked trailer of a stored form.
struct SettingsTrailer {
  uint32_t chunkCount;       // N
  uint32_t chunkSize;        // always 256
  uint32_t sealedChunkSize;  // Q
  uint32_t tailLength;       // R
  uint32_t sealedTailSize;   // T
  int32_t seed;
};

// Why a stored form cannot be used.
enum class SettingsFileFault {
  None,
  CannotRead,         // the file could not be read (I/O error)
  TooShort,           // 1 to 23 bytes: no room for the trailer
  TooLarge,           // longer than SETTINGS_FILE_MAX_SIZE
  SizesOutOfRange,    // the trailer's sizes are not those of any stored form
  LengthMismatch,     // the trailer describes a file of another length
  PieceUnreadable,    // a chunk or the tail fails to decrypt to its size
};

// One line for people: what is wrong with the file.
const char* DescribeSettingsFileFault(SettingsFileFault fault);

// The stored form of `plaintext` under the current settingsSeed (the key is
// completed from it here); empty when the plaintext is empty, too long for
// SETTINGS_FILE_MAX_SIZE, or memory runs out.
std::vector<uint8_t> EncodeSettingsFile(const uint8_t* plaintext, size_t length);

// Checks and decrypts a stored form held in memory. Sets settingsSeed and the
// key from the trailer. Never reads outside `bytes`; on a fault `plaintext`
// is empty. `trailer`, when given, receives the unmasked words as soon as
// they are known (it stays zero for an empty file).
SettingsFileFault DecodeSettingsFile(const uint8_t* bytes, size_t size,
                                     std::vector<uint8_t>& plaintext,
                                     SettingsTrailer* trailer = nullptr);

// Draws a fresh seed and replaces `path` with the stored form of `plaintext`.
// An empty plaintext writes nothing. False when the file was not replaced; it
// then keeps its earlier content.
bool WriteSettingsFile(const uint8_t* plaintext, size_t length,
                       const std::string& path = SETTINGS_FILE_PATH);

// Reads the whole open file and decodes it (see DecodeSettingsFile).
SettingsFileFault ReadSettingsFile(platform::File& file, std::vector<uint8_t>& plaintext,
                                   SettingsTrailer* trailer = nullptr);

// Start-up: loads settingsBlock from `path`, or creates a default block when
// the file is missing or cannot be used (the unusable file is kept under
// `path` + ".bad"), stores it again under a fresh seed, and copies the low 16
// bits of the language into machineProfile.wLanguage. False when an existing
// file cannot be opened for reading and writing, cannot be read, or cannot be
// set aside: the updater then ends without a window.
bool LoadSettings(const std::string& path = SETTINGS_FILE_PATH);

// End of the run: stores settingsBlock in `path`.
void SaveSettings(const std::string& path = SETTINGS_FILE_PATH);
