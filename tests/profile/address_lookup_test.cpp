/*
 * The public address lookup end to end: fetched from a local HTTP server in
 * the encodings and shapes the address page comes in, and stored into the
 * profile as the worker stores it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "support/page_server.h"
#include "platform/codepage.h"
#include "profile/machine_profile.h"
#include "profile/profile_fill.h"
#include "profile/public_address.h"

namespace {

using page_test::Page;
using page_test::PageResponse;
using page_test::PageServer;

const std::string UTF8_BEIJING = "\xE5\x8C\x97\xE4\xBA\xAC";  // 北京
const std::string GBK_BEIJING = "\xB1\xB1\xBE\xA9";

std::string AddressPage(const std::string& charsetMeta, const std::string& address) {
  return "<html><head>" + charsetMeta + "<title>IP</title></head><body><dl>"
         "<dd class=\"fz24\">" + address + "</dd><dd>elsewhere</dd></dl></body></html>";
}

struct LookupCase {
  const char* name;
  PageResponse response;
  std::optional<std::string> expected;  // with GBK as the system code page
};

PageResponse Trickled(PageResponse response, size_t pieceSize) {
  response.pieceSize = pieceSize;
  response.pauseMs = 1;
  return response;
}

void PrintTo(const LookupCase& row, std::ostream* out) { *out << row.name; }

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, TakesTheTextBetweenTheMarkers) {
  PageServer server({{"/address", GetParam().response}});
  EXPECT_EQ(LookupPublicAddressAt(server.Url("/address"), platform::CODE_PAGE_GBK), GetParam().expected);
}

// The address stands at bytes 3990-4019: inside the first pass's window when
// every read delivers its full 2048 bytes, and across the boundary of two
// windows if reads stopped at the server's 1000-byte pieces.
std::string AddressNearTheEndOfThePass() {
  std::string page = std::string(3990, ' ') + "<dd class=\"fz24\">10.0.0.1</dd>";
  return page + std::string(3000, ' ');
}

// The start marker at byte 4090 and the end marker in the next pass.
std::string MarkersAcrossTwoPasses() {
  return std::string(4090, ' ') + "<dd class=\"fz24\">10.0.0.1</dd>" + std::string(3000, ' ');
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Lookup,
    testing::Values(
        LookupCase{"GbkPage",
                   Page(AddressPage("<meta charset=gbk>", "1.2.3.4 " + GBK_BEIJING)),
                   "1.2.3.4 " + GBK_BEIJING},
        LookupCase{"Utf8PageIsConverted",
                   Page(AddressPage("<meta charset=\"utf-8\">", "1.2.3.4 " + UTF8_BEIJING)),
                   "1.2.3.4 " + GBK_BEIJING},
        LookupCase{"NoCharsetIsLeftAlone", Page(AddressPage("", "1.2.3.4 " + UTF8_BEIJING)),
                   "1.2.3.4 " + UTF8_BEIJING},
        LookupCase{"LineBreaksBecomeSpaces", Page(AddressPage("", "\r\n  1.2.3.4\r\n")),
                   "    1.2.3.4  "},
        LookupCase{"TrickledPageReadInFullPieces",
                   Trickled(Page(AddressNearTheEndOfThePass()), 1000), "10.0.0.1"},
        LookupCase{"MarkersSplitAcrossPasses", Trickled(Page(MarkersAcrossTwoPasses()), 700),
                   std::nullopt},
        LookupCase{"NoMarkers", Page("<html>busy</html>"), std::nullopt}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

TEST(Lookup, NoServerYieldsNothingAndTheProfileGetsTheDefault) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(page_test::UnusedLoopbackPort()) + "/address";
  std::optional<std::string> address = LookupPublicAddressAt(url, platform::CODE_PAGE_GBK);
  EXPECT_EQ(address, std::nullopt);
  MachineProfile profile;
  std::memset(&profile, 0xAA, sizeof profile);
  StorePublicAddress(profile, address);
  EXPECT_EQ(std::string(profile.szPublicAddr, sizeof profile.szPublicAddr),
            std::string("0.0.0.0\0\0\0\0\0\0\0\0\0", 16));
}

}  // namespace
