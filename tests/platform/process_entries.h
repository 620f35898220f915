/*
 * What the process snapshot tests share: finding one process's entry in a
 * fresh snapshot.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/processes.h"

namespace process_entries {

// The entry of process `id`, waiting up to 2 s until `ready` holds for it.
template <typename Ready>
std::optional<platform::ProcessEntry> EntryOf(uint32_t id, Ready ready) {
  for (int tries = 0; tries < 400; ++tries) {
    std::vector<platform::ProcessEntry> processes;
    EXPECT_TRUE(platform::SnapshotProcesses(processes));
    for (const platform::ProcessEntry& process : processes) {
      if (process.id == id && ready(process)) {
        return process;
      }
    }
    platform::SleepMilliseconds(5);
  }
  return std::nullopt;
}

}  // namespace process_entries
