/*
 * The address page's text handling, fed with windows and pages directly:
 * FindText, the charset decision, the extraction, and the passes.
 */
#include "profile/public_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/codepage.h"

namespace {

// The start marker is 17 bytes long and the end marker 5. The placement sums further down depend
// on these lengths.
const std::string START = "<dd class=\"fz24\">";
const std::string END = "</dd>";

std::string Marked(const std::string& text) { return START + text + END; }

// ---- FindText --------------------------------------------------------------

struct FindCase {
  const char* text;
  const char* pattern;
  // Zero-based byte offset of the first match, or -1 when the pattern does not occur.
  int expected;
};

// An empty pattern matches at 0, even in an empty text, while a pattern longer than the text gives
// -1. Offsets count bytes and not characters: in "\xC4\xE3x" the x is at 2, behind the two high
// bytes.
TEST(FindText, FindsTheFirstExactOccurrence) {
  const FindCase cases[] = {
      {"abc", "b", 1},          {"abcabc", "ca", 2},  {"aaa", "aa", 0},
      {"abc", "", 0},           {"", "", 0},          {"ab", "abc", -1},
      {"abc", "d", -1},         {"abc", "B", -1},     {"\xC4\xE3x", "x", 2},
      {"charset=gbk", "charset=gbk", 0},
  };
  for (const FindCase& row : cases) {
    EXPECT_EQ(FindText(row.text, row.pattern), row.expected)
        << "\"" << row.text << "\" / \"" << row.pattern << "\"";
  }
}

// ---- charset decision ------------------------------------------------------

struct CharsetCase {
  // Becomes the last part of the generated test's name, so it must be unique in its list and hold
  // only letters, digits and underscores.
  const char* name;
  const char* window;
  bool converted;
};

// googletest finds this overload by the argument's type and prints the row's name in its reports.
// Without it the struct would be shown as raw bytes.
void PrintTo(const CharsetCase& row, std::ostream* out) { *out << row.name; }

class CharsetDecision : public testing::TestWithParam<CharsetCase> {};

// What decides is which declaration is found at the smaller offset. In "charset=utf-8
// charset=gb2312" they are at 0 and 14, so the window counts as UTF-8; with the two swapped it
// does not.
TEST_P(CharsetDecision, ConvertsOnlyWindowsThatDeclareUtf8First) {
  EXPECT_EQ(WindowIsUtf8(GetParam().window), GetParam().converted) << GetParam().window;
}

// In QuotedUtf8EarlyPlainLate the quoted form is at 0, gbk at 16 and plain utf-8 at 28. The plain
// form's offset is the one compared, and 28 lies behind 16, so the answer is false.
// UpperEarlyLowerLate works the same way, with gb2312 at 14 and the lower-case utf-8 at 29.
INSTANTIATE_TEST_SUITE_P(
    Windows, CharsetDecision,
    testing::Values(
        CharsetCase{"OnlyUtf8", "<meta charset=utf-8>", true},
        CharsetCase{"OnlyUpperUtf8", "<meta charset=UTF-8>", true},
        CharsetCase{"OnlyQuotedUtf8", "<meta charset=\"utf-8\">", true},
        CharsetCase{"NoDeclaration", "<html>1.2.3.4</html>", false},
        CharsetCase{"OnlyGbk", "charset=gbk", false},
        CharsetCase{"OnlyGb2312Upper", "charset=GB2312", false},
        CharsetCase{"Utf8BeforeGb2312", "charset=utf-8 charset=gb2312", true},
        CharsetCase{"Gb2312BeforeUtf8", "charset=gb2312 charset=utf-8", false},
        CharsetCase{"Utf8BeforeGbk", "charset=utf-8 charset=gbk", true},
        CharsetCase{"Utf8BeforeGB2312Upper", "charset=utf-8 charset=GB2312", true},
        // "GBK" is never compared: with it alone beside utf-8, no conversion.
        CharsetCase{"Utf8ThenUpperGbk", "charset=utf-8 charset=GBK", false},
        CharsetCase{"UpperGbkThenUtf8", "charset=GBK charset=utf-8", false},
        // One later GBK-family declaration is enough.
        CharsetCase{"GbkThenUtf8ThenGb2312", "charset=gbk charset=utf-8 charset=gb2312", true},
        // The plain form wins over an earlier quoted form of the same group,
        // and the utf-8 group over the UTF-8 group.
        CharsetCase{"QuotedUtf8EarlyPlainLate", "charset=\"utf-8\" charset=gbk charset=utf-8",
                    false},
        CharsetCase{"UpperEarlyLowerLate", "charset=UTF-8 charset=gb2312 charset=utf-8", false},
        CharsetCase{"UpperUtf8BeforeGbk", "charset=UTF-8 charset=gbk", true},
        CharsetCase{"QuotedGbkAfterUtf8", "charset=utf-8 charset=\"gbk\"", true},
        CharsetCase{"QuotedGbkBeforeUtf8", "charset=\"gbk\" charset=utf-8", false},
        // Declarations match byte for byte.
        CharsetCase{"MixedCaseIsNoDeclaration", "charset=Utf-8", false},
        CharsetCase{"SpacedIsNoDeclaration", "charset = utf-8", false}),
    [](const testing::TestParamInfo<CharsetCase>& info) { return info.param.name; });

// ---- extraction ------------------------------------------------------------

struct ExtractCase {
  const char* name;
  std::string text;
  // No value means that no address was cut out. That differs from an empty string, which is the
  // right result when the end marker directly follows the start marker.
  std::optional<std::string> expected;
};

void PrintTo(const ExtractCase& row, std::ostream* out) { *out << row.name; }

class Extraction : public testing::TestWithParam<ExtractCase> {};

TEST_P(Extraction, CutsBetweenTheMarkers) {
  EXPECT_EQ(ExtractAddress(GetParam().text.c_str()), GetParam().expected);
}

// The cut runs from the first start marker to the first end marker behind it, so a second start
// marker in between is kept as text. Bytes below 0x20 turn into one space each and are not
// trimmed: the tab gives one space in front, CR and LF give two behind. The literal with \x01 is
// split because a directly following b would be read as another hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, Extraction,
    testing::Values(
        ExtractCase{"Plain", "<p>" + Marked("1.2.3.4") + "</p>", "1.2.3.4"},
        ExtractCase{"ControlsBecomeSpaces", Marked("\t1.2.3.4\r\n"), " 1.2.3.4  "},
        ExtractCase{"Byte1FBecomesSpace", Marked("a\x01" "b\x1F" "c"), "a b c"},
        ExtractCase{"DelAndHighBytesStay", Marked("a\x7F\xC4\xE3 "), "a\x7F\xC4\xE3 "},
        ExtractCase{"EarlierEndMarkerIgnored", END + Marked("5.6.7.8"), "5.6.7.8"},
        ExtractCase{"FirstEndMarkerAfterStart", Marked("a") + "b" + END, "a"},
        ExtractCase{"SecondStartMarkerIsText", START + "a" + Marked("b"), "a" + START + "b"},
        ExtractCase{"EmptyBetweenMarkers", Marked(""), ""},
        ExtractCase{"NoEndMarker", START + "1.2.3.4", std::nullopt},
        ExtractCase{"NoStartMarker", "1.2.3.4" + END, std::nullopt},
        ExtractCase{"CutStartMarker", "<dd class=\"fz24\"1.2.3.4" + END, std::nullopt},
        ExtractCase{"Nothing", "", std::nullopt}),
    [](const testing::TestParamInfo<ExtractCase>& info) { return info.param.name; });

