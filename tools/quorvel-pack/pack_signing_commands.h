/*
 * quorvel-pack's signing commands (see pack_signing_commands.cpp). Each
 * returns the tool's exit status: 0 done, 1 failed (one line on standard
 * error).
 */
#pragma once

#include <string>

int KeygenCommand(const std::string& privateKeyPath);
int SignCommand(const std::string& packagePath, const std::string& version,
                const std::string& privateKeyPath, const std::string& signaturePath);
int VerifyCommand(const std::string& packagePath, const std::string& version,
                  const std::string& publicKey, const std::string& signaturePath);
