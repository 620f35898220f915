/*
 * What both verify commands (verify, verify-delta) read before they check
 * anything: the public key as its setting value, and the signature file.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/package_signature.h"

// Decodes `publicKeyText` (a QUORVEL_PACKAGE_PUBLIC_KEY value) into `key`
// and reads the signature file at `signaturePath` into `signature`. False,
// with one line in `error`, when the key is not a P-256 key's or the file
// cannot be read or is far longer than a signature (it is not read whole).
bool ReadVerificationInputs(const std::string& publicKeyText, const std::string& signaturePath,
                            PackageSigningKey& key, std::vector<uint8_t>& signature, std::string& error);
