/*
 * quorvel-pack: writes and reads package files, and codes single blocks.
 *
 *   quorvel-pack pack APP PACKAGE              blocks of 65536 bytes, coded or raw
 *   quorvel-pack unpack PACKAGE OUT            the updater's own reader
 *   quorvel-pack compress-block IN OUT         prints Compress's result; OUT gets
 *                                              the coded bytes when it is positive
 *   quorvel-pack decompress-block IN OUT N     decodes N bytes from IN
 *   quorvel-pack delta OLD_EXE OLD_VERSION NEW_EXE NEW_VERSION OUT
 *                                              a delta from OLD_EXE to NEW_EXE
 *                                              (delta_commands.cpp)
 *   quorvel-pack apply-delta OLD_EXE DELTA OUT the updater's own ApplyDelta
 *   quorvel-pack keygen PASSPHRASE PRIVATE_KEY_FILE     package signatures
 *   quorvel-pack protect-key PASSPHRASE UNENCRYPTED_KEY_FILE NEW_KEY_FILE
 *   quorvel-pack sign [PASSPHRASE] PACKAGE VERSION PRIVATE_KEY_FILE SIGNATURE_FILE
 *   quorvel-pack verify PACKAGE VERSION PUBLIC_KEY SIGNATURE_FILE
 *   quorvel-pack sign-delta [PASSPHRASE] DELTA PRIVATE_KEY_FILE SIGNATURE_FILE
 *   quorvel-pack verify-delta DELTA PUBLIC_KEY SIGNATURE_FILE
 *                                              (pack_signing_commands.cpp; PASSPHRASE is
 *                                              --passphrase-file FILE or --passphrase-fd N)
 *
 * Errors: one line on standard error saying what is wrong, exit status 1
 * (2 for a wrong command line).
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delta_commands.h"
#include "package/delta_apply.h"
#include "package/lz77.h"
#include "package/package_file.h"
#include "package/package_writer.h"
#include "pack_signing_commands.h"
#include "platform/files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Largest application the packer takes in one go (the updater's package size
// is a 32-bit count); a 32-bit build reads no more than its address space.
constexpr uint64_t LARGEST_APPLICATION = uint64_t{1} << 32;
constexpr size_t LARGEST_READ =
    static_cast<size_t>(LARGEST_APPLICATION - 1 < SIZE_MAX ? LARGEST_APPLICATION - 1 : SIZE_MAX);

int Fail(const std::string& message) {
  std::fprintf(stderr, "quorvel-pack: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fputs("usage: quorvel-pack pack APP PACKAGE\n"
             "       quorvel-pack unpack PACKAGE OUT\n"
             "       quorvel-pack compress-block IN OUT\n"
             "       quorvel-pack decompress-block IN OUT N\n"
             "       quorvel-pack delta OLD_EXE OLD_VERSION NEW_EXE NEW_VERSION OUT\n"
             "       quorvel-pack apply-delta OLD_EXE DELTA OUT\n"
             "       quorvel-pack keygen PASSPHRASE PRIVATE_KEY_FILE\n"
             "       quorvel-pack protect-key PASSPHRASE UNENCRYPTED_KEY_FILE NEW_KEY_FILE\n"
             "       quorvel-pack sign [PASSPHRASE] PACKAGE VERSION PRIVATE_KEY_FILE SIGNATURE_FILE\n"
             "       quorvel-pack verify PACKAGE VERSION PUBLIC_KEY SIGNATURE_FILE\n"
             "       quorvel-pack sign-delta [PASSPHRASE] DELTA PRIVATE_KEY_FILE SIGNATURE_FILE\n"
             "       quorvel-pack verify-delta DELTA PUBLIC_KEY SIGNATURE_FILE\n"
             "PASSPHRASE: --passphrase-file FILE or --passphrase-fd N (never on the command line)\n",
             stderr);
  return 2;
}

bool Read(const std::string& path, Bytes& bytes, size_t maxSize) {
  return platform::ReadWholeFile(path, bytes, maxSize);
}

bool Write(const std::string& path, const uint8_t* data, size_t size) {
  return platform::ReplaceFileAtomically(path, data, size);
}

int Pack(const std::string& application, const std::string& packagePath) {
  Bytes bytes;
  if (!Read(application, bytes, LARGEST_READ)) {
    return Fail("cannot read " + application);
  }
  if (bytes.empty()) {
    return Fail(application + " is empty: a package needs at least one byte");
  }
  Bytes package;
  PackApplication(packageCodec, bytes.data(), bytes.size(), package);
  if (uint64_t{package.size()} >= LARGEST_APPLICATION) {
    return Fail("the package would be larger than 4 GiB");
  }
  if (!Write(packagePath, package.data(), package.size())) {
    return Fail("cannot write " + packagePath);
  }
  return 0;
}

int Unpack(const std::string& packagePath, const std::string& out) {
  if (!packageFile.Open(packagePath, platform::File::Mode::Read)) {
    return Fail("cannot read " + packagePath);
  }
  std::string staging = platform::StagingPathFor(out);
  int result = UnpackPackage(staging);
  if (result == UNPACK_OK && platform::RenameFile(staging, out)) {
    return 0;
  }
  platform::DiscardFile(staging);
  switch (result) {
  case UNPACK_BAD_PACKAGE: return Fail(packagePath + " is empty, truncated or inconsistent");
  case UNPACK_DECODE_FAILED: return Fail(packagePath + " has a coded block that does not decode");
  default: return Fail("cannot write " + out);
  }
}

int CompressBlock(const std::string& in, const std::string& out) {
  Bytes block;
  if (!Read(in, block, LZ77_MAX_BLOCK)) {
    return Fail("cannot read " + in + " (or it is longer than 65536 bytes)");
  }
  Bytes coded(block.size() + LZ77_OUTPUT_SLACK, 0);
  int32_t result = packageCodec.Compress(block.data(), static_cast<int32_t>(block.size()), coded.data());
  std::printf("%d\n", result);
  if (result > 0 && !Write(out, coded.data(), static_cast<size_t>(result))) {
    return Fail("cannot write " + out);
  }
  return 0;
}

int DecompressBlock(const std::string& in, const std::string& out, const char* count) {
  char* end = nullptr;
  errno = 0;
  long length = std::strtol(count, &end, 10);
  if (errno != 0 || end == count || *end != '\0' || length < 0 || length > LZ77_MAX_BLOCK) {
    return Fail(std::string("N must be a number from 0 to 65536, not ") + count);
  }
  Bytes coded;
  if (!Read(in, coded, LZ77_MAX_BLOCK)) {
    return Fail("cannot read " + in + " (or it is longer than 65536 bytes)");
  }
  Bytes block(static_cast<size_t>(length));
  if (packageCodec.Decompress(block.data(), static_cast<int32_t>(length), coded.data(),
                              static_cast<int32_t>(coded.size())) == 0) {
    return Fail(in + " does not decode to " + count + " bytes");
  }
  if (!Write(out, block.data(), block.size())) {
    return Fail("cannot write " + out);
  }
  return 0;
}

// Rebuilds through a staging file, so a failure leaves whatever OUT held.
int ApplyDeltaCommand(const std::string& oldPath, const std::string& deltaPath, const std::string& out) {
  const std::string staging = platform::StagingPathFor(out);
  const DeltaApplyResult result = ApplyDelta(oldPath, deltaPath, staging);
  if (result != DeltaApplyResult::Applied) {
    return Fail(std::string(DescribeDeltaApplyResult(result)) + " (" + oldPath + ", " + deltaPath + ")");
  }
  if (!platform::RenameFile(staging, out)) {
    platform::DiscardFile(staging);
    return Fail("cannot write " + out);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return Usage();
  }
  std::string command = argv[1];
  if (command == "pack" && argc == 4) return Pack(argv[2], argv[3]);
  if (command == "unpack" && argc == 4) return Unpack(argv[2], argv[3]);
  if (command == "compress-block" && argc == 4) return CompressBlock(argv[2], argv[3]);
  if (command == "decompress-block" && argc == 5) return DecompressBlock(argv[2], argv[3], argv[4]);
  if (command == "delta" && argc == 7) return MakeDeltaCommand(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (command == "apply-delta" && argc == 5) return ApplyDeltaCommand(argv[2], argv[3], argv[4]);
  if (IsSigningCommand(command)) return RunSigningCommand(command, {argv + 2, argv + argc});
  return Usage();
}
