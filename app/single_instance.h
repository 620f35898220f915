/*
 * The single-instance rule: two updaters never run at once, and of updaters
 * started together one always runs.
 *
 * Every live process named exactly "Update.exe" (letter case included) takes
 * part; one that has already exited does not, whoever has yet to reap it.
 * Of the live ones only the oldest goes on: the earliest start, and between
 * equal start times (they are counted in clock ticks) the lowest process id.
 * Every other one ends at once. The oldest is the same for every updater that
 * looks at the same processes, so of several started together exactly one
 * goes on, and one that is already running is never displaced by a newcomer.
 * The entry looks twice, before and after the machine profile and always
 * before touching a file (see main.cpp for why).
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/processes.h"

// The executable name the rule looks for, compared exactly (letter case included).
inline constexpr char UPDATER_EXECUTABLE_NAME[] = "Update.exe";

// Whether the process `selfId` is the oldest live updater of `snapshot`.
// True as well when `selfId` is not in the snapshot: such a list cannot be
// judged, and is taken like one that cannot be read.
bool IsOldestUpdater(const std::vector<platform::ProcessEntry>& snapshot, uint32_t selfId);

// The rule on a snapshot taken now. True when the list of processes cannot
// be read (start-up then goes on).
bool MayRunBesideOtherUpdaters();
