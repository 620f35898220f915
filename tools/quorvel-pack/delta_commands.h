/*
 * quorvel-pack delta: the vendor's delta generator (delta_commands.cpp; a
 * build without the generator's libraries says so, delta_commands_absent.cpp).
 * Returns the tool's exit status: 0 done, 1 failed (one line on standard
 * error), 2 a wrong command line.
 */
#pragma once

#include <string>

int MakeDeltaCommand(const std::string& oldPath, const std::string& oldVersion,
                     const std::string& newPath, const std::string& newVersion,
                     const std::string& deltaPath);
