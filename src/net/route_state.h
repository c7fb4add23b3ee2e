#pragma once

#include <string>

#include "util/error.h"

namespace vorn::net {

// What the kernel's routing tables say about the way out, read over rtnetlink.
struct RouteState {
  // A usable default route (IPv4 or IPv6) in a table other than the local one: not
  // through a link that is down, not a blackhole or unreachable entry.
  bool hasDefaultRoute = false;
  // Links that are up, their addresses and the unicast routes, in a stable order. Two
  // readings differ exactly when something a connection could depend on changed;
  // counters and address lifetimes are left out.
  std::string fingerprint;
};

// Dumps links, addresses and routes over a NETLINK_ROUTE socket of its own.
util::Result<RouteState> ReadRouteState();

// A non-blocking NETLINK_ROUTE socket that receives the kernel's link, address and
// route change messages (IPv4 and IPv6). The caller owns the descriptor.
util::Result<int> OpenRouteEvents();

// Reads every message waiting on an OpenRouteEvents socket and throws them away; true
// when at least one arrived or the kernel dropped some (the socket overran).
bool DrainRouteEvents(int fd);

}  // namespace vorn::net
