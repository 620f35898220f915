/*
 * quorvel-pack keygen, sign and verify as the vendor runs them: the key file
 * is PKCS#8, owner-only and never printed, what keygen prints is the key
 * that verifies what sign made, and every failure is one line on standard
 * error with status 1 (2 for a wrong command line) that writes nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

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
  int Pack(const std::vector<std::string>& arguments) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>stderr",
                                      std::string(test_config::kBinDir) + "/quorvel-pack"};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return RunIn(folder.path(), "/bin/sh", shell, folder / "stdout");
  }
  std::string Printed() { return TextOf(ReadFileBytes(folder / "stdout")); }
  std::string Complaint() { return TextOf(ReadFileBytes(folder / "stderr")); }

  // keygen into `keyFile`; the printed public key without its line break.
  std::string Keygen(const std::string& keyFile) {
    EXPECT_EQ(Pack({"keygen", keyFile}), 0) << Complaint();
    std::string printed = Printed();
    EXPECT_TRUE(!printed.empty() && printed.back() == '\n');
    return printed.empty() ? printed : printed.substr(0, printed.size() - 1);
  }

  TempDir folder;
};

TEST_F(SigningTool, KeygenWritesAnOwnerOnlyPkcs8KeyAndPrintsOnlyItsPublicHalf) {
  std::string publicKey = Keygen("vendor.pem");
  std::string pem = TextOf(ReadFileBytes(folder / "vendor.pem"));
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS#8 PEM";
  struct stat info {};
  ASSERT_EQ(stat((folder / "vendor.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // openssl reads the key file and derives the same public key.
  ASSERT_EQ(RunIn(folder.path(), kOpenssl,
                  {"pkey", "-in", "vendor.pem", "-pubout", "-outform", "DER", "-out", "public.der"}),
            0);
  Bytes der = ReadFileBytes(folder / "public.der");
  EXPECT_EQ(publicKey, platform::Base64Encode(der.data(), der.size()));

  // Nothing of the private key reaches the terminal: no line of its body.
  std::string output = Printed() + Complaint();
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
  EXPECT_EQ(Pack({"keygen", "vendor.pem"}), 1);
  EXPECT_EQ(TextOf(ReadFileBytes(folder / "vendor.pem")), "the only copy of a key");
  EXPECT_TRUE(Printed().empty());
}

TEST_F(SigningTool, WhatSignMakesVerifiesWithThePrintedKeyForItsVersionOnly) {
  std::string publicKey = Keygen("vendor.pem");
  std::string strangerKey = Keygen("stranger.pem");
  Bytes package(100000, 'p');
  package[99999] = 'q';
  WriteFileBytes(folder / "1.2.4.BIN", package);
  ASSERT_EQ(Pack({"sign", "1.2.4.BIN", "1.2.4", "vendor.pem", "1.2.4.BIN.sig"}), 0) << Complaint();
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
  ASSERT_EQ(Pack({"sign", "1.2.4.BIN", "1.2.4", "vendor.pem", "good.sig"}), 0) << Complaint();
  WriteFileBytes(folder / "short.sig", Bytes(63, 1));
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
      {{"sign", "1.2.4.BIN", "1.2.4", "vendor.pem"}, 2},
      {{"verify", "1.2.4.BIN", "1.2.4", publicKey}, 2},
      {{"sign", "1.2.4.BIN", "1.2", "vendor.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "1.2.4.0", "vendor.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "1..4", "vendor.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "01.2.4", "vendor.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "-1.2.4", "vendor.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "4294967296.0.0", "vendor.pem", "out.sig"}, 1},
      {{"sign", "1.2.4.BIN", "1.2.x", "vendor.pem", "out.sig"}, 1},
      {{"sign", "missing.BIN", "1.2.4", "vendor.pem", "out.sig"}, 1},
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
  }
  EXPECT_EQ(test_support::ListFolder(folder.path()), before) << "nothing written on failure";
}

}  // namespace
