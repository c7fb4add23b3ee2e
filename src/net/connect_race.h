#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "net/cancel_signal.h"
#include "net/conn.h"
#include "net/ip_address.h"
#include "net/socket_connect.h"
#include "util/error.h"

namespace vorn::net {

// The order in which the addresses of one host are tried (RFC 8305 section 4): the
// first address's family leads, then the families take turns, each in its own order.
std::vector<IpAddress> InterleaveFamilies(const std::vector<IpAddress>& addresses);

struct RaceSpec {
  std::string_view network;          // for error texts: "tcp", "tcp4", "udp", ...
  int type = 0;                      // SOCK_STREAM or SOCK_DGRAM
  std::vector<IpAddress> addresses;  // in the order to try
  std::uint16_t port = 0;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  std::chrono::seconds keepAlive{0};
  // How long an attempt may go unanswered before the next one starts beside it.
  std::chrono::milliseconds attemptDelay{250};
};

// Connects to one of the addresses (RFC 8305 section 5): the first attempt starts at
// once, each next one when the attempt before has failed or has not connected within
// `attemptDelay`; the first connection wins and every other attempt is closed. Gives
// up at the deadline or when the context ends; when every attempt failed, the error
// is the first failure's.
util::Result<Conn> RaceConnect(const CancelSignal& cancel, const RaceSpec& spec);

}  // namespace vorn::net
