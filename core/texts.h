/*
 * The status texts of the window, in the two languages of the updater.
 *
 * The language value of the settings block decides: LANGUAGE_CHINESE (2052,
 * Chinese as used in China) selects the Simplified Chinese texts, held as GBK
 * bytes; any other value selects English. Formats take major, minor, patch.
 */
#pragma once

#include <cstdint>

// Windows language identifier of Chinese (PRC).
inline constexpr uint32_t LANGUAGE_CHINESE = 2052;

struct StatusTexts {
  const char* connecting;        // at start-up, until the server answers
  const char* newVersionFormat;  // a newer version was announced (the announced version)
  const char* noNewVersionFormat;// no newer version (the installed version; English ignores it)
  const char* downloadFailed;    // fetching or installing the package failed
  const char* updateCompleted;   // the package has been installed
};

const StatusTexts& TextsForLanguage(uint32_t language);
