/*
 * Plays the server's side of the link for tests, either from memory or with the real server
 * program. ByteScript builds the byte stream, and FedStream hands it to the receiver through the
 * ReceiverIo callbacks while noting what the receiver asks for. The receiver works on process-wide
 * state and on the working directory, so ResetLinkState and InstallFolder give a test a known
 * start for both. ReferenceServer instead runs the server as a child and learns its ports by
 * polling the file that takes its output.
 */
#include "link_test_support.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/update_state.h"
#include "link/connection.h"
#include "settings/settings_block.h"
#include "test_config.h"

namespace link_test {

ByteScript& ByteScript::U16(uint16_t value) {
  // Low byte first: 0x1234 is appended as 34 12.
  bytes_.push_back(static_cast<uint8_t>(value));
  bytes_.push_back(static_cast<uint8_t>(value >> 8));
  return *this;
}

ByteScript& ByteScript::U32(uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes_.push_back(static_cast<uint8_t>(value >> shift));
  }
  return *this;
}

ByteScript& ByteScript::Raw(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

ByteScript& ByteScript::VersionNotice(uint32_t major, uint32_t minor, uint32_t patch,
                                      uint32_t size) {
  return U16(MSG_VERSION_NOTICE).U32(major).U32(minor).U32(patch).U32(size);
}

ByteScript& ByteScript::PackageBegin(uint32_t size) { return U16(MSG_PACKAGE_BEGIN).U32(size); }

ByteScript& ByteScript::PackageData(const std::vector<uint8_t>& bytes, bool last) {
  // The byte count precedes the payload as 32 bits, so an empty `bytes` still makes a complete
  // message with length 0.
  U16(last ? MSG_PACKAGE_LAST : MSG_PACKAGE_CHUNK).U32(static_cast<uint32_t>(bytes.size()));
  return Raw(bytes);
}

ByteScript& ByteScript::ServerClose(const std::string& text) {
  // The length is 16 bits here, unlike the 32 bits of package messages, and no terminator follows
  // the text. The text must therefore stay within 65535 bytes for the count to match.
  U16(MSG_SERVER_CLOSE).U16(static_cast<uint16_t>(text.size()));
  return Raw(std::vector<uint8_t>(text.begin(), text.end()));
}

ReceiverIo FedStream::Io() {
  ReceiverIo io;
  // The callbacks hold `this`, so the FedStream must outlive the ReceiverIo and stay at the same
  // address.
  io.readExactly = [this](void* buffer, int32_t length) {
    // A read is all or nothing. With 10 bytes, 8 of them consumed, a read of 4 leaves the buffer
    // untouched, uses up the rest and fails, as on a closed connection. A negative length becomes
    // a huge size_t and fails the same way.
    if (bytes.size() - consumed < static_cast<size_t>(length)) {
      consumed = bytes.size();
      return false;
    }
    std::memcpy(buffer, bytes.data() + consumed, static_cast<size_t>(length));
    consumed += static_cast<size_t>(length);
    return true;
  };
  // Pauses are only recorded, never slept, so retry delays cost a test no time.
  io.pause = [this](uint32_t milliseconds) { pauses.push_back(milliseconds); };
  io.closeConnection = [this] { ++closes; };
  return io;
}

void ResetLinkState(uint32_t language, uint32_t major, uint32_t minor, uint32_t patch) {
  updateState.phase.store(Waiting);
  updateState.expectedBytes.store(1.0f);
  updateState.downloadedBytes.store(0.0f);
  updateState.packageSize.store(0);
  SetMessageText("");
  std::memset(updateState.objectKey, 0, sizeof updateState.objectKey);
  updateState.announcedVersion = VersionTriple{};
  std::memset(settingsBlock.bytes, 0, sizeof settingsBlock.bytes);
  // Stores the language low byte first, whatever the host's byte order: 0x0804 becomes 04 08 00
  // 00. It has to come after the memset, which clears the whole block.
  for (int i = 0; i < 4; ++i) {
    settingsBlock.bytes[SETTINGS_LANGUAGE_OFFSET + i] = static_cast<uint8_t>(language >> (8 * i));
  }
  SetInstalledVersion({major, minor, patch});
  updateState.pushedPackageInstalled.store(false);
  updateState.helloSent.store(false);
  linkSocket.store(platform::NO_SOCKET);
  serverAddressText[0] = '\0';
}

InstallFolder::InstallFolder() {
  std::error_code error;
  // Must be read before the move below, since the destructor returns to it.
  previous_ = std::filesystem::current_path(error).string();
  std::filesystem::current_path(folder_.path(), error);
  if (error) {
    std::fprintf(stderr, "cannot enter %s\n", folder_.path().c_str());
  }
}

InstallFolder::~InstallFolder() {
  std::error_code error;
  // Members are destroyed after this body, so the process has left the folder by the time folder_
  // goes.
  std::filesystem::current_path(previous_, error);
}

std::vector<uint8_t> PatternBytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // The same seed gives the same bytes on every run, and a shorter size gives a prefix of a longer
  // one. The arithmetic wraps at 32 bits by design, and the + 1 keeps seed 0 from starting at
  // state 0. Bytes come from bits 16 to 23 because the low bits of such a generator repeat
  // quickly.
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

bool ReferenceServer::Start(const std::vector<std::string>& arguments, uint16_t linkPort,
                            uint16_t pagePort, bool captureErrors) {
  std::vector<std::string> all = {"--bind",         "127.0.0.1",
                                  "--port",         std::to_string(linkPort),
                                  "--address-port", std::to_string(pagePort),
                                  "--database",     databasePath()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::string program = std::string(test_config::kBinDir) + "/quorvel-update-server";
  if (captureErrors) {
    // Through a pipe, so that a file size limit put on the server (a full
    // disk played in a test) does not also silence its reports.
    std::string pipe = folder_ / "server.err.pipe";
    // The script's $0 is the server program and "$@" the options already in `all`, which is why
    // these go in front. The pipe must exist before either side opens it, and cat runs in the
    // background because opening a pipe blocks until the other end is opened too. The exec keeps
    // the process id, so process_ controls the server and not a shell.
    all.insert(all.begin(), {"-c", "mkfifo '" + pipe + "' && (cat '" + pipe + "' >'" +
                                       errorsPath() + "' &) && exec \"$0\" \"$@\" 2>'" + pipe +
                                       "'",
                             program});
    program = "/bin/sh";
  }
  if (!process_.Start(program, all, folder_.path(), {}, outputPath())) {
    return false;
  }
  return WaitFor(
      [&] {
        // The console's line, when it has one, comes before the ports'.
        std::ifstream in(outputPath());
        // The file is reopened and read from the top at each look, since the server may still be
        // writing it. The ports are taken from the report because the requested ones may be 0.
        for (std::string line; std::getline(in, line);) {
          unsigned link = 0, page = 0;
          if (std::sscanf(line.c_str(),
                          "quorvel-update-server: link port %u, address page port %u", &link,
                          &page) == 2) {
            linkPort_ = static_cast<uint16_t>(link);
            pagePort_ = static_cast<uint16_t>(page);
            return true;
          }
        }
        return false;
      },
      5000);
}

std::string CurrentText() {
  char text[MESSAGE_TEXT_SIZE];
  CopyMessageText(text);
  return text;
}

}  // namespace link_test
