/*
 * The answers hellos get, built once (at start, or when the release state
 * changes) and shared by every connection: nothing, a version notice, a
 * pushed executable (a begin, full chunks and the final piece as the last
 * message), or a file of raw messages played byte for byte.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/release_state.h"
#include "records/server_config.h"

// The largest file pushed or played: a pushed size must fit the u32 field,
// and the whole reply is held in memory once.
inline constexpr uint64_t REPLY_FILE_MAX = 512ull * 1024 * 1024;

// Reads a file to push or play. False with a one-line `error`, naming
// `option`, when it cannot be read whole or is larger than REPLY_FILE_MAX.
bool ReadReplyFile(const std::string& path, std::vector<uint8_t>& bytes, const char* option,
                   std::string& error);

// The pushed executable framed as a begin, full chunks, and its final piece
// as the last message (an empty file: a begin and an empty last message).
void FramePush(const std::vector<uint8_t>& file, std::vector<uint8_t>& reply);

void AppendVersionNotice(std::vector<uint8_t>& reply, uint32_t major, uint32_t minor,
                         uint32_t patch, uint32_t sizeThousandthsMiB);

// What the chosen hellos of a release get: its notice or its push.
std::vector<uint8_t> ReleaseReply(const Release& release);

// Fills `reply` for the configured mode. False with a one-line `error` when a
// pushed or played file cannot be read whole or is larger than 512 MiB.
bool BuildReply(const ServerConfig& config, std::vector<uint8_t>& reply, std::string& error);
