/*
 * The text form of a hello's time (see hello_record.h).
 */
#include "records/hello_record.h"

std::string UtcText(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}
