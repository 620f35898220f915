/*
 * Loading and comparing the console's token (see console_token.h).
 */
#include "console/console_token.h"

#include <cstdlib>
#include <fstream>

namespace {

bool IsTokenText(const std::string& text) {
  for (char c : text) {
    if (c <= 0x20 || c > 0x7E) {
      return false;
    }
  }
  return text.size() >= CONSOLE_TOKEN_MIN && text.size() <= CONSOLE_TOKEN_MAX;
}

}  // namespace

bool LoadConsoleToken(const std::string& file, std::string& token, std::string& error) {
  token.clear();
  std::string text;
  std::string from;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      error = "cannot read the console token file " + file;
      return false;
    }
    // One more byte than a token may have tells a long file from a token.
    char block[CONSOLE_TOKEN_MAX + 3];
    in.read(block, sizeof block);
    text.assign(block, static_cast<size_t>(in.gcount()));
    from = "the console token file " + file;
  } else if (const char* variable = std::getenv(CONSOLE_TOKEN_VARIABLE); variable != nullptr) {
    text = variable;
    from = std::string("the variable ") + CONSOLE_TOKEN_VARIABLE;
  } else {
    return true;  // no token: the console only shows
  }
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  if (!IsTokenText(text)) {
    error = from + " must hold one token of " + std::to_string(CONSOLE_TOKEN_MIN) + " to " +
            std::to_string(CONSOLE_TOKEN_MAX) + " printable characters without spaces";
    return false;
  }
  token = std::move(text);
  return true;
}

bool TokenMatches(const std::string& expected, const std::string& given) {
  if (expected.empty()) {
    return false;
  }
  // Every byte of `given` is compared, against the expected byte at the same
  // place (cycled when `given` is longer); the lengths are folded in last.
  unsigned difference = expected.size() == given.size() ? 0u : 1u;
  for (size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i]) ^
                  static_cast<unsigned char>(expected[i % expected.size()]);
  }
  volatile unsigned result = difference;  // keeps the loop from ending early
  return result == 0 && !given.empty();
}