// ---- passes ----------------------------------------------------------------

// A page as the platform's fetch delivers it: full pieces until the end.
struct FakePage {
  std::string bytes;
  // Count of bytes handed out so far. It does not pass the page's size, so the subtraction in the
  // reader cannot wrap.
  size_t at = 0;
  // The buffer size of each read in order, including reads that found the page at its end.
  std::vector<size_t> asked;

  // The returned function holds a pointer to this page, so the page must outlive it and stay where
  // it is. Reading advances the page itself, which lets a test look at the position and the
  // requests afterwards.
  PageReader Reader() {
    return [this](char* buffer, size_t size) {
      asked.push_back(size);
      size_t length = std::min(size, bytes.size() - at);
      // Copies raw bytes without adding a terminating zero, so the caller has to go by the
      // returned length.
      bytes.copy(buffer, length, at);
      at += length;
      return length;
    };
  }
};

// `text` placed so that it starts at byte `offset` of the page, padded to
// `total` bytes (at least) with filler that holds no marker.
std::string PlacedAt(size_t offset, const std::string& text, size_t total = 0) {
  std::string page(offset, '.');
  page += text;
  // A total smaller than offset plus text has no effect; nothing is cut. With offset 2040, a
  // 29-byte text and a total of 5000, the filler behind the text is 2931 bytes.
  if (page.size() < total) {
    page.append(total - page.size(), '.');
  }
  return page;
}

