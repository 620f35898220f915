/*
 * Configuration of the update server, read from its command line.
 * Every mistake is reported as one line naming the option and what is wrong.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the server answers after a client's hello.
enum class AnswerMode {
  RecordOnly,     // record the hello, answer nothing
  VersionNotice,  // announce a version
  Push,           // push an executable as begin, 8192-byte chunks and a last message
  Script,         // play a file of raw messages, byte for byte
};

// What happens to a connection once the scripted bytes are sent.
enum class AfterScript { Keep, Close, Reset };

struct ServerConfig {
  std::string bindAddress = "0.0.0.0";
  uint16_t linkPort = 9910;         // 0: any free port (printed at start)
  uint16_t addressPagePort = 9911;  // 0: any free port (printed at start)
  std::string databasePath = "update-server.db";  // or a postgresql:// URL
  // At start, how long to wait for a database that is busy or not answering
  // before giving up (with an exit status that asks to be started again).
  uint32_t databaseWaitSeconds = 30;
  uint32_t helloTimeoutSeconds = 30;  // a connection with no hello by then is closed
  uint32_t perAddressLimit = 1000;    // open connections per peer address; 0: no cap
  AnswerMode mode = AnswerMode::RecordOnly;
  uint32_t major = 0, minor = 0, patch = 0;
  uint32_t sizeThousandthsMiB = 0;
  std::string pushPath;
  std::string scriptPath;
  AfterScript afterScript = AfterScript::Keep;
  std::string publicAddressOverride;  // empty: report the caller's address
  std::string instanceName;  // empty: the host's name and the link port
  // The console: off unless a port is given (0: any free port, printed).
  bool consoleEnabled = false;
  uint16_t consolePort = 0;
  std::string consoleBind = "127.0.0.1";  // loopback unless told otherwise
  std::string consoleTokenFile;           // empty: QUORVEL_CONSOLE_TOKEN, or no controls
  // Names the console answers for besides localhost and its addresses (a
  // proxy's, a tunnel's); console/console_hosts.h says why it asks.
  std::vector<std::string> consoleHosts;
};

// Fills `config` from the arguments. False with a one-line `error` when an
// option is unknown, lacks its value or has a bad one, or options conflict.
bool ParseServerConfig(const std::vector<std::string>& arguments, ServerConfig& config,
                       std::string& error);

extern const char SERVER_USAGE[];

// What the server answers, for the line it prints at start, so an operator
// can check an announcement in the journal: "announcing version 1.2.4, size
// figure 1557 (1.52 MiB)", "pushing FILE", "playing the script FILE", or
// "answering from the release state in the database".
std::string DescribeAnswer(const ServerConfig& config);

// A decimal number from 0 to `limit`, digits only.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t& value);
// "MAJOR.MINOR.PATCH", each from 0 to 4294967295.
bool ParseVersion(const std::string& text, uint32_t& major, uint32_t& minor, uint32_t& patch);
// 1 to INSTANCE_NAME_MAX letters, digits, '.', '_', ':' or '-'.
bool IsInstanceName(const std::string& text);
// A host name as --console-host takes it and a Host header names it: a DNS
// name (letters, digits, '-' and '.', at most DNS_NAME_MAX), an IPv4
// address or a bracketed IPv6 address, without a port.
inline constexpr size_t DNS_NAME_MAX = 253;  // the longest DNS name
bool IsHostName(const std::string& text);
