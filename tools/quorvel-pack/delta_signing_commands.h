/*
 * quorvel-pack's delta signatures (see delta_signing_commands.cpp), run by
 * the signing commands' dispatcher (pack_signing_commands.h). Each returns
 * the tool's exit status: 0 done, 1 failed (one line on standard error). The
 * versions and the executables' hashes come from DELTA's header.
 */
#pragma once

#include <string>

#include "passphrase_source.h"

int SignDeltaCommand(const std::string& deltaPath, const std::string& privateKeyPath,
                     const std::string& signaturePath, const PassphraseSource& passphrase);
int VerifyDeltaCommand(const std::string& deltaPath, const std::string& publicKey,
                       const std::string& signaturePath);
