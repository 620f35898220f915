/*
 * quorvel-pack's signing commands (see pack_signing_commands.cpp): keygen,
 * protect-key, sign and verify.
 */
#pragma once

#include <string>
#include <vector>

// True for the name of a signing command.
bool IsSigningCommand(const std::string& command);

// Runs signing command `command` with the arguments after it. The tool's
// exit status: 0 done, 1 failed, 2 a wrong command line; either failure
// with one line on standard error.
int RunSigningCommand(const std::string& command, std::vector<std::string> arguments);
