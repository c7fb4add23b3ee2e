#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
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

using LookupDone = std::function<void(util::Result<std::vector<asio::ip::tcp::endpoint>>)>;

// Finds the addresses of a forwarded connection's local host and port and calls `done`
// with them, on `executor`. A literal address is taken as it is; a name is looked up on
// a thread of its own and given up as soon as `stop` is raised, so that the end of a
// session never waits for a name server; lookups of the same host and port that overlap
// share one thread. Until `done` is called the executor's event loop keeps running.
// Failures read "lookup <host>: <reason>".
void LookupLocalHost(const std::string& host, const std::string& port, EndSignal& stop,
                     const asio::any_io_executor& executor, LookupDone done);

}  // namespace vorn::client
