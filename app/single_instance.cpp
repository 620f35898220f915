/*
 * CountRunningUpdaters on the platform's process snapshot.
 */
#include "app/single_instance.h"

#include <string>
#include <vector>

#include "platform/processes.h"

unsigned CountRunningUpdaters() {
  std::vector<std::string> names;
  if (!platform::SnapshotProcessNames(names)) {
    return 0;
  }
  unsigned count = 0;
  for (const std::string& name : names) {
    if (name == UPDATER_EXECUTABLE_NAME) {
      ++count;
    }
  }
  return count;
}
