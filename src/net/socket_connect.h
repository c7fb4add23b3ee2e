#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/cancel_signal.h"
#include "net/conn.h"
#include "net/ip_address.h"
#include "util/error.h"

namespace vorn::net {

using SteadyClock = std::chrono::steady_clock;

// The system's lower-case text for an errno value ("connection refused").
std::string ErrnoText(int err);

// The error of an operation that ended because the deadline passed or the context
// ended: "<prefix>: i/o timeout" or "<prefix>: operation was canceled", with the
// context's sentinel as cause.
util::Error TimeoutError(std::string_view prefix);
util::Error ContextEndedError(std::string_view prefix, const util::Context& ctx);

struct SocketConnectSpec {
  std::string_view network;  // for error texts: "tcp", "tcp4", "udp", ...
  int type = 0;              // SOCK_STREAM or SOCK_DGRAM
  IpAddress ip;
  std::uint16_t port = 0;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  std::chrono::seconds keepAlive{0};  // TCP keep-alive period; 0 leaves the default
};

// Opens a socket and connects it, giving up at the deadline or when the context ends.
// Errors read "dial tcp 192.0.2.1:80: connect: connection refused".
util::Result<Conn> ConnectSocket(const CancelSignal& cancel, const SocketConnectSpec& spec);

// A connect that is under way on a non-blocking socket.
struct PendingConnect {
  Conn conn;
  bool connected = false;  // connect() completed at once
  std::string prefix;      // "dial tcp 192.0.2.1:80", for error texts
};

// The first half of ConnectSocket: the socket is opened and its connect started.
util::Result<PendingConnect> StartConnect(const SocketConnectSpec& spec);
// The second half, once the socket reported writable (or connected at once): the
// connect's outcome, and on success the socket made blocking again.
util::Result<Conn> FinishConnect(PendingConnect pending);

}  // namespace vorn::net
