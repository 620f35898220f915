/*
 * Windows code pages: MultiByteToWideChar into UTF-16, WideCharToMultiByte
 * out of it, with the system's ANSI code page as CODE_PAGE_SYSTEM (GetACP).
 *
 * Windows answers an invalid source byte in its own ways (U+FFFD for UTF-8,
 * a private-use character or the code page's default for a DBCS page), so a
 * text that does not convert whole is taken apart one character at a time
 * and every piece that does not decode becomes one '?', as codepage.h
 * promises on every system.
 */
#include "platform/codepage.h"

#include <windows.h>

#include <climits>

namespace platform {

namespace {

// UTF-8 sequences are at most 4 bytes, DBCS characters at most 2.
constexpr size_t LONGEST_CHARACTER = 4;

UINT WindowsCodePage(uint32_t codePage) {
  return codePage == CODE_PAGE_SYSTEM ? GetACP() : static_cast<UINT>(codePage);
}

bool IsAvailable(UINT codePage) { return IsValidCodePage(codePage) != 0; }

// Bytes of the character that starts at `text[at]`, by the code page's
// rules; never beyond the text.
size_t CharacterLength(UINT codePage, std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  if (codePage == CP_UTF8) {
    length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  } else if (IsDBCSLeadByteEx(codePage, lead)) {
    length = 2;
  }
  return length < text.size() - at ? length : text.size() - at;
}

// Decodes `piece` strictly; false when any byte of it is not valid.
bool DecodeStrictly(UINT codePage, std::string_view piece, std::wstring& wide) {
  if (piece.size() > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  const int length = static_cast<int>(piece.size());
  int needed = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, piece.data(), length, nullptr, 0);
  if (needed <= 0) {
    return false;
  }
  const size_t start = wide.size();
  wide.resize(start + static_cast<size_t>(needed));
  MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, piece.data(), length, wide.data() + start, needed);
  // A DBCS page may still decode an unassigned byte to its default character
  // or to the private use area; neither stands for a real character.
  for (size_t i = start; i < wide.size(); ++i) {
    if (codePage != CP_UTF8 && wide[i] >= 0xE000 && wide[i] <= 0xF8FF) {
      wide.resize(start);
      return false;
    }
  }
  return true;
}

std::wstring Decode(UINT codePage, std::string_view text) {
  std::wstring wide;
  if (text.empty() || DecodeStrictly(codePage, text, wide)) {
    return wide;
  }
  wide.clear();
  for (size_t at = 0; at < text.size();) {
    const size_t length = CharacterLength(codePage, text, at);
    if (DecodeStrictly(codePage, text.substr(at, length), wide)) {
      at += length;
      continue;
    }
    wide.push_back(L'?');
    ++at;
    // The rest of a broken UTF-8 sequence goes with its '?'.
    while (codePage == CP_UTF8 && at < text.size() &&
           (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
      ++at;
    }
  }
  return wide;
}

// A character beyond the 16-bit plane is two UTF-16 units; a code page
// without it would make each unit a '?', where the character is one.
std::wstring OneUnitPerCharacter(const std::wstring& wide) {
  std::wstring units;
  units.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const bool pair = IS_HIGH_SURROGATE(wide[i]) && i + 1 < wide.size() && IS_LOW_SURROGATE(wide[i + 1]);
    units.push_back(pair ? L'?' : wide[i]);
    i += pair ? 1 : 0;
  }
  return units;
}

std::string Encode(UINT codePage, const std::wstring& text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
    return std::string();
  }
  // UTF-8 and UTF-7 take neither flags nor a default character; every other
  // page writes '?' for what it lacks instead of a look-alike ("best fit").
  const bool unicode = codePage == CP_UTF8 || codePage == CP_UTF7;
  // GB 18030 (54936) is the one multi-byte page that holds characters
  // beyond the 16-bit plane.
  const std::wstring wide = unicode || codePage == 54936 ? text : OneUnitPerCharacter(text);
  const int length = static_cast<int>(wide.size());
  const DWORD flags = unicode ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* fallback = unicode ? nullptr : "?";
  int needed = WideCharToMultiByte(codePage, flags, wide.data(), length, nullptr, 0, fallback, nullptr);
  if (needed <= 0) {
    return std::string();
  }
  std::string encoded(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(codePage, flags, wide.data(), length, encoded.data(), needed, fallback, nullptr);
  return encoded;
}

}  // namespace

bool ConvertText(std::string_view text, uint32_t fromCodePage, uint32_t toCodePage,
                 std::string& converted) {
  converted.clear();
  const UINT from = WindowsCodePage(fromCodePage);
  const UINT to = WindowsCodePage(toCodePage);
  if (!IsAvailable(from) || !IsAvailable(to)) {
    return false;
  }
  converted = Encode(to, Decode(from, text));
  return true;
}

std::string GbkToUtf8(std::string_view gbk) {
  std::string utf8;
  ConvertText(gbk, CODE_PAGE_GBK, CODE_PAGE_UTF8, utf8);
  return utf8;
}

}  // namespace platform
