#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn.h"
#include "net/ip_address.h"
#include "net/resolver.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::net {

// The shape of `DialContext`, so that any dialer can stand in for it.
using DialFunc = std::function<util::Result<Conn>(
    const util::ContextPtr& ctx, std::string_view network, std::string_view address)>;

// The public resolvers asked directly when the normal dial fails on a broken IPv6 route
// or DNS set-up, in the order they are started.
const std::vector<std::string>& DefaultFallbackDnsServers();

struct DialerConfig {
  // Unset: the process-wide switch (`IsForceIPv4`).
  std::optional<bool> forceIPv4;
  // "ip:port" of each fallback DNS server, asked over UDP on IPv4.
  std::vector<std::string> fallbackDnsServers = DefaultFallbackDnsServers();
  // The operating system's resolver; the first of the fallback lookups too.
  LookupFunc systemLookup = SystemLookupIP;
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds dnsLookupTimeout{3'000};
  // How long one address of a host may go unanswered before the next one is tried
  // beside it (RFC 8305's connection attempt delay).
  std::chrono::milliseconds attemptDelay{250};
  // Bound of each address when the IPv4-only dial has several to try.
  std::chrono::milliseconds perAddressTimeout{7'000};
};

// Outgoing connections to the service. The addresses of a host race, families taking
// turns, the next starting 250 ms after the one before. A plain dial that fails because the network
// is unreachable or the name does not resolve is retried over IPv4 only, with addresses gathered
// from the system resolver and the fallback DNS servers at once. Safe to use from any number of
// threads.
class Dialer {
 public:
  explicit Dialer(DialerConfig config = {});

  // network: "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6"; address: "host:port".
  util::Result<Conn> DialContext(const util::ContextPtr& ctx, std::string_view network,
                                 std::string_view address) const;

  // The IPv4-only road: every resolved IPv4 address in turn.
  util::Result<Conn> dialIPv4Only(const util::ContextPtr& ctx, std::string_view address) const;
  // All lookups at once, merged in arrival order without duplicates.
  util::Result<std::vector<IpAddress>> resolveIPv4WithFallback(const util::ContextPtr& ctx,
                                                               const std::string& host) const;

  const DialerConfig& Config() const { return config_; }

 private:
  util::Result<Conn> dialPlain(const util::ContextPtr& ctx, std::string_view network,
                               std::string_view address) const;
  bool forceIPv4() const;

  DialerConfig config_;
};

// The dial function of every outgoing connection to the service (a process-wide
// `Dialer` with the default configuration).
util::Result<Conn> DialContext(const util::ContextPtr& ctx, std::string_view network,
                               std::string_view address);

// VORN_FORCE_IPV4, read once at the first call and kept for the process's life.
bool IsForceIPv4();

bool isNetworkUnreachable(const util::Error* err);
bool isDNSError(const util::Error* err);

}  // namespace vorn::net
