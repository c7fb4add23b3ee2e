#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "client/end_signal.h"
#include "util/error.h"

namespace vorn::client {

// The addresses of a forwarded connection's local host and port. A literal address
// is taken as it is; a name is looked up on a thread of its own and given up as soon
// as `stop` is raised, so that the end of a session never waits for a name server.
// Failures read "lookup <host>: <reason>".
asio::awaitable<util::Result<std::vector<asio::ip::tcp::endpoint>>> LookupLocalHost(
    std::string host, std::string port, EndSignal& stop);

}  // namespace vorn::client
