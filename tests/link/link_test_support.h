/*
 * What the link tests share: server messages built byte by byte, a receiver
 * fed from a byte buffer, a fresh install folder as the working directory,
 * and the reference update server started as a child process.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "support/test_support.h"

namespace link_test {

// Little-endian message bytes, appended in order.
class ByteScript {
public:
  ByteScript& U16(uint16_t value);
  ByteScript& U32(uint32_t value);
  ByteScript& Raw(const std::vector<uint8_t>& bytes);
  ByteScript& VersionNotice(uint32_t major, uint32_t minor, uint32_t patch, uint32_t size);
  ByteScript& PackageBegin(uint32_t size);
  // A chunk (or, with `last`, a last message) carrying `bytes`.
  ByteScript& PackageData(const std::vector<uint8_t>& bytes, bool last);
  ByteScript& ServerClose(const std::string& text);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
};

// Feeds a receiver from a byte buffer, as if the server had sent it and then
// closed the connection; records the pauses and closes the receiver asked for.
struct FedStream {
  explicit FedStream(std::vector<uint8_t> streamBytes) : bytes(std::move(streamBytes)) {}
  ReceiverIo Io();
  std::vector<uint8_t> bytes;
  size_t consumed = 0;
  std::vector<uint32_t> pauses;
  int closes = 0;
};

// Puts the shared state back as a fresh process has it, with this installed
// version and language in the settings block.
void ResetLinkState(uint32_t language = 9, uint32_t major = 0, uint32_t minor = 0,
                    uint32_t patch = 0);

// The status text the window would draw now.
std::string CurrentText();

// A fresh folder that is the working directory for the object's life.
class InstallFolder {
public:
  InstallFolder();
  ~InstallFolder();
  std::string operator/(const std::string& name) const { return folder_ / name; }
  const std::string& path() const { return folder_.path(); }

private:
  test_support::TempDir folder_;
  std::string previous_;
};

std::vector<uint8_t> PatternBytes(size_t size, uint8_t seed);

// The reference update server on free loopback ports (or fixed ones), with
// its database in a temporary folder.
class ReferenceServer {
public:
  // Starts it with `arguments` added; false when it did not report its ports.
  // With `captureErrors` its standard error goes to errorsPath() (started by
  // /bin/sh, which execs the server: the process is the server's).
  bool Start(const std::vector<std::string>& arguments, uint16_t linkPort = 0,
             uint16_t pagePort = 0, bool captureErrors = false);
  uint16_t linkPort() const { return linkPort_; }
  uint16_t pagePort() const { return pagePort_; }
  std::string databasePath() const { return folder_ / "hellos.db"; }
  std::string outputPath() const { return folder_ / "server.out"; }
  std::string errorsPath() const { return folder_ / "server.err"; }
  test_support::ChildProcess& process() { return process_; }
  const test_support::TempDir& folder() const { return folder_; }

private:
  test_support::TempDir folder_;
  test_support::ChildProcess process_;
  uint16_t linkPort_ = 0;
  uint16_t pagePort_ = 0;
};

// Waits up to `timeoutMs` for `condition`, looking every 10 ms.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A connected loopback socket to `port`, or -1.
int ConnectLoopback(uint16_t port);
// Everything `fd` receives until its peer closes it or it stays silent for
// `quietMs`.
std::string ReceiveUntilQuiet(int fd, int quietMs);

}  // namespace link_test
