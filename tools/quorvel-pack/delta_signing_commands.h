/*
 * quorvel-pack's delta signatures (see delta_signing_commands.cpp). Each
 * returns the tool's exit status: 0 done, 1 failed (one line on standard
 * error). The versions and the executables' hashes come from DELTA's header.
 */
#pragma once

#include <string>

int SignDeltaCommand(const std::string& deltaPath, const std::string& privateKeyPath,
                     const std::string& signaturePath);
int VerifyDeltaCommand(const std::string& deltaPath, const std::string& publicKey,
                       const std::string& signaturePath);
