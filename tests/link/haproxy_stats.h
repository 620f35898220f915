/*
 * HAProxy with the shipped configuration (tools/quorvel-update-server/
 * deploy/haproxy.cfg), as the tests and the scale bench run it, and what it
 * says of itself on its statistics socket: the same questions a vendor asks
 * (docs/DEPLOYING.md, section 7). Also the length of a listening socket's
 * accept queue, which HAProxy cannot see: the updaters the kernel has
 * connected that HAProxy has not taken yet.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace link_test {

inline constexpr char HAPROXY[] = "/usr/sbin/haproxy";

// The shipped configuration's path.
std::string ShippedHaproxyConfig();

// The environment the shipped configuration reads, as "NAME=value": the
// front end, up to three instances (with fewer, the last repeats), the
// updaters served at once, and the statistics socket.
std::vector<std::string> HaproxyEnvironment(const std::string& frontend,
                                            const std::vector<uint16_t>& instancePorts,
                                            long updatersMax, const std::string& statsSocket);

// Descriptors HAProxy needs besides two per connection: its listeners, its
// checks, its statistics socket (68 measured with three instances).
inline constexpr long HAPROXY_OWN_DESCRIPTORS = 70;
// The most updaters one HAProxy serves within this process's descriptor
// limit.
long HaproxyUpdatersForThisMachine();

// HAProxy's answer to `command` ("show info", "show stat"), or "" when it
// did not answer within 2 s.
std::string AskHaproxy(const std::string& statsSocket, const std::string& command);
// A field of `show info` ("CurrConns", "Maxconn"), or -1.
long HaproxyInfo(const std::string& statsSocket, const std::string& field);
// A field ("scur", "slim", "status") of the front end `proxy` in `show
// stat`, or "" when there is none.
std::string HaproxyFrontendStat(const std::string& statsSocket, const std::string& proxy,
                                const std::string& field);

// Connections completed by the kernel for the listener on `port` that its
// program has not accepted yet (the rx_queue of a listening socket in
// /proc/net/tcp), or -1. In a network namespace of its own a test or bench
// sees only its own sockets.
long AcceptQueue(uint16_t port);

}  // namespace link_test
