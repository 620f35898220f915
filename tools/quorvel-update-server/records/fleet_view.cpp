/*
 * The console's time window (see fleet_view.h).
 */
#include "records/fleet_view.h"

std::time_t FleetWindowStart(std::time_t now) {
  constexpr std::time_t HOUR = 3600;
  return now - now % HOUR - (FLEET_WINDOW_HOURS - 1) * HOUR;
}
