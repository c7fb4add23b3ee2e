#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/end_signal.h"
#include "util/error.h"

namespace vorn::client {

// The endpoint of a host that is an address literal and a port that is a number; such
// an address needs no lookup.
std::optional<asio::ip::tcp::endpoint> LiteralEndpoint(const std::string& host,
                                                       const std::string& port);

// The addresses of a forwarded connection's local host and port. A literal address
// is taken as it is; a name is looked up on a thread of its own and given up as soon
// as `stop` is raised, so that the end of a session never waits for a name server;
// lookups of the same host and port that overlap share one thread. Failures read "lookup <host>:
// <reason>".
asio::awaitable<util::Result<std::vector<asio::ip::tcp::endpoint>>> LookupLocalHost(
    std::string host, std::string port, EndSignal& stop);

}  // namespace vorn::client
