#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/ip_address.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::net {

// Which address families a lookup asks for: "ip", "ip4" or "ip6".
enum class IpNetwork { Any, V4, V6 };

// A host-name lookup bounded by the context. Failures read like
// "lookup example.invalid: no such host".
using LookupFunc = std::function<util::Result<std::vector<IpAddress>>(
    const util::ContextPtr& ctx, const std::string& host, IpNetwork network)>;

// The operating system's resolver (getaddrinfo). The call itself cannot be interrupted,
// so it runs on a thread of its own that is left to finish alone when the context ends
// first; the caller returns at once.
util::Result<std::vector<IpAddress>> SystemLookupIP(const util::ContextPtr& ctx,
                                                    const std::string& host, IpNetwork network);

}  // namespace vorn::net
