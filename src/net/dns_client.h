#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "net/ip_address.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::net {

// Asks one DNS server ("192.0.2.53:53") directly over UDP on IPv4 for the IPv4
// addresses of `host`, whatever the system's DNS configuration says. Gives up after
// `timeout` or when the context ends. Failures read like
// "lookup example.com on 192.0.2.53:53: no such host".
util::Result<std::vector<IpAddress>> LookupIPv4Via(const util::ContextPtr& ctx,
                                                   const std::string& server,
                                                   const std::string& host,
                                                   std::chrono::milliseconds timeout);

}  // namespace vorn::net
