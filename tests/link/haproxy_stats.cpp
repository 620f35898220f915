/*
 * HAProxy for the tests and benches, and its statistics (see
 * haproxy_stats.h).
 */
#include "haproxy_stats.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "link_test_support.h"
#include "test_config.h"

namespace link_test {

namespace {

// The comma-separated fields of one CSV line.
std::vector<std::string> Fields(const std::string& line) {
  // Empty fields between commas are kept, so positions still match the heading: "a,,b" gives three
  // fields. A comma at the end of the line adds none: "a,b," gives two.
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) {
    fields.push_back(field);
  }
  return fields;
}

}  // namespace

std::string ShippedHaproxyConfig() {
  return std::string(test_config::kSourceDir) + "/tools/quorvel-update-server/deploy/haproxy.cfg";
}

std::vector<std::string> HaproxyEnvironment(const std::string& frontend,
                                            const std::vector<uint16_t>& instancePorts,
                                            long updatersMax, const std::string& statsSocket) {
  std::vector<std::string> environment = {"QUORVEL_FRONTEND=" + frontend,
                                          "QUORVEL_UPDATERS_MAX=" + std::to_string(updatersMax),
                                          "QUORVEL_STATS_SOCKET=" + statsSocket};
  // Ports 7001 and 7002 give A=7001, B=7002 and C=7002. An empty list sets no instance variable,
  // and ports past the third are ignored.
  for (size_t i = 0; i < 3 && !instancePorts.empty(); ++i) {
    uint16_t port = instancePorts[std::min(i, instancePorts.size() - 1)];
    environment.push_back(std::string("QUORVEL_INSTANCE_") + char('A' + i) + "=127.0.0.1:" +
                          std::to_string(port));
  }
  return environment;
}

long HaproxyUpdatersForThisMachine() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Counts by the hard limit, not the soft one: 1024 descriptors give (1024 - 70) / 2 = 477
  // updaters, each taking one connection from the client and one to an instance.
  return (static_cast<long>(limit.rlim_max) - HAPROXY_OWN_DESCRIPTORS) / 2;
}

std::string AskHaproxy(const std::string& statsSocket, const std::string& command) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", statsSocket.c_str());
  std::string question = command + "\n";
  std::string answer;
  // A failed connect or a short send leaves the answer empty. MSG_NOSIGNAL turns a peer that has
  // already closed into an error here instead of a SIGPIPE that would end the test process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, question.data(), question.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(question.size())) {
    answer = ReceiveUntilQuiet(fd, 2000);
  }
  close(fd);
  return answer;
}

long HaproxyInfo(const std::string& statsSocket, const std::string& field) {
  // The added newline lets the first line match like the others, and anchoring on a newline keeps
  // `field` from matching the tail of a longer name.
  std::string answer = "\n" + AskHaproxy(statsSocket, "show info");
  size_t at = answer.find("\n" + field + ": ");
  // The 3 skips the newline, the colon and the space around the name; atol then stops at the
  // line's end.
  return at == std::string::npos ? -1 : std::atol(answer.c_str() + at + field.size() + 3);
}

std::string HaproxyFrontendStat(const std::string& statsSocket, const std::string& proxy,
                                const std::string& field) {
  std::stringstream answer(AskHaproxy(statsSocket, "show stat"));
  std::string heading;
  std::getline(answer, heading);  // "# pxname,svname,qcur,..."
  // Drops the "# " before the first name. The min matters when HAProxy gave no answer: substr(2)
  // on an empty string would throw, whereas this yields no names, so the loop is skipped and ""
  // returned.
  std::vector<std::string> names = Fields(heading.substr(std::min<size_t>(2, heading.size())));
  auto column = std::find(names.begin(), names.end(), field);
  for (std::string line; column != names.end() && std::getline(answer, line);) {
    std::vector<std::string> values = Fields(line);
    size_t index = static_cast<size_t>(column - names.begin());
    if (values.size() > index && values[0] == proxy && values[1] == "FRONTEND") {
      return values[index];
    }
  }
  return "";
}

long AcceptQueue(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    unsigned localPort = 0, state = 0;
    unsigned long txQueue = 0, rxQueue = 0;
    // Ports, state and queues are hexadecimal, and the starred items are not counted in the 4. "0:
    // 0100007F:1F90 00000000:0000 0A 00000000:00000003" reads as port 8080, state 0x0A (listening)
    // and 3 connections waiting.
    if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%*4x %2x %lx:%lx", &localPort, &state,
                    &txQueue, &rxQueue) == 4 &&
        localPort == port && state == 0x0A) {
      return static_cast<long>(rxQueue);
    }
  }
  return -1;
}

}  // namespace link_test
