/*
 * The vendor's commands on the release state in the database, run as
 * `quorvel-update-server COMMAND [options]` beside (or without) running
 * instances, which apply a change to their next hellos:
 *
 *   announce --version M.m.p [--size N] [--language en|zh] [--percent P]
 *   push FILE [--language en|zh] [--percent P]
 *   halt [--language en|zh]
 *   resume [--language en|zh]
 *   status
 *
 * each with [--database FILE|URL] (default update-server.db). Without
 * --language a command acts on both lanes. Every mistake is one line on
 * standard error and exit code 2; nothing is changed then.
 */
#pragma once

#include <string>
#include <vector>

extern const char RELEASE_USAGE[];

// True when `word` names one of the commands above.
bool IsReleaseCommand(const std::string& word);

// Runs the command `arguments[0]` with the options after it; returns the
// exit code (0 done, 2 a mistake or a database that refused).
int RunReleaseCommand(const std::vector<std::string>& arguments);
