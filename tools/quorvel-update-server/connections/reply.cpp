/*
 * The answer every hello gets (see reply.h).
 */
#include "connections/reply.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "link/protocol.h"

namespace {

// The largest file pushed or played: a pushed size must fit the u32 field,
// and the whole reply is held in memory once.
constexpr uint64_t REPLY_FILE_MAX = 512ull * 1024 * 1024;

void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<uint8_t>(value >> shift));
  }
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes, const char* option,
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

// The pushed executable framed as a begin, full chunks, and its final piece
// as the last message (an empty file: a begin and an empty last message).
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

}  // namespace

bool BuildReply(const ServerConfig& config, std::vector<uint8_t>& reply, std::string& error) {
  std::vector<uint8_t> file;
  switch (config.mode) {
  case AnswerMode::RecordOnly: return true;
  case AnswerMode::VersionNotice:
    AppendU16(reply, MSG_VERSION_NOTICE);
    AppendU32(reply, config.major);
    AppendU32(reply, config.minor);
    AppendU32(reply, config.patch);
    AppendU32(reply, config.sizeThousandthsMiB);
    return true;
  case AnswerMode::Push:
    if (!ReadFile(config.pushPath, file, "--push", error)) {
      return false;
    }
    FramePush(file, reply);
    return true;
  case AnswerMode::Script: return ReadFile(config.scriptPath, reply, "--script", error);
  }
  return true;
}

