#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::net {

// Whether two host names are the same, ignoring case and one final ".".
bool SameDnsName(std::string_view a, std::string_view b);

// DNS lookups that run on the caller's thread and end with the context (its deadline
// bounds them): a lookup that is given up leaves nothing running behind it.
class DnsResolver {
 public:
  // `servers` ("ip:port" each): asked instead of the system's configuration.
  explicit DnsResolver(std::vector<std::string> servers = {});

  // One step of an alias chain: the name `host` is an alias for (with a final "."), or
  // `host` itself with a final "." when it is no alias. Failures read like
  // "lookup example.invalid: no such host".
  util::Result<std::string> LookupCNAME(const util::ContextPtr& ctx, const std::string& host) const;
  // IPv4 and IPv6 addresses of `host`, aliases followed, in the resolver's order.
  util::Result<std::vector<IpAddress>> LookupIP(const util::ContextPtr& ctx,
                                                const std::string& host) const;

 private:
  std::string servers_;  // comma-separated, as c-ares takes them
};

}  // namespace vorn::net
