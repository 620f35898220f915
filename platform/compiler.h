/*
 * What differs between the compilers that build the updater, in one place.
 * GCC and Clang (both on Linux, and mingw-w64 for Windows) take the GNU
 * attributes; any other compiler gets nothing, which only loses a warning.
 */
#pragma once

// Lets the compiler check the arguments of a printf-style function: the
// format is parameter `formatIndex`, the arguments start at `firstArgument`.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define QUORVEL_PRINTF_FORMAT(formatIndex, firstArgument)
#endif
