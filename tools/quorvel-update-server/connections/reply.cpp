/*
 * The answers hellos get (see reply.h).
 */
#include "connections/reply.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "link/protocol.h"

namespace {

void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<uint8_t>(value >> shift));
  }
}

}  // namespace

bool ReadReplyFile(const std::string& path, std::vector<uint8_t>& bytes, const char* option,
              std::string& error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = std::string(option) + " names a file that cannot be read: " + path;
    return false;
  }
  std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > REPLY_FILE_MAX) {
    error = std::string(option) + " file is larger than 512 MiB: " + path;
    return false;
  }
  in.seekg(0);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (bytes.size() != static_cast<size_t>(size)) {
    error = std::string(option) + " file could not be read whole: " + path;
    return false;
  }
  return true;
}

void FramePush(const std::vector<uint8_t>& file, std::vector<uint8_t>& reply) {
  AppendU16(reply, MSG_PACKAGE_BEGIN);
  AppendU32(reply, static_cast<uint32_t>(file.size()));
  size_t offset = 0;
  do {
    size_t piece = std::min<size_t>(PACKAGE_CHUNK_MAX, file.size() - offset);
    bool last = offset + piece == file.size();
    AppendU16(reply, last ? MSG_PACKAGE_LAST : MSG_PACKAGE_CHUNK);
    AppendU32(reply, static_cast<uint32_t>(piece));
    reply.insert(reply.end(), file.begin() + offset, file.begin() + offset + piece);
    offset += piece;
  } while (offset < file.size());
}

void AppendVersionNotice(std::vector<uint8_t>& reply, uint32_t major, uint32_t minor,
                         uint32_t patch, uint32_t sizeThousandthsMiB) {
  AppendU16(reply, MSG_VERSION_NOTICE);
  AppendU32(reply, major);
  AppendU32(reply, minor);
  AppendU32(reply, patch);
  AppendU32(reply, sizeThousandthsMiB);
}

std::vector<uint8_t> ReleaseReply(const Release& release) {
  std::vector<uint8_t> reply;
  if (release.kind == ReleaseKind::Push) {
    FramePush(release.pushFile, reply);
  } else {
    AppendVersionNotice(reply, release.major, release.minor, release.patch,
                        release.sizeThousandthsMiB);
  }
  return reply;
}

bool BuildReply(const ServerConfig& config, std::vector<uint8_t>& reply, std::string& error) {
  std::vector<uint8_t> file;
  switch (config.mode) {
  case AnswerMode::RecordOnly: return true;
  case AnswerMode::VersionNotice:
    AppendVersionNotice(reply, config.major, config.minor, config.patch,
                        config.sizeThousandthsMiB);
    return true;
  case AnswerMode::Push:
    if (!ReadReplyFile(config.pushPath, file, "--push", error)) {
      return false;
    }
    FramePush(file, reply);
    return true;
  case AnswerMode::Script: return ReadReplyFile(config.scriptPath, reply, "--script", error);
  }
  return true;
}

