/*
 * The portable part of the test support (see test_support.h); the child
 * processes are child_process_posix.cpp and child_process_win32.cpp.
 */
#include "support/test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace test_support {

namespace {

// A name nobody else picks: 64 random bits in hexadecimal.
std::string RandomName() {
  std::random_device entropy;
  // Each draw gives 32 bits; widening the first to uint64_t before the shift keeps the upper half
  // from being lost.
  std::mt19937_64 generator((uint64_t{entropy()} << 32) ^ entropy());
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string name = "quorvel-test-";
  // Takes the lowest four bits first, so bits ending in 0x2f begin the digits with "f2"; 16 rounds
  // use up all 64.
  for (uint64_t bits = generator(), i = 0; i < 16; ++i, bits >>= 4) {
    name += DIGITS[bits & 15];
  }
  return name;
}

}  // namespace

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / RandomName();
    std::error_code error;
    // Returns false without an error when the folder exists, so a name already taken leads to
    // another try and no existing folder is adopted.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure instead of throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> BytesFromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // "0aff" gives 10 and 255; a last digit without a partner is left out.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so sorting is what lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_support
