/*
 * quorvel-pack keygen, protect-key, sign and verify as the vendor runs them:
 * the key file is PKCS#8 encrypted under a passphrase (scrypt and
 * AES-256-CBC), owner-only and never printed; the passphrase comes from a
 * file or a descriptor and is never printed either; what keygen prints is
 * the key that verifies what sign made; an unencrypted key still signs,
 * with a warning, and protect-key moves it to a protected file; every
 * failure is one line on standard error with status 1 (2 for a wrong
 * command line) that writes nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "signature_fixture.h"
#include "test_config.h"

namespace {

using namespace signature_fixture;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class SigningTool : public ::testing::Test {
protected:
  // Runs quorvel-pack in the folder, standard output and error into files;
  // its exit status.
  int Pack(const std::vector<std::string>& arguments) { return PackThrough("", arguments); }
  // The same, with the shell text `around` put before the command (a pipe
  // into it, say) and redirections after it ("<" and descriptors).
  int PackThrough(const std::string& before, const std::vector<std::string>& arguments,
                  const std::string& after = "") {
    std::vector<std::string> shell = {"-c", before + " \"$0\" \"$@\" 2>stderr " + after,
                                      std::string(test_config::kBinDir) + "/quorvel-pack"};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return RunIn(folder.path(), "/bin/sh", shell, folder / "stdout");
  }
  void SetUp() override { WritePassphraseFile("passphrase.txt", kPassphrase); }
  void WritePassphraseFile(const std::string& name, const std::string& line,
                           std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write) {
    WriteFileBytes(folder / name, BytesOf(line + "\n"));
    std::filesystem::permissions(folder / name, mode);
  }
  std::string Printed() { return TextOf(ReadFileBytes(folder / "stdout")); }
  std::string Complaint() { return TextOf(ReadFileBytes(folder / "stderr")); }

  // keygen into `keyFile` under passphrase.txt; the printed public key
  // without its line break.
  std::string Keygen(const std::string& keyFile) {
    EXPECT_EQ(Pack({"keygen", "--passphrase-file", "passphrase.txt", keyFile}), 0) << Complaint();
    std::string printed = Printed();
    EXPECT_TRUE(!printed.empty() && printed.back() == '\n');
    return printed.empty() ? printed : printed.substr(0, printed.size() - 1);
  }

  // Signs 1.2.4.BIN as 1.2.4 with `keyFile` into `signature`, the
  // passphrase coming as `how` says; the exit status.
  int SignWith(const std::string& keyFile, const std::string& signature,
               const std::vector<std::string>& passphraseOption = {}) {
    std::vector<std::string> arguments = {"sign"};
    arguments.insert(arguments.end(), passphraseOption.begin(), passphraseOption.end());
    arguments.insert(arguments.end(), {"1.2.4.BIN", "1.2.4", keyFile, signature});
    return Pack(arguments);
  }
  // The public key openssl derives from `keyFile` (passphrase.txt opens it).
  std::string OpensslPublicKey(const std::string& keyFile) {
    std::filesystem::remove(folder / "public.der");
    EXPECT_EQ(RunIn(folder.path(), kOpenssl,
                    {"pkey", "-in", keyFile, "-passin", "file:passphrase.txt", "-pubout", "-outform",
                     "DER", "-out", "public.der"}),
              0);
    Bytes der = ReadFileBytes(folder / "public.der");
    return platform::Base64Encode(der.data(), der.size());
  }

  static constexpr char kPassphrase[] = "a passphrase of the release team";
  TempDir folder;
};

TEST_F(SigningTool, KeygenWritesAnEncryptedOwnerOnlyPkcs8KeyAndPrintsOnlyItsPublicHalf) {
  std::string publicKey = Keygen("vendor.pem");
  std::string pem = TextOf(ReadFileBytes(folder / "vendor.pem"));
  EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << "encrypted PKCS#8 PEM";
  struct stat info {};
  ASSERT_EQ(stat((folder / "vendor.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // PBES2 with scrypt and AES-256-CBC, as openssl reads the structure.
  ASSERT_EQ(RunIn(folder.path(), kOpenssl, {"asn1parse", "-in", "vendor.pem"}, folder / "asn1.txt"), 0);
  std::string structure = TextOf(ReadFileBytes(folder / "asn1.txt"));
  EXPECT_NE(structure.find(":PBES2"), std::string::npos) << structure;
  EXPECT_NE(structure.find(":scrypt"), std::string::npos) << structure;
  EXPECT_NE(structure.find(":aes-256-cbc"), std::string::npos) << structure;

  // openssl opens the key file with the passphrase, and only with it, and
  // derives the same public key.
  EXPECT_EQ(OpensslPublicKey("vendor.pem"), publicKey);
  EXPECT_NE(RunIn(folder.path(), kOpenssl,
                  {"pkey", "-in", "vendor.pem", "-passin", "pass:another passphrase", "-noout"}),
            0);

  // Nothing of the private key or the passphrase reaches the terminal.
  std::string output = Printed() + Complaint();
  EXPECT_EQ(output.find(kPassphrase), std::string::npos) << "the passphrase was printed";
  size_t bodyStart = pem.find('\n') + 1;
  for (size_t at = bodyStart; at < pem.size() && pem.compare(at, 5, "-----") != 0;) {
    size_t end = pem.find('\n', at);
    std::string line = pem.substr(at, end - at);
    EXPECT_EQ(output.find(line), std::string::npos) << "a line of the private key was printed";
    at = end + 1;
  }
}

TEST_F(SigningTool, KeygenNeverReplacesAKeyFile) {
  WriteFileBytes(folder / "vendor.pem", BytesOf("the only copy of a key"));
  EXPECT_EQ(Pack({"keygen", "--passphrase-file", "passphrase.txt", "vendor.pem"}), 1);
  EXPECT_EQ(TextOf(ReadFileBytes(folder / "vendor.pem")), "the only copy of a key");
  EXPECT_TRUE(Printed().empty());
}

TEST_F(SigningTool, WhatSignMakesVerifiesWithThePrintedKeyForItsVersionOnly) {
  std::string publicKey = Keygen("vendor.pem");
  std::string strangerKey = Keygen("stranger.pem");
  Bytes package(100000, 'p');
  package[99999] = 'q';
  WriteFileBytes(folder / "1.2.4.BIN", package);
  ASSERT_EQ(SignWith("vendor.pem", "1.2.4.BIN.sig", {"--passphrase-file", "passphrase.txt"}), 0)
      << Complaint();
  EXPECT_EQ(ReadFileBytes(folder / "1.2.4.BIN.sig").size(), 64u);
  EXPECT_TRUE(Printed().empty());

  EXPECT_EQ(Pack({"verify", "1.2.4.BIN", "1.2.4", publicKey, "1.2.4.BIN.sig"}), 0) << Complaint();
  EXPECT_EQ(Pack({"verify", "1.2.4.BIN", "1.2.5", publicKey, "1.2.4.BIN.sig"}), 1);
  EXPECT_EQ(Pack({"verify", "1.2.4.BIN", "1.2.4", strangerKey, "1.2.4.BIN.sig"}), 1);
  package[0] ^= 1;
  WriteFileBytes(folder / "1.2.4.BIN", package);
  EXPECT_EQ(Pack({"verify", "1.2.4.BIN", "1.2.4", publicKey, "1.2.4.BIN.sig"}), 1);
  EXPECT_NE(Complaint().find("does not verify"), std::string::npos) << Complaint();
}

TEST_F(SigningTool, FailuresSayWhyInOneLineAndWriteNothing) {
  std::string publicKey = Keygen("vendor.pem");
  WriteFileBytes(folder / "1.2.4.BIN", BytesOf("package"));
  ASSERT_EQ(SignWith("vendor.pem", "good.sig", {"--passphrase-file", "passphrase.txt"}), 0) << Complaint();
  WriteFileBytes(folder / "short.sig", Bytes(63, 1));
  WritePassphraseFile("wrong.txt", "not the passphrase of this key");
  WritePassphraseFile("empty.txt", "");
  WritePassphraseFile("short.txt", "eleven char");
  WritePassphraseFile("loose.txt", kPassphrase,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                          std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  WriteFileBytes(folder / "long.txt", Bytes(2000, 'x'));
  std::filesystem::permissions(folder / "long.txt", std::filesystem::perms::owner_read);
  const std::vector<std::string> pass = {"--passphrase-file", "passphrase.txt"};
  ASSERT_EQ(RunIn(folder.path(), kOpenssl,
                  {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-aes256", "-pass", "pass:secret", "-out", "encrypted.pem"}),
            0);
  ASSERT_EQ(RunIn(folder.path(), kOpenssl,
                  {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp384r1",
                   "-out", "p384.pem"}),
            0);
  std::vector<std::string> before = test_support::ListFolder(folder.path());

  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {{"keygen"}, 2},
      {{"keygen", "new.pem"}, 2},  // a new key file is always encrypted
      {{"keygen", "--passphrase-file", "passphrase.txt", "--passphrase-fd", "0", "new.pem"}, 2},
      {{"keygen", "--passphrase-fd", "three", "new.pem"}, 2},
      {{"keygen", "new.pem", "--passphrase-file"}, 2},
      {{"keygen", "--passphrase-file", "short.txt", "new.pem"}, 1},
      {{"keygen", "--passphrase-file", "missing.txt", "new.pem"}, 1},
      {{"keygen", "--passphrase-fd", "9", "new.pem"}, 1},  // not open
      {{"protect-key", "--passphrase-file", "passphrase.txt", "vendor.pem", "new.pem"}, 1},  // encrypted already
      {{"protect-key", "vendor.pem", "new.pem"}, 2},
      {{"sign", "1.2.4.BIN", "1.2.4", "vendor.pem"}, 2},
      {{"sign", "1.2.4.BIN", "1.2.4", "vendor.pem", "out.sig"}, 1},  // no passphrase
      {{"sign", "--passphrase-file", "wrong.txt", "1.2.4.BIN", "1.2.4", "vendor.pem", "out.sig"}, 1},
      {{"sign", "--passphrase-file", "empty.txt", "1.2.4.BIN", "1.2.4", "vendor.pem", "out.sig"}, 1},
      {{"sign", "--passphrase-file", "loose.txt", "1.2.4.BIN", "1.2.4", "vendor.pem", "out.sig"}, 1},
      {{"sign", "--passphrase-file", "long.txt", "1.2.4.BIN", "1.2.4", "vendor.pem", "out.sig"}, 1},
      {{"verify", "1.2.4.BIN", "1.2.4", publicKey}, 2},
      {{"sign", pass[0], pass[1], "1.2.4.BIN", "1.2", "vendor.pem", "out.sig"}, 1},
      {{"sign", pass[0], pass[1], "1.2.4.BIN", "1.2.4.0", "vendor.pem", "out.sig"}, 1},
      {{"sign", pass[0], pass[1], "1.2.4.BIN", "1..4", "vendor.pem", "out.sig"}, 1},
      {{"sign", pass[0], pass[1], "1.2.4.BIN", "01.2.4", "vendor.pem", "out.sig"}, 1},
      {{"sign", pass[0], pass[1], "1.2.4.BIN", "-1.2.4", "vendor.pem", "out.sig"}, 1},
      {{"sign", pass[0], pass[1], "1.2.4.BIN", "4294967296.0.0", "vendor.pem", "out.sig"}, 1},
      {{"sign", pass[0], pass[1], "1.2.4.BIN", "1.2.x", "vendor.pem", "out.sig"}, 1},
      {{"sign", pass[0], pass[1], "missing.BIN", "1.2.4", "vendor.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "1.2.4", "missing.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "1.2.4", "1.2.4.BIN", "out.sig"}, 1},
      // Refused, not prompted for: the test would hang on a prompt.
      {{"sign", "1.2.4.BIN", "1.2.4", "encrypted.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "1.2.4", "p384.pem", "out.sig"}, 1},
      {{"verify", "1.2.4.BIN", "1.2.4", "", "good.sig"}, 1},
      {{"verify", "1.2.4.BIN", "1.2.4", "not-a-key", "good.sig"}, 1},
      {{"verify", "1.2.4.BIN", "1.2.4", publicKey, "missing.sig"}, 1},
      {{"verify", "1.2.4.BIN", "1.2.4", publicKey, "short.sig"}, 1},
      {{"verify", "missing.BIN", "1.2.4", publicKey, "good.sig"}, 1},
      {{"verify", "1.2.4.BIN", "1.2.3", publicKey, "good.sig"}, 1},
  };
  for (const Case& row : cases) {
    std::string command;
    for (const std::string& argument : row.arguments) command += argument.substr(0, 12) + " ";
    SCOPED_TRACE(command);
    EXPECT_EQ(Pack(row.arguments), row.status);
    std::string complaint = Complaint();
    if (row.status == 1) {
      EXPECT_EQ(complaint.rfind("quorvel-pack: ", 0), 0u) << complaint;
      EXPECT_EQ(complaint.find('\n'), complaint.size() - 1) << "one line: " << complaint;
    }
    EXPECT_TRUE(Printed().empty());
    EXPECT_EQ(complaint.find(kPassphrase), std::string::npos) << "the passphrase was printed";
  }
  EXPECT_EQ(test_support::ListFolder(folder.path()), before) << "nothing written on failure";
}

// The passphrase arrives the ways a release script hands it over: a file,
// a descriptor opened on one, a pipe, standard input; a line end after it,
// or none, or a CRLF, makes no difference.
TEST_F(SigningTool, TakesThePassphraseFromAFileOrADescriptor) {
  std::string publicKey = Keygen("vendor.pem");
  WriteFileBytes(folder / "1.2.4.BIN", BytesOf("package"));
  WriteFileBytes(folder / "crlf.txt", BytesOf(std::string(kPassphrase) + "\r\nsecond line\n"));
  std::filesystem::permissions(folder / "crlf.txt", std::filesystem::perms::owner_read);
  struct Case {
    const char* how;
    std::string before;
    std::vector<std::string> option;
    std::string after;
  };
  const std::string pass = kPassphrase;
  const Case cases[] = {
      {"a file", "exec", {"--passphrase-file", "passphrase.txt"}, ""},
      {"a file with CRLF and a second line", "exec", {"--passphrase-file", "crlf.txt"}, ""},
      {"descriptor 3 open on a file", "exec", {"--passphrase-fd", "3"}, "3<passphrase.txt"},
      {"a pipe on descriptor 0", "printf '%s' '" + pass + "' |", {"--passphrase-fd", "0"}, ""},
      {"a pipe on descriptor 5, after the arguments", "printf '%s\\n' '" + pass + "' |", {}, "5<&0"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.how);
    std::filesystem::remove(folder / "out.sig");
    std::vector<std::string> arguments = {"sign"};
    arguments.insert(arguments.end(), row.option.begin(), row.option.end());
    arguments.insert(arguments.end(), {"1.2.4.BIN", "1.2.4", "vendor.pem", "out.sig"});
    if (row.option.empty()) arguments.insert(arguments.end(), {"--passphrase-fd", "5"});
    ASSERT_EQ(PackThrough(row.before, arguments, row.after), 0) << Complaint();
    EXPECT_EQ(Complaint(), "") << "no warning for a protected key";
    EXPECT_EQ(Pack({"verify", "1.2.4.BIN", "1.2.4", publicKey, "out.sig"}), 0) << Complaint();
  }
}

// A key file made before keys were encrypted still signs, saying so each
// time, and protect-key writes the same key into a new, protected file.
TEST_F(SigningTool, AnUnencryptedKeySignsWithAWarningAndProtectKeyMovesIt) {
  ASSERT_EQ(RunIn(folder.path(), kOpenssl,
                  {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "old.pem"}),
            0);
  const std::string publicKey = OpensslPublicKey("old.pem");
  WriteFileBytes(folder / "1.2.4.BIN", BytesOf("package"));

  ASSERT_EQ(SignWith("old.pem", "old.sig"), 0) << Complaint();
  EXPECT_NE(Complaint().find("warning: old.pem is not passphrase-protected"), std::string::npos)
      << Complaint();
  EXPECT_EQ(Pack({"verify", "1.2.4.BIN", "1.2.4", publicKey, "old.sig"}), 0) << Complaint();

  ASSERT_EQ(Pack({"protect-key", "--passphrase-file", "passphrase.txt", "old.pem", "new.pem"}), 0)
      << Complaint();
  EXPECT_EQ(Printed(), publicKey + "\n") << "the same key pair";
  EXPECT_EQ(TextOf(ReadFileBytes(folder / "new.pem")).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(OpensslPublicKey("new.pem"), publicKey);
  ASSERT_EQ(SignWith("new.pem", "new.sig", {"--passphrase-file", "passphrase.txt"}), 0) << Complaint();
  EXPECT_EQ(Complaint(), "");
  EXPECT_EQ(Pack({"verify", "1.2.4.BIN", "1.2.4", publicKey, "new.sig"}), 0) << Complaint();

  // Never over an existing file.
  EXPECT_EQ(Pack({"protect-key", "--passphrase-file", "passphrase.txt", "old.pem", "new.pem"}), 1);
  EXPECT_EQ(OpensslPublicKey("new.pem"), publicKey);
}

}  // namespace
