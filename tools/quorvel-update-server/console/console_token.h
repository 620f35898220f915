/*
 * The token that the console's controls require. It is given at start, from
 * a file (--console-token-file) or from the environment variable
 * QUORVEL_CONSOLE_TOKEN, never on the command line, which every user of the
 * machine can read. It is never printed, logged or sent back. A console
 * without a token only shows; its controls refuse.
 */
#pragma once

#include <string>

inline constexpr size_t CONSOLE_TOKEN_MIN = 16;
inline constexpr size_t CONSOLE_TOKEN_MAX = 256;
inline constexpr char CONSOLE_TOKEN_VARIABLE[] = "QUORVEL_CONSOLE_TOKEN";

// Reads the token from `file` (one line; a final line end is dropped), or
// when `file` is empty from the environment. An absent variable leaves
// `token` empty and succeeds. False with a one-line `error` (which never
// holds the token) when the file cannot be read or the token is not 16 to
// 256 printable ASCII characters without spaces.
bool LoadConsoleToken(const std::string& file, std::string& token, std::string& error);

// True when `given` equals `expected`, in a time that depends only on the
// length of `given`, never on where the two differ. An empty `expected`
// (no token) matches nothing.
bool TokenMatches(const std::string& expected, const std::string& given);
