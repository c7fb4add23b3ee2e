/*
 * Looks up the alias or the addresses of a host through c-ares. Both lookups take the same path:
 * check the host, put a query record on the stack, and let Resolve open a channel, send the query
 * and wait until the callback marks the record done, the deadline passes or the context ends. The
 * callbacks only fill the record; it is turned into a result or an error after the wait.
 */
#include "net/dns_resolver.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "net/ares_channel.h"
#include "net/ascii.h"
#include "net/cancel_signal.h"
#include "net/dns_answer.h"
#include "net/socket_connect.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

constexpr int kTries = 2;
// Bound of a lookup whose context has no deadline.
constexpr auto kDefaultLookupTimeout = 30s;
// The longest host name DNS can carry, written as text without the final dot.
constexpr std::size_t kMaxHostLength = 253;
struct CNAMEQuery {
  std::string host;
  bool done = false;
  int status = ARES_SUCCESS;
  std::optional<std::string> target;
};

void OnCNAMEAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* query = static_cast<CNAMEQuery*>(arg);
  query->done = true;
  query->status = status;
  // Without a matching record target stays empty, which LookupCNAME takes to mean that the host is
  // no alias.
  if (status == ARES_SUCCESS && abuf != nullptr)
    query->target = FindCNAME({abuf, static_cast<std::size_t>(alen)}, query->host);
}

struct AddressQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IpAddress> addresses;
};

void OnAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* query = static_cast<AddressQuery*>(arg);
  query->done = true;
  query->status = status;
  if (result == nullptr) return;
  for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
    // Entries that do not convert to an address are skipped, and repeats are dropped by a linear
    // search so that the resolver's order survives.
    auto ip = IpAddress::FromSockaddr(node->ai_addr, static_cast<socklen_t>(node->ai_addrlen));
    if (ip && std::find(query->addresses.begin(), query->addresses.end(), *ip) ==
                  query->addresses.end()) {
      query->addresses.push_back(*ip);
    }
  }
  // The callback owns the list and has to release it; c-ares does not do so itself.
  ares_freeaddrinfo(result);
}

// A null context counts as one without a deadline, so the wait has an end in either case.
SteadyClock::time_point DeadlineOf(const util::ContextPtr& ctx) {
  if (ctx && ctx->Deadline()) return *ctx->Deadline();
  return SteadyClock::now() + kDefaultLookupTimeout;
}

// Runs one query on a channel of its own and turns how it ended into an error, if any.
util::Status Resolve(const std::string& servers, const util::ContextPtr& ctx,
                     const std::string& prefix, const std::function<void(ares_channel)>& send,
                     const bool& done, const int& status) {
  CancelSignal cancel(ctx ? ctx : util::Context::Background());
  auto deadline = DeadlineOf(ctx);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  AresChannel channel;
  // The time left is split over the tries: with 30 s left each gets about 15 s.
  if (auto ok = channel.Init(servers, static_cast<int>(left.count() / kTries), kTries); !ok) {
    return util::Fail(prefix + ": " + ok.error().Text());
  }
  send(channel.get());
  // done and status refer to the caller's query record, which the callback changes while Run
  // waits; copies would keep their initial values.
  auto outcome = channel.Run(cancel, deadline, [&done] { return done; });
  switch (outcome) {
    case AresChannel::Outcome::Done:
      if (status == ARES_SUCCESS) return {};
      return util::Fail(prefix + ": " + AresStatusText(status));
    case AresChannel::Outcome::TimedOut:
      return util::Fail(TimeoutError(prefix));
    case AresChannel::Outcome::Cancelled:
      return util::Fail(ContextEndedError(prefix, *cancel.Context()));
    case AresChannel::Outcome::Failed:
      break;
  }
  return util::Fail(prefix + ": lookup abandoned");
}

util::Status CheckHost(const std::string& host, const std::string& prefix) {
  if (host.empty() || host.size() > kMaxHostLength) return util::Fail(prefix + ": no such host");
  return {};
}

}  // namespace

bool SameDnsName(std::string_view a, std::string_view b) {
  // At most one dot is dropped from each side, so "example.com." equals "example.com" but
  // "example.com.." does not.
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(static_cast<unsigned char>(x)) ==
                  AsciiLower(static_cast<unsigned char>(y));
         });
}

DnsResolver::DnsResolver(std::vector<std::string> servers) {
  for (const auto& server : servers) {
    if (!servers_.empty()) servers_ += ',';
    servers_ += server;
  }
}

util::Result<std::string> DnsResolver::LookupCNAME(const util::ContextPtr& ctx,
                                                   const std::string& host) const {
  std::string prefix = "lookup " + host;
  if (auto ok = CheckHost(host, prefix); !ok) return util::Fail(ok.error());
  CNAMEQuery query{host};
  auto ok = Resolve(
      servers_, ctx, prefix,
      [&](ares_channel channel) {
        ares_search(channel, host.c_str(), ns_c_in, ns_t_cname, OnCNAMEAnswer, &query);
      },
      query.done, query.status);
  const std::string self = host.ends_with('.') ? host : host + ".";
  // A name that exists but is no alias answers without records: it is its own
  // canonical name.
  if (!ok && query.done && query.status == ARES_ENODATA) return self;
  if (!ok) return util::Fail(ok.error());
  if (!query.target) return self;
  // Expanded names come without the final dot, so it is added here: an alias for cdn.example.net
  // is returned as "cdn.example.net.".
  return *query.target + ".";
}

util::Result<std::vector<IpAddress>> DnsResolver::LookupIP(const util::ContextPtr& ctx,
                                                           const std::string& host) const {
  std::string prefix = "lookup " + host;
  if (auto ok = CheckHost(host, prefix); !ok) return util::Fail(ok.error());
  AddressQuery query;
  auto ok = Resolve(
      servers_, ctx, prefix,
      [&](ares_channel channel) {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddresses, &query);
      },
      query.done, query.status);
  if (!ok) return util::Fail(ok.error());
  // A successful query can still leave the list empty, and the caller then gets an error, so a
  // returned vector holds at least one address.
  if (query.addresses.empty()) return util::Fail(prefix + ": no such host");
  return std::move(query.addresses);
}

}  // namespace vorn::net