struct PassCase {
  const char* name;
  // Held as a string and not a C literal, since a page may contain zero bytes that must be kept.
  std::string page;
  std::optional<std::string> expected;
};

void PrintTo(const PassCase& row, std::ostream* out) { *out << row.name; }

class Passes : public testing::TestWithParam<PassCase> {};

TEST_P(Passes, FindTheAddressWithinOnePassWindow) {
  FakePage page;
  page.bytes = GetParam().page;
  // The target code page is passed in, so the expected bytes do not depend on the settings of the
  // machine that runs the test.
  EXPECT_EQ(ReadAddressFromPage(page.Reader(), platform::CODE_PAGE_GBK), GetParam().expected);
  // Reading may not stop at the first address found, because a later pass can still replace it.
  EXPECT_EQ(page.at, page.bytes.size()) << "the whole page is read";
  for (size_t size : page.asked) {
    EXPECT_EQ(size, ADDRESS_READ_SIZE);
  }
}

// Three bytes per character here, and two per character in the GBK form below, so a missing or a
// wrongly applied conversion changes the result.
const std::string UTF8_BEIJING = "\xE5\x8C\x97\xE4\xBA\xAC";  // 北京
const std::string GBK_BEIJING = "\xB1\xB1\xBE\xA9";

// Windows start at multiples of 4096. An address at 4067 ends exactly at 4096 and is found; one at
// 4090 leaves 6 bytes in the first window and 23 in the second, so neither holds it whole. Offset
// 8200 lies in the third window, which begins at 8192. The replace calls swap in text of the same
// length as the filler they remove (29 and 13 bytes), so what was placed at 4096 stays there. The
// zero-byte case gives the length 2 explicitly, or the string would end before the zero.
INSTANTIATE_TEST_SUITE_P(
    Pages, Passes,
    testing::Values(
        PassCase{"ShortPage", Marked("1.2.3.4"), "1.2.3.4"},
        PassCase{"EmptyPage", "", std::nullopt},
        // The window of one pass is both reads together.
        PassCase{"AcrossTheTwoReadsOfAPass", PlacedAt(2040, Marked("1.2.3.4"), 5000),
                 "1.2.3.4"},
        PassCase{"AtTheEndOfTheFirstPass", PlacedAt(4096 - 29, Marked("1.2.3.4")), "1.2.3.4"},
        // Nothing carries over between passes.
        PassCase{"StraddlingTwoPasses", PlacedAt(4090, Marked("1.2.3.4"), 9000), std::nullopt},
        PassCase{"InTheThirdPass", PlacedAt(8200, Marked("9.9.9.9"), 9000), "9.9.9.9"},
        PassCase{"LaterPassWins", PlacedAt(4096, Marked("5.6.7.8"), 4096 + 100).replace(
                                      0, 29, Marked("1.2.3.4")),
                 "5.6.7.8"},
        PassCase{"EarlierResultStays", PlacedAt(0, Marked("1.2.3.4"), 6000), "1.2.3.4"},
        // A zero byte ends the window's text early.
        PassCase{"ZeroByteHidesTheRest", std::string("a\0", 2) + Marked("1.2.3.4"),
                 std::nullopt},
        // Conversion into the system code page (GBK here).
        PassCase{"Utf8WindowConverted",
                 "<meta charset=utf-8>" + Marked("1.2.3.4 " + UTF8_BEIJING),
                 "1.2.3.4 " + GBK_BEIJING},
        PassCase{"GbkWindowUnchanged", "<meta charset=gbk>" + Marked("1.2.3.4 " + GBK_BEIJING),
                 "1.2.3.4 " + GBK_BEIJING},
        PassCase{"NoCharsetUnchanged", Marked("1.2.3.4 " + UTF8_BEIJING),
                 "1.2.3.4 " + UTF8_BEIJING},
        PassCase{"InvalidUtf8BecomesQuestionMark",
                 "charset=utf-8" + Marked("1.2.3.4\xFF"), "1.2.3.4?"},
        // The declaration counts only in its own pass's window.
        PassCase{"DeclarationInAnEarlierPass",
                 PlacedAt(4096, Marked(UTF8_BEIJING)).replace(0, 13, "charset=utf-8"),
                 UTF8_BEIJING}),
    [](const testing::TestParamInfo<PassCase>& info) { return info.param.name; });

}  // namespace
