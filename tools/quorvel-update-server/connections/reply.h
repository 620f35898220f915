/*
 * The answer every hello gets, built once at start and shared by every
 * connection: nothing, a version notice, a pushed executable (a begin, full
 * chunks and the final piece as the last message), or a file of raw
 * messages played byte for byte.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/server_config.h"

// Fills `reply` for the configured mode. False with a one-line `error` when a
// pushed or played file cannot be read whole or is larger than 512 MiB.
bool BuildReply(const ServerConfig& config, std::vector<uint8_t>& reply, std::string& error);
