/*
 * The install step: putting a new Quorvel.exe in place and keeping the
 * replaced one as `prev`.
 */
#pragma once

// File names in the install folder (the working directory).
inline constexpr char APPLICATION_PATH[] = "./Quorvel.exe";
inline constexpr char PREVIOUS_APPLICATION_PATH[] = "./prev";

// Removes `prev` and renames Quorvel.exe to `prev`. Neither step's failure is
// reported: `prev` need not exist, and without Quorvel.exe nothing is renamed.
void RetireApplication();
