/*
 * Fuzz target: arbitrary page bytes through the address lookup's passes, the
 * charset decision, the conversion and the extraction. It exists to show that
 * no page makes the lookup read or write out of bounds, and that whatever it
 * extracts carries no control characters.
 *
 * The first input byte picks the system code page the UTF-8 windows are
 * converted into; the rest is the page.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/codepage.h"
#include "profile/machine_profile.h"
#include "profile/profile_fill.h"
#include "profile/public_address.h"

namespace {

constexpr uint32_t CODE_PAGES[] = {platform::CODE_PAGE_GBK, platform::CODE_PAGE_UTF8,
                                   platform::CODE_PAGE_US_ASCII};

void CheckAddress(const std::optional<std::string>& address) {
  if (!address) {
    return;
  }
  for (char c : *address) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x01 && byte <= 0x1F) {
      std::abort();
    }
  }
  MachineProfile profile{};
  StorePublicAddress(profile, address);
  if (profile.szPublicAddr[PUBLIC_ADDRESS_SIZE - 1] != '\0') {
    std::abort();  // the field must stay zero-terminated
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint32_t codePage = CODE_PAGES[data[0] % 3];
  const std::string page(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t at = 0;
  std::optional<std::string> address = ReadAddressFromPage(
      [&](char* buffer, size_t wanted) {
        size_t length = std::min(wanted, page.size() - at);
        page.copy(buffer, length, at);
        at += length;
        return length;
      },
      codePage);
  CheckAddress(address);

  // The same steps on the whole input as one text, beyond the 4096 bytes a
  // window can hold.
  WindowIsUtf8(page.c_str());
  CheckAddress(ExtractAddress(page.c_str()));
  return 0;
}
