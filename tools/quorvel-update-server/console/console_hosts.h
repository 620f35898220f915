/*
 * Which requests the console answers, by the name they were sent to.
 *
 * The console's reads need no token, and a browser sends a web page's
 * requests to any address, loopback included. A page of any site can give
 * a name of its own a short life in DNS and then point it at 127.0.0.1
 * (DNS rebinding): the vendor's browser then takes the console for part of
 * that site and lets the page read its answers. Such a request still
 * carries the site's name in its Host header, so the console answers only
 * requests sent to a name no stranger can point at it: `localhost`, an
 * address (the one the connection reached, or the one the console is bound
 * to), or a name its operator gave (--console-host, for a console reached
 * through a proxy under a name of its own).
 *
 * The port is not compared: a tunnel (`ssh -L 8080:127.0.0.1:9912`)
 * changes it, and a port makes no name anyone else's.
 */
#pragma once

#include <string>
#include <vector>

enum class HostVerdict {
  Ours,        // sent to one of the console's names
  Foreign,     // sent to another name: refused with 421
  Unreadable,  // no Host, or one that is not "name[:port]": refused with 400
};

// Judges `host`, the value of a request's Host header ("name", "name:port",
// "[v6-address]:port"), against `names`, compared without regard to case.
HostVerdict JudgeHost(const std::string& host, const std::vector<std::string>& names);
