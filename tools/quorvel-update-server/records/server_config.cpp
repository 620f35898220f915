/*
 * Command-line options of the update server.
 */
#include "records/server_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "records/fleet_view.h"

const char SERVER_USAGE[] =
    "usage: quorvel-update-server [--port N] [--address-port N] [--bind ADDRESS]\n"
    "         [--database FILE|URL] [--database-wait S] [--hello-timeout S]\n"
    "         [--per-address-limit N]\n"
    "         [--version M.m.p [--size D] | --push FILE |\n"
    "          --script FILE [--after-script keep|close|reset]] [--public-address TEXT]\n"
    "         [--instance-name NAME] [--console-port N [--console-bind ADDRESS]\n"
    "          [--console-token-file FILE] [--console-host NAME]...]\n"
    "  --port N             link port (default 9910; 0 picks a free one)\n"
    "  --address-port N     public address page port (default 9911; 0 picks a free one)\n"
    "  --bind ADDRESS       IPv4 address to listen on (default 0.0.0.0)\n"
    "  --database FILE      SQLite file recording every hello (default update-server.db)\n"
    "  --database URL       or a PostgreSQL database: postgresql://USER@HOST/NAME\n"
    "  --database-wait S    at start, wait up to S seconds for a database that is busy\n"
    "                       or not answering (0 to 3600, default 30); still so, exit\n"
    "                       with 75 (try again later) instead of 2 (a setup mistake)\n"
    "  --hello-timeout S    close a connection that sent no hello within S seconds\n"
    "                       (1 to 3600, default 30)\n"
    "  --per-address-limit N  open connections from one address (default 1000;\n"
    "                       0: no cap, for instances behind a balancer)\n"
    "  --version M.m.p      answer each hello with a version notice\n"
    "  --size D             package size in the notice, thousandths of a MiB (default 0)\n"
    "  --push FILE          answer each hello by pushing FILE as the new executable\n"
    "  --script FILE        answer each hello with the raw message bytes of FILE\n"
    "  --after-script WHAT  then keep the connection, close it, or reset it\n"
    "  --public-address T   the address page reports T instead of the caller's address\n"
    "  --instance-name NAME this instance's name on the console (letters, digits, . _ : -;\n"
    "                       default: the host's name and the link port)\n"
    "  --console-port N     serve the vendor's console on port N (0 picks a free one)\n"
    "  --console-bind ADDRESS  IPv4 address of the console (default 127.0.0.1)\n"
    "  --console-token-file FILE  the token the console's controls require (16 to 256\n"
    "                       printable characters); else the environment variable\n"
    "                       QUORVEL_CONSOLE_TOKEN; without either the console only shows\n"
    "  --console-host NAME  a name the console is reached under besides localhost and its\n"
    "                       address (a proxy's); requests sent to other names are refused\n";

bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed > limit) {
    return false;
  }
  value = parsed;
  return true;
}

bool ParseVersion(const std::string& text, uint32_t& major, uint32_t& minor, uint32_t& patch) {
  size_t first = text.find('.');
  size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos) {
    return false;
  }
  uint64_t parts[3];
  if (!ParseUnsigned(text.substr(0, first), UINT32_MAX, parts[0]) ||
      !ParseUnsigned(text.substr(first + 1, second - first - 1), UINT32_MAX, parts[1]) ||
      !ParseUnsigned(text.substr(second + 1), UINT32_MAX, parts[2])) {
    return false;
  }
  major = static_cast<uint32_t>(parts[0]);
  minor = static_cast<uint32_t>(parts[1]);
  patch = static_cast<uint32_t>(parts[2]);
  return true;
}

bool IsInstanceName(const std::string& text) {
  return !text.empty() && text.size() <= INSTANCE_NAME_MAX &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789._:-") == std::string::npos;
}

