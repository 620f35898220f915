/*
 * The single-instance rule: only one Update.exe runs at a time.
 */
#pragma once

// The executable name the rule counts, compared exactly (letter case included).
inline constexpr char UPDATER_EXECUTABLE_NAME[] = "Update.exe";
// Most processes named Update.exe, this one included, that still let it run.
inline constexpr unsigned MAX_RUNNING_UPDATERS = 1;

// Number of running processes named exactly "Update.exe", the caller among
// them; 0 when the process list cannot be read (start-up then goes on).
unsigned CountRunningUpdaters();
