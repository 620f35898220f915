/*
 * The verify commands' inputs (see signature_inputs.h).
 */
#include "signature_inputs.h"

#include "platform/files.h"

namespace {

// A signature file holds 64 bytes; reading stops well beyond that, so a
// wrong file is reported rather than read whole.
constexpr size_t LARGEST_SIGNATURE_FILE = 4096;

}  // namespace

bool ReadVerificationInputs(const std::string& publicKeyText, const std::string& signaturePath,
                            PackageSigningKey& key, std::vector<uint8_t>& signature, std::string& error) {
  key = DecodePackageSigningKey(publicKeyText);
  if (key.state != PackageSigningKey::State::On) {
    error = "PUBLIC_KEY is not the Base64 of a P-256 public key (as keygen prints it)";
    return false;
  }
  if (!platform::ReadWholeFile(signaturePath, signature, LARGEST_SIGNATURE_FILE)) {
    error = "cannot read " + signaturePath + " (or it is longer than " +
            std::to_string(LARGEST_SIGNATURE_FILE) + " bytes)";
    return false;
  }
  return true;
}