bool IsHostName(const std::string& text) {
  auto onlyOf = [](const std::string& part, const char* characters) {
    return part.find_first_not_of(characters) == std::string::npos;
  };
  bool name = onlyOf(text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.");
  bool address6 = text.size() > 2 && text.front() == '[' && text.back() == ']' &&
                  onlyOf(text.substr(1, text.size() - 2), "0123456789abcdefABCDEF:.");
  return !text.empty() && text.size() <= DNS_NAME_MAX && (name || address6);
}

namespace {

// Sets the answer mode, refusing a second one.
bool SetMode(ServerConfig& config, AnswerMode mode, std::string& error) {
  if (config.mode != AnswerMode::RecordOnly) {
    error = "--version, --push and --script are alternatives: give only one";
    return false;
  }
  config.mode = mode;
  return true;
}

bool ApplyOption(const std::string& name, const std::string& value, ServerConfig& config,
                 std::string& error, bool& sizeGiven, bool& afterGiven, bool& consoleGiven) {
  uint64_t number = 0;
  if (name == "--port" || name == "--address-port") {
    if (!ParseUnsigned(value, 65535, number)) {
      error = name + " needs a port number from 0 to 65535, not '" + value + "'";
      return false;
    }
    (name == "--port" ? config.linkPort : config.addressPagePort) = static_cast<uint16_t>(number);
  } else if (name == "--bind") {
    config.bindAddress = value;
  } else if (name == "--database") {
    config.databasePath = value;
  } else if (name == "--database-wait") {
    if (!ParseUnsigned(value, 3600, number)) {
      error = "--database-wait needs seconds from 0 to 3600, not '" + value + "'";
      return false;
    }
    config.databaseWaitSeconds = static_cast<uint32_t>(number);
  } else if (name == "--hello-timeout") {
    if (!ParseUnsigned(value, 3600, number) || number == 0) {
      error = "--hello-timeout needs seconds from 1 to 3600, not '" + value + "'";
      return false;
    }
    config.helloTimeoutSeconds = static_cast<uint32_t>(number);
  } else if (name == "--per-address-limit") {
    if (!ParseUnsigned(value, 1000000, number)) {
      error = "--per-address-limit needs a number from 0 to 1000000, not '" + value + "'";
      return false;
    }
    config.perAddressLimit = static_cast<uint32_t>(number);
  } else if (name == "--version") {
    if (!ParseVersion(value, config.major, config.minor, config.patch)) {
      error = "--version needs MAJOR.MINOR.PATCH, each 0 to 4294967295, not '" + value + "'";
      return false;
    }
    return SetMode(config, AnswerMode::VersionNotice, error);
  } else if (name == "--size") {
    if (!ParseUnsigned(value, UINT32_MAX, number)) {
      error = "--size needs a number from 0 to 4294967295, not '" + value + "'";
      return false;
    }
    config.sizeThousandthsMiB = static_cast<uint32_t>(number);
    sizeGiven = true;
  } else if (name == "--push") {
    config.pushPath = value;
    return SetMode(config, AnswerMode::Push, error);
  } else if (name == "--script") {
    config.scriptPath = value;
    return SetMode(config, AnswerMode::Script, error);
  } else if (name == "--after-script") {
    if (value == "keep") {
      config.afterScript = AfterScript::Keep;
    } else if (value == "close") {
      config.afterScript = AfterScript::Close;
    } else if (value == "reset") {
      config.afterScript = AfterScript::Reset;
    } else {
      error = "--after-script needs keep, close or reset, not '" + value + "'";
      return false;
    }
    afterGiven = true;
  } else if (name == "--public-address") {
    config.publicAddressOverride = value;
  } else if (name == "--instance-name") {
    if (!IsInstanceName(value)) {
      error = "--instance-name needs 1 to 64 letters, digits, '.', '_', ':' or '-', not '" +
              value + "'";
      return false;
    }
    config.instanceName = value;
  } else if (name == "--console-port") {
    if (!ParseUnsigned(value, 65535, number)) {
      error = "--console-port needs a port number from 0 to 65535, not '" + value + "'";
      return false;
    }
    config.consoleEnabled = true;
    config.consolePort = static_cast<uint16_t>(number);
  } else if (name == "--console-bind") {
    config.consoleBind = value;
    consoleGiven = true;
  } else if (name == "--console-token-file") {
    config.consoleTokenFile = value;
    consoleGiven = true;
  } else if (name == "--console-host") {
    if (!IsHostName(value)) {
      error = "--console-host needs a host name (letters, digits, '-' and '.') or an address, "
              "without a port, not '" + value + "'";
      return false;
    }
    config.consoleHosts.push_back(value);
    consoleGiven = true;
  } else {
    error = "unknown option '" + name + "' (see --help)";
    return false;
  }
  return true;
}

}  // namespace

bool ParseServerConfig(const std::vector<std::string>& arguments, ServerConfig& config,
                       std::string& error) {
  bool sizeGiven = false;
  bool afterGiven = false;
  bool consoleGiven = false;
  for (size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    if (i + 1 >= arguments.size()) {
      error = name.rfind("--", 0) == 0 ? name + " needs a value"
                                       : "unknown option '" + name + "' (see --help)";
      return false;
    }
    if (!ApplyOption(name, arguments[i + 1], config, error, sizeGiven, afterGiven,
                     consoleGiven)) {
      return false;
    }
  }
  if (sizeGiven && config.mode != AnswerMode::VersionNotice) {
    error = "--size only goes with --version";
    return false;
  }
  if (afterGiven && config.mode != AnswerMode::Script) {
    error = "--after-script only goes with --script";
    return false;
  }
  if (consoleGiven && !config.consoleEnabled) {
    error = "--console-bind, --console-token-file and --console-host only go with --console-port";
    return false;
  }
  if (config.databasePath.empty()) {
    error = "--database needs a file name or a postgresql:// URL";
    return false;
  }
  return true;
}

std::string DescribeAnswer(const ServerConfig& config) {
  switch (config.mode) {
  case AnswerMode::VersionNotice: {
    char mebibytes[32];
    std::snprintf(mebibytes, sizeof mebibytes, "%.2f", config.sizeThousandthsMiB / 1000.0);
    return "announcing version " + std::to_string(config.major) + "." + std::to_string(config.minor) + "." +
           std::to_string(config.patch) + ", size figure " + std::to_string(config.sizeThousandthsMiB) + " (" +
           mebibytes + " MiB)";
  }
  case AnswerMode::Push: return "pushing " + config.pushPath + " to every updater";
  case AnswerMode::Script: return "playing the script " + config.scriptPath;
  case AnswerMode::RecordOnly: break;
  }
  return "answering from the release state in the database";
}
