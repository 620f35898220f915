/*
 * Versions on quorvel-pack's command line: major.minor.patch in decimal,
 * without signs or leading zeros, each number at most 2^32 - 1, exactly as
 * the signed statements spell them.
 */
#pragma once

#include <string>

#include "core/version.h"

bool ParseVersion(const std::string& text, VersionTriple& version);
