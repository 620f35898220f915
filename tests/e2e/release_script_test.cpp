/*
 * scripts/release as the vendor runs it: both buckets get the package of the
 * application and a signature that verifies for the version, the printed size
 * figure is the package's bytes in thousandths of a MiB, the application's
 * SHA-256 is printed and recorded beside the release, a released version is
 * never replaced, versions that updaters would rank wrongly or below one
 * already released are refused, and a run that fails leaves the output
 * folder as it was. The private key and its passphrase never reach the
 * output; the passphrase reaches quorvel-pack from a file or a descriptor;
 * with a key rotation's two public keys, either key's signature passes; with
 * an Authenticode certificate, the signed executable is what is packed.
 * With --from, a delta from each old version given goes beside the package,
 * checked to rebuild the application and signed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "build_settings.h"
#include "support/test_support.h"
#include "test_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

constexpr char BUCKET_OTHER[] = "update-en-1";
constexpr char BUCKET_CHINESE[] = "tandrel-update-1";
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_EXISTS = 3;

std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string Bin(const std::string& name) { return std::string(test_config::kBinDir) + "/" + name; }

// An application of `size` bytes with enough structure that some blocks are
// coded and some stored raw.
Bytes SampleApplication(size_t size) {
  Bytes bytes(size);
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (i / 65536) % 2 == 0 ? static_cast<uint8_t>(i / 61) : static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The application as an earlier version had it: some bytes otherwise, and
// `cut` bytes fewer in the middle.
Bytes EarlierApplication(const Bytes& application, uint8_t seed, size_t cut) {
  Bytes earlier = application;
  for (size_t i = 1000 * seed; i < earlier.size(); i += 9973) earlier[i] ^= seed;
  earlier.erase(earlier.begin() + static_cast<long>(earlier.size() / 2),
                earlier.begin() + static_cast<long>(earlier.size() / 2 + cut));
  return earlier;
}

class ReleaseScript : public ::testing::Test {
protected:
  void SetUp() override {
    WriteFileBytes(folder / "Quorvel.exe", application);
    WriteFileBytes(folder / "passphrase.txt", BytesOf(std::string(kPassphrase) + "\n"));
    std::filesystem::permissions(folder / "passphrase.txt",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    WriteFileBytes(folder / "Quorvel-1.2.3.exe", EarlierApplication(application, 1, 300));
    WriteFileBytes(folder / "Quorvel-1.2.2.exe", EarlierApplication(application, 2, 5000));
  }
  // A passphrase-protected key pair made by quorvel-pack keygen into
  // `keyFile`; its public key.
  std::string Keygen(const std::string& keyFile) {
    EXPECT_EQ(Run(Bin("quorvel-pack"), {"keygen", "--passphrase-file", "passphrase.txt", keyFile},
                  folder / "public.txt"),
              0);
    std::string key = TextOf(ReadFileBytes(folder / "public.txt"));
    if (!key.empty()) key.pop_back();  // the line break
    return key;
  }
  // The SHA-256 of a file in the folder, as sha256sum prints it.
  std::string Sha256Of(const std::string& path) {
    EXPECT_EQ(Run("/usr/bin/sha256sum", {path}, folder / "sum.txt"), 0);
    return TextOf(ReadFileBytes(folder / "sum.txt")).substr(0, 64);
  }

  // Runs the script in the folder with the build's quorvel-pack; standard
  // output and error go to files. Its exit status.
  int Release(const std::vector<std::string>& arguments) {
    std::string script = std::string(test_config::kSourceDir) + "/scripts/release";
    std::vector<std::string> shell = {"-c", "exec bash \"$0\" \"$@\" 2>stderr", script,
                                      "--pack-tool", Bin("quorvel-pack")};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return Run("/bin/sh", shell, folder / "stdout");
  }
  // The usual signed release of Quorvel.exe into out/.
  int SignedRelease(const std::string& version, const std::string& publicKey = build_settings::kPackagePublicKey) {
    return Release({"--signing-key", test_config::kDevPackageSigningKeyFile, "--public-key", publicKey,
                    "Quorvel.exe", version, "out"});
  }
  int Run(const std::string& program, const std::vector<std::string>& arguments,
          const std::string& stdoutPath = "") {
    test_support::ChildProcess child;
    if (!child.Start(program, arguments, folder.path(), {}, stdoutPath)) return -1;
    int exitCode = -1;
    return child.WaitForExit(120000, exitCode) ? exitCode : -1;
  }
  // A quorvel-pack that runs `before` (shell) and then the real one with
  // its arguments, as `name` in the folder.
  void FaultyPackTool(const std::string& name, const std::string& before) {
    WriteFileBytes(folder / name, BytesOf("#!/bin/sh\n" + before + "\nexec '" + Bin("quorvel-pack") + "' \"$@\"\n"));
    std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
  }
  std::string Printed() { return TextOf(ReadFileBytes(folder / "stdout")); }
  std::string Complaint() { return TextOf(ReadFileBytes(folder / "stderr")); }
  std::string Out(const std::string& bucket, const std::string& key) {
    return folder / ("out/" + bucket + "/" + key);
  }
  // Every file under out/, relative to it, sorted.
  std::vector<std::string> OutFiles() {
    std::vector<std::string> files;
    std::string root = folder / "out";
    if (!Exists(root)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  static constexpr char kPassphrase[] = "passphrase of the release team";
  TempDir folder;
  const Bytes application = SampleApplication(3 * 65536 + 4321);
};

TEST_F(ReleaseScript, PublishesTheSignedPackageInBothBucketsAndPrintsTheNoticeSize) {
  ASSERT_EQ(SignedRelease("3.1.7"), 0) << Complaint();
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{
                            "records/3.1.7.txt", "tandrel-update-1/3/1.7.BIN", "tandrel-update-1/3/1.7.BIN.sig",
                            "update-en-1/3/1.7.BIN", "update-en-1/3/1.7.BIN.sig"}))
      << "the two buckets and the record, nothing else: no work folder is left";

  for (const char* bucket : {BUCKET_OTHER, BUCKET_CHINESE}) {
    SCOPED_TRACE(bucket);
    // The updater's own reader gives the application back, and the signature
    // verifies with the build's key for this version only.
    ASSERT_EQ(Run(Bin("quorvel-pack"), {"unpack", Out(bucket, "3/1.7.BIN"), "unpacked"}), 0);
    EXPECT_EQ(ReadFileBytes(folder / "unpacked"), application);
    EXPECT_EQ(ReadFileBytes(Out(bucket, "3/1.7.BIN.sig")).size(), 64u);
    EXPECT_EQ(Run(Bin("quorvel-pack"), {"verify", Out(bucket, "3/1.7.BIN"), "3.1.7",
                                        build_settings::kPackagePublicKey, Out(bucket, "3/1.7.BIN.sig")}),
              0);
    EXPECT_EQ(Run(Bin("quorvel-pack"), {"verify", Out(bucket, "3/1.7.BIN"), "3.1.8",
                                        build_settings::kPackagePublicKey, Out(bucket, "3/1.7.BIN.sig")}),
              1);
  }

  size_t bytes = ReadFileBytes(Out(BUCKET_OTHER, "3/1.7.BIN")).size();
  std::string figure = std::to_string(bytes * 1000 / 1048576);
  ASSERT_GT(bytes, 1048576u / 1000) << "a figure of 0 would prove nothing";
  std::string printed = Printed();
  EXPECT_NE(printed.find("\nnotice size: " + figure + " thousandths of a MiB"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\nannounce with: quorvel-update-server --version 3.1.7 --size " + figure + "\n"),
            std::string::npos)
      << printed;

  // The application's hash is printed, and recorded beside the release with
  // the package's.
  std::string appHash = Sha256Of("Quorvel.exe");
  EXPECT_NE(printed.find("\napplication sha256: " + appHash + "\n"), std::string::npos) << printed;
  std::string record = TextOf(ReadFileBytes(folder / "out/records/3.1.7.txt"));
  EXPECT_NE(record.find("version: 3.1.7\n"), std::string::npos) << record;
  EXPECT_NE(record.find("application sha256: " + appHash + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("package sha256: " + Sha256Of(Out(BUCKET_OTHER, "3/1.7.BIN")) + "\n"), std::string::npos)
      << record;
  EXPECT_NE(record.find("checked against public key: " + std::string(build_settings::kPackagePublicKey)),
            std::string::npos)
      << record;

  // Not a line of the private key's body reaches the output.
  std::string pem = TextOf(ReadFileBytes(test_config::kDevPackageSigningKeyFile));
  std::string output = printed + Complaint();
  for (size_t at = pem.find('\n') + 1; at < pem.size() && pem.compare(at, 5, "-----") != 0;) {
    size_t end = pem.find('\n', at);
    EXPECT_EQ(output.find(pem.substr(at, end - at)), std::string::npos) << "a line of the private key was printed";
    at = end + 1;
  }
}

TEST_F(ReleaseScript, FromOldVersionsPublishesSignedDeltasThatRebuildTheApplication) {
  ASSERT_EQ(Release({"--signing-key", test_config::kDevPackageSigningKeyFile, "--public-key",
                     build_settings::kPackagePublicKey, "--from", "Quorvel-1.2.3.exe", "1.2.3", "--from",
                     "Quorvel-1.2.2.exe", "1.2.2", "Quorvel.exe", "1.2.4", "out"}),
            0)
      << Complaint();
  std::vector<std::string> expected{"records/1.2.4.txt"};
  for (const std::string bucket : {BUCKET_OTHER, BUCKET_CHINESE}) {
    for (const std::string name : {"1/2.4.BIN", "1/2.4.BIN.from-1.2.2", "1/2.4.BIN.from-1.2.3"}) {
      expected.push_back(bucket + "/" + name);
      expected.push_back(bucket + "/" + name + ".sig");
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(OutFiles(), expected);

  const size_t packageBytes = ReadFileBytes(Out(BUCKET_OTHER, "1/2.4.BIN")).size();
  for (const char* bucket : {BUCKET_OTHER, BUCKET_CHINESE}) {
    for (const std::string old : {"1.2.3", "1.2.2"}) {
      SCOPED_TRACE(std::string(bucket) + " from " + old);
      const std::string delta = Out(bucket, "1/2.4.BIN.from-" + old);
      ASSERT_EQ(Run(Bin("quorvel-pack"), {"apply-delta", "Quorvel-" + old + ".exe", delta, "applied"}), 0);
      EXPECT_EQ(ReadFileBytes(folder / "applied"), application);
      EXPECT_EQ(Run(Bin("quorvel-pack"), {"verify-delta", delta, build_settings::kPackagePublicKey, delta + ".sig"}),
                0);
      EXPECT_LT(ReadFileBytes(delta).size(), packageBytes / 4) << "a delta is a fraction of the package";
      EXPECT_NE(Printed().find("delta from " + old + ": "), std::string::npos) << Printed();
    }
  }
  // A delta's signature is for its own versions and bytes alone.
  EXPECT_EQ(Run(Bin("quorvel-pack"), {"verify-delta", Out(BUCKET_OTHER, "1/2.4.BIN.from-1.2.3"),
                                      build_settings::kPackagePublicKey, Out(BUCKET_OTHER, "1/2.4.BIN.from-1.2.2.sig")}),
            1);
}

TEST_F(ReleaseScript, WithoutASigningKeyPublishesPackagesOnlyAndWarns) {
  ASSERT_EQ(Release({"Quorvel.exe", "1.2.4", "out"}), 0) << Complaint();
  EXPECT_EQ(OutFiles(), (std::vector<std::string>{"records/1.2.4.txt", "tandrel-update-1/1/2.4.BIN",
                                                   "update-en-1/1/2.4.BIN"}));
  EXPECT_NE(Complaint().find("no --signing-key"), std::string::npos) << Complaint();
  EXPECT_NE(Printed().find("NOT signed"), std::string::npos) << Printed();
}

// Any file of the version already in the output, even a signature alone,
// stops the run before anything is written, and keeps that file as it was.
TEST_F(ReleaseScript, NeverReplacesAReleasedVersion) {
  for (const std::string existing : {"update-en-1/1/2.4.BIN", "update-en-1/1/2.4.BIN.sig",
                                     "tandrel-update-1/1/2.4.BIN", "tandrel-update-1/1/2.4.BIN.sig",
                                     "records/1.2.4.txt"}) {
    SCOPED_TRACE(existing);
    std::filesystem::remove_all(folder / "out");
    std::string path = folder / ("out/" + existing);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFileBytes(path, BytesOf("released before"));

    EXPECT_EQ(SignedRelease("1.2.4"), EXIT_EXISTS) << Complaint();
    EXPECT_EQ(OutFiles(), std::vector<std::string>{existing});
    EXPECT_EQ(TextOf(ReadFileBytes(path)), "released before");
    EXPECT_NE(Complaint().find("never replaced"), std::string::npos) << Complaint();
  }
  // A delta of the version, even alone, stops it too.
  std::filesystem::remove_all(folder / "out");
  const std::string delta = "tandrel-update-1/1/2.4.BIN.from-1.2.3";
  std::filesystem::create_directories(folder / "out/tandrel-update-1/1");
  WriteFileBytes(folder / ("out/" + delta), BytesOf("released before"));
  EXPECT_EQ(Release({"--from", "Quorvel-1.2.3.exe", "1.2.3", "Quorvel.exe", "1.2.4", "out"}), EXIT_EXISTS)
      << Complaint();
  EXPECT_EQ(OutFiles(), std::vector<std::string>{delta});
  // Another version beside it is fine.
  EXPECT_EQ(SignedRelease("1.2.5"), 0) << Complaint();

  // A release of the same version that lands while this run signs (another
  // run, say) is not replaced either, and this run takes back what it placed.
  std::filesystem::remove_all(folder / "out");
  FaultyPackTool("racing-pack", "if [ \"$1\" = sign ]; then mkdir -p out/tandrel-update-1/1 && "
                                "printf 'the other run' >out/tandrel-update-1/1/2.4.BIN; fi");
  EXPECT_EQ(Release({"--pack-tool", "racing-pack", "--signing-key", test_config::kDevPackageSigningKeyFile,
                     "Quorvel.exe", "1.2.4", "out"}),
            EXIT_EXISTS)
      << Complaint();
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"tandrel-update-1/1/2.4.BIN"});
  EXPECT_EQ(TextOf(ReadFileBytes(folder / "out/tandrel-update-1/1/2.4.BIN")), "the other run");
}

// Command lines the script refuses with status 2, writing nothing, and the
// edges of the version rule that pass.
struct CommandCase {
  const char* why;
  std::vector<std::string> arguments;
  int status;
};

TEST_F(ReleaseScript, RefusesVersionsUpdatersWouldRankWronglyAndBadCommandLines) {
  const std::vector<CommandCase> cases = {
      {"two numbers", {"Quorvel.exe", "1.2", "out"}, EXIT_USAGE},
      {"four numbers", {"Quorvel.exe", "1.2.3.4", "out"}, EXIT_USAGE},
      {"leading zero", {"Quorvel.exe", "1.02.3", "out"}, EXIT_USAGE},
      {"a path in the version", {"Quorvel.exe", "1.2.4/../../x", "out"}, EXIT_USAGE},
      {"a space", {"Quorvel.exe", "1.2.3 ", "out"}, EXIT_USAGE},
      {"minor 100 ranks as the next major", {"Quorvel.exe", "1.100.0", "out"}, EXIT_USAGE},
      {"patch 10000 ranks as the next minor", {"Quorvel.exe", "1.2.10000", "out"}, EXIT_USAGE},
      {"rank past 2^31 - 1 turns negative", {"Quorvel.exe", "2147.48.3648", "out"}, EXIT_USAGE},
      {"0.0.0 is what a new install records", {"Quorvel.exe", "0.0.0", "out"}, EXIT_USAGE},
      {"OUT missing", {"Quorvel.exe", "1.2.4"}, EXIT_USAGE},
      {"unknown option", {"--sign", "key.pem", "Quorvel.exe", "1.2.4", "out"}, EXIT_USAGE},
      {"a check with nothing to check", {"--public-key", build_settings::kPackagePublicKey, "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"an empty public key",
       {"--signing-key", test_config::kDevPackageSigningKeyFile, "--public-key", "", "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"three public keys",
       {"--signing-key", test_config::kDevPackageSigningKeyFile, "--public-key", build_settings::kPackagePublicKey,
        "--public-key", build_settings::kPackagePublicKey, "--public-key", build_settings::kPackagePublicKey,
        "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"a passphrase without a key", {"--passphrase-file", "passphrase.txt", "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"two passphrase sources",
       {"--signing-key", test_config::kDevPackageSigningKeyFile, "--passphrase-file", "passphrase.txt",
        "--passphrase-fd", "0", "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"a certificate without its key", {"--authenticode-cert", "Quorvel.exe", "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"a timestamp without a certificate",
       {"--authenticode-timestamp", "http://127.0.0.1:9/", "Quorvel.exe", "1.2.4", "out"}, EXIT_USAGE},
      {"--from a version that does not rank below", {"--from", "Quorvel-1.2.3.exe", "1.2.4", "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"--from a version above", {"--from", "Quorvel-1.2.3.exe", "1.3.0", "Quorvel.exe", "1.2.4", "out"}, EXIT_USAGE},
      {"--from the same version twice",
       {"--from", "Quorvel-1.2.3.exe", "1.2.3", "--from", "Quorvel-1.2.2.exe", "1.2.3", "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"--from a path as the version", {"--from", "Quorvel-1.2.3.exe", "1.2.3/../x", "Quorvel.exe", "1.2.4", "out"},
       EXIT_USAGE},
      {"--from 0.0.0", {"--from", "Quorvel-1.2.3.exe", "0.0.0", "Quorvel.exe", "1.2.4", "out"}, EXIT_USAGE},
      {"--from without its version", {"Quorvel.exe", "1.2.4", "out", "--from", "Quorvel-1.2.3.exe"}, EXIT_USAGE},
      {"the largest rank", {"Quorvel.exe", "2147.48.3647", "out"}, 0},
      {"the smallest rank", {"Quorvel.exe", "0.0.1", "out"}, 0},
  };
  for (const CommandCase& row : cases) {
    SCOPED_TRACE(row.why);
    std::filesystem::remove_all(folder / "out");
    EXPECT_EQ(Release(row.arguments), row.status) << Complaint();
    if (row.status != 0) {
      EXPECT_TRUE(OutFiles().empty());
      EXPECT_NE(Complaint().find("release: "), std::string::npos) << "one line that says why";
    }
  }
}

// Failures after the command line was accepted: status 1, the output folder
// as it was, whatever step failed.
TEST_F(ReleaseScript, AFailedRunLeavesTheOutputAsItWas) {
  std::string strangerKey = Keygen("stranger.pem");
  WriteFileBytes(folder / "empty.exe", {});
  std::filesystem::create_directory(folder / "folder.exe");
  // A package whose reader gives back one byte more than the application.
  FaultyPackTool("lying-pack", "if [ \"$1\" = unpack ]; then '" + Bin("quorvel-pack") +
                                   "' \"$@\" && printf x >>\"$3\"; exit; fi");
  // A delta whose apply gives back one byte more than the application.
  FaultyPackTool("lying-delta-pack", "if [ \"$1\" = apply-delta ]; then '" + Bin("quorvel-pack") +
                                         "' \"$@\" && printf x >>\"$4\"; exit; fi");

  struct FailureCase {
    const char* why;
    std::vector<std::string> arguments;
    std::string complaint;
  };
  const std::string devKey = test_config::kDevPackageSigningKeyFile;
  const std::vector<FailureCase> cases = {
      {"the key of another build",
       {"--signing-key", devKey, "--public-key", strangerKey, "Quorvel.exe", "1.2.4", "out"},
       "does not verify"},
      {"no such key file", {"--signing-key", "missing.pem", "Quorvel.exe", "1.2.4", "out"}, "missing.pem"},
      {"not a key", {"--signing-key", "Quorvel.exe", "Quorvel.exe", "1.2.4", "out"}, "could not sign"},
      {"no such application", {"--signing-key", devKey, "Missing.exe", "1.2.4", "out"}, "Missing.exe"},
      {"an empty application", {"--signing-key", devKey, "empty.exe", "1.2.4", "out"}, "empty"},
      {"a folder as the application", {"--signing-key", devKey, "folder.exe", "1.2.4", "out"},
       "not a readable regular file"},
      {"a protected key without its passphrase", {"--signing-key", "stranger.pem", "Quorvel.exe", "1.2.4", "out"},
       "could not sign"},
      {"a package that unpacks to other bytes",
       {"--pack-tool", "lying-pack", "--signing-key", devKey, "Quorvel.exe", "1.2.4", "out"}, "other bytes"},
      {"no such old application",
       {"--signing-key", devKey, "--from", "Missing.exe", "1.2.3", "Quorvel.exe", "1.2.4", "out"}, "Missing.exe"},
      {"a delta that applies to other bytes",
       {"--pack-tool", "lying-delta-pack", "--signing-key", devKey, "--from", "Quorvel-1.2.3.exe", "1.2.3",
        "Quorvel.exe", "1.2.4", "out"},
       "other bytes"},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.why);
    std::filesystem::remove_all(folder / "out");
    EXPECT_EQ(Release(row.arguments), EXIT_FAILED);
    EXPECT_TRUE(OutFiles().empty());
    EXPECT_NE(Complaint().find(row.complaint), std::string::npos) << Complaint();
  }

  // The second bucket cannot take the release (a file stands where its
  // folder must go) after the first bucket's signature was linked in: the
  // run takes back what it published.
  std::filesystem::remove_all(folder / "out");
  std::filesystem::create_directories(folder / "out/tandrel-update-1");
  WriteFileBytes(folder / "out/tandrel-update-1/1", BytesOf("not a folder"));
  EXPECT_EQ(SignedRelease("1.2.4"), EXIT_FAILED) << Complaint();
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"tandrel-update-1/1"});
}

// Updaters never install a version below the one they have: one that does
// not rank above every package released in OUT is refused, writing nothing.
TEST_F(ReleaseScript, RefusesAVersionBelowOneAlreadyReleased) {
  ASSERT_EQ(SignedRelease("1.3.0"), 0) << Complaint();
  const std::vector<std::string> released = OutFiles();
  for (const char* lower : {"1.2.9", "0.9.9"}) {
    SCOPED_TRACE(lower);
    EXPECT_EQ(SignedRelease(lower), EXIT_USAGE);
    EXPECT_NE(Complaint().find("does not rank above 1.3.0"), std::string::npos) << Complaint();
    EXPECT_EQ(OutFiles(), released);
  }
  EXPECT_EQ(SignedRelease("1.3.1"), 0) << Complaint();
}

// A passphrase-protected signing key, its passphrase handed over as a file,
// as a descriptor open on a file, or through a pipe: the script reads a
// descriptor once and gives quorvel-pack a pipe of its own.
TEST_F(ReleaseScript, PassesTheSigningKeysPassphraseOnWithoutACommandLine) {
  std::string publicKey = Keygen("vendor.pem");
  struct Case {
    const char* how;
    std::string shell;  // runs the script, "$@" being its arguments
    std::vector<std::string> option;
  };
  const std::string script = std::string(test_config::kSourceDir) + "/scripts/release";
  const Case cases[] = {
      {"a file", "exec bash \"$0\" \"$@\" 2>stderr", {"--passphrase-file", "passphrase.txt"}},
      {"descriptor 4 on a file", "exec bash \"$0\" \"$@\" 2>stderr 4<passphrase.txt", {"--passphrase-fd", "4"}},
      {"a pipe on standard input", "printf '%s\\n' '" + std::string(kPassphrase) + "' | bash \"$0\" \"$@\" 2>stderr",
       {"--passphrase-fd", "0"}},
  };
  int patch = 1;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.how);
    std::string version = "2.0." + std::to_string(patch++);
    std::vector<std::string> arguments = {"-c", row.shell, script, "--pack-tool", Bin("quorvel-pack"),
                                          "--signing-key", "vendor.pem"};
    arguments.insert(arguments.end(), row.option.begin(), row.option.end());
    arguments.insert(arguments.end(), {"--public-key", publicKey, "Quorvel.exe", version, "out"});
    ASSERT_EQ(Run("/bin/sh", arguments, folder / "stdout"), 0) << Complaint();
    EXPECT_EQ(Complaint().find("warning"), std::string::npos) << "a protected key signs without a warning";
    std::string output = Printed() + Complaint() + TextOf(ReadFileBytes(folder / ("out/records/" + version + ".txt")));
    EXPECT_EQ(output.find(kPassphrase), std::string::npos) << "the passphrase was printed or recorded";
  }
}

// During a key rotation the release is checked against both keys the
// builds trust: a signature by either passes, by neither fails.
TEST_F(ReleaseScript, ChecksTheSignatureAgainstEitherKeyOfARotation) {
  std::string nextKey = Keygen("next.pem");
  Keygen("stranger.pem");  // signs, but is neither key of the rotation
  const std::string devKey = build_settings::kPackagePublicKey;
  EXPECT_EQ(Release({"--signing-key", test_config::kDevPackageSigningKeyFile, "--public-key", devKey,
                     "--public-key", nextKey, "Quorvel.exe", "1.2.4", "out"}),
            0)
      << Complaint();
  EXPECT_EQ(Release({"--signing-key", "next.pem", "--passphrase-file", "passphrase.txt", "--public-key", devKey,
                     "--public-key", nextKey, "Quorvel.exe", "1.2.5", "out"}),
            0)
      << Complaint();
  EXPECT_EQ(Run(Bin("quorvel-pack"), {"verify", Out(BUCKET_OTHER, "1/2.5.BIN"), "1.2.5", nextKey,
                                      Out(BUCKET_OTHER, "1/2.5.BIN.sig")}),
            0);
  EXPECT_EQ(Release({"--signing-key", "stranger.pem", "--passphrase-file", "passphrase.txt", "--public-key", devKey,
                     "--public-key", nextKey, "Quorvel.exe", "1.2.6", "out"}),
            EXIT_FAILED);
  EXPECT_NE(Complaint().find("does not verify"), std::string::npos) << Complaint();
}

// The smallest PE file osslsigncode signs: one section holding a return.
Bytes TinyPortableExecutable() {
  Bytes file(0x400, 0);
  auto put16 = [&](size_t at, uint16_t v) { file[at] = v & 0xff; file[at + 1] = v >> 8; };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xffff); put16(at + 2, v >> 16); };
  file[0] = 'M';
  file[1] = 'Z';
  put32(0x3c, 0x40);  // the PE header's offset
  const size_t pe = 0x40, optional = pe + 24, section = optional + 0xe0;
  file[pe] = 'P';
  file[pe + 1] = 'E';
  put16(pe + 4, 0x14c);         // i386
  put16(pe + 6, 1);             // one section
  put16(pe + 20, 0xe0);         // the optional header's size
  put16(pe + 22, 0x0102);       // executable, 32-bit
  put16(optional, 0x10b);       // PE32
  put32(optional + 4, 0x200);   // size of code
  put32(optional + 16, 0x1000); // entry point
  put32(optional + 20, 0x1000); // base of code
  put32(optional + 24, 0x1000); // base of data
  put32(optional + 28, 0x400000);
  put32(optional + 32, 0x1000); // section alignment
  put32(optional + 36, 0x200);  // file alignment
  put16(optional + 40, 4);      // operating system version 4.0
  put16(optional + 48, 4);      // subsystem version 4.0
  put32(optional + 56, 0x2000); // size of image
  put32(optional + 60, 0x200);  // size of headers
  put16(optional + 68, 2);      // the GUI subsystem
  put32(optional + 72, 0x100000);
  put32(optional + 76, 0x1000);
  put32(optional + 80, 0x100000);
  put32(optional + 84, 0x1000);
  put32(optional + 92, 16);     // data directories
  const char name[] = ".text";
  std::copy(name, name + 5, file.begin() + section);
  put32(section + 8, 0x200);    // virtual size
  put32(section + 12, 0x1000);  // virtual address
  put32(section + 16, 0x200);   // size of raw data
  put32(section + 20, 0x200);   // pointer to raw data
  put32(section + 36, 0x60000020);
  file[0x200] = 0xc3;           // ret
  return file;
}

// With an Authenticode certificate, the executable is signed before it is
// packed: what the package unpacks to is the signed program, which
// osslsigncode verifies against the certificate, and its hash is recorded.
TEST_F(ReleaseScript, SignsTheApplicationWithAuthenticodeBeforePackingIt) {
  if (access("/usr/bin/osslsigncode", X_OK) != 0) GTEST_SKIP() << "osslsigncode is not installed";
  WriteFileBytes(folder / "Quorvel.exe", TinyPortableExecutable());
  ASSERT_EQ(Run("/usr/bin/openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 "code-signing.key", "-out", "code-signing.pem", "-days", "2", "-subj",
                 "/CN=Quorvel Test Code Signing", "-addext", "extendedKeyUsage=codeSigning", "-addext",
                 "keyUsage=digitalSignature"}),
            0);
  ASSERT_EQ(Release({"--signing-key", test_config::kDevPackageSigningKeyFile, "--public-key",
                     build_settings::kPackagePublicKey, "--authenticode-cert", "code-signing.pem",
                     "--authenticode-key", "code-signing.key", "Quorvel.exe", "1.2.4", "out"}),
            0)
      << Complaint();

  ASSERT_EQ(Run(Bin("quorvel-pack"), {"unpack", Out(BUCKET_CHINESE, "1/2.4.BIN"), "installed.exe"}), 0);
  EXPECT_NE(ReadFileBytes(folder / "installed.exe"), TinyPortableExecutable()) << "the signed program is packed";
  EXPECT_EQ(Run("/usr/bin/osslsigncode", {"verify", "-in", "installed.exe", "-CAfile", "code-signing.pem"},
                folder / "verify.txt"),
            0)
      << TextOf(ReadFileBytes(folder / "verify.txt"));
  EXPECT_EQ(Run("/usr/bin/osslsigncode", {"verify", "-in", "Quorvel.exe", "-CAfile", "code-signing.pem"},
                folder / "verify.txt"),
            1)
      << "the application given is not signed: a check that can fail";
  std::string record = TextOf(ReadFileBytes(folder / "out/records/1.2.4.txt"));
  EXPECT_NE(record.find("shipped executable sha256: " + Sha256Of("installed.exe")), std::string::npos) << record;
  EXPECT_NE(record.find("application sha256: " + Sha256Of("Quorvel.exe")), std::string::npos) << record;

  // A timestamp server that does not answer fails the release: a signature
  // that should outlive its certificate is never shipped without its stamp.
  EXPECT_EQ(Release({"--authenticode-cert", "code-signing.pem", "--authenticode-key", "code-signing.key",
                     "--authenticode-timestamp", "http://127.0.0.1:9/", "Quorvel.exe", "1.2.5", "out"}),
            EXIT_FAILED);
  EXPECT_NE(Complaint().find("osslsigncode could not sign"), std::string::npos) << Complaint();
  // Not a PE file: refused, nothing released.
  WriteFileBytes(folder / "Quorvel.exe", application);
  EXPECT_EQ(Release({"--authenticode-cert", "code-signing.pem", "--authenticode-key", "code-signing.key",
                     "Quorvel.exe", "1.2.5", "out"}),
            EXIT_FAILED);
  EXPECT_EQ(OutFiles().size(), 5u) << "1.2.4 alone";
}

}  // namespace
