/*
 * Opens connections to host:port addresses in two ways. The plain path parses the network and
 * address, resolves the host and races the resulting addresses under one deadline. The IPv4-only
 * path asks the system resolver and the configured fallback DNS servers in parallel, merges their
 * answers and tries the addresses one after another. A "tcp" dial takes the second path at once
 * when IPv4 is forced, or after the plain path fails with an error whose text points to routing or
 * name lookup. Dial methods are const and keep their working state on the stack.
 */
#include "net/dialer.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/cancel_signal.h"
#include "net/connect_race.h"
#include "net/dns_client.h"
#include "net/socket_connect.h"
#include "util/env.h"
#include "util/log.h"

namespace vorn::net {
namespace {

using std::chrono::milliseconds;

struct NetworkSpec {
  int type = SOCK_STREAM;
  IpNetwork family = IpNetwork::Any;
};

// Names match exactly, including case; the caller turns nullopt into an "unknown network" error.
std::optional<NetworkSpec> ParseNetwork(std::string_view network) {
  if (network == "tcp") return NetworkSpec{SOCK_STREAM, IpNetwork::Any};
  if (network == "tcp4") return NetworkSpec{SOCK_STREAM, IpNetwork::V4};
  if (network == "tcp6") return NetworkSpec{SOCK_STREAM, IpNetwork::V6};
  if (network == "udp") return NetworkSpec{SOCK_DGRAM, IpNetwork::Any};
  if (network == "udp4") return NetworkSpec{SOCK_DGRAM, IpNetwork::V4};
  if (network == "udp6") return NetworkSpec{SOCK_DGRAM, IpNetwork::V6};
  return std::nullopt;
}

// Accepts a decimal number or a service name. "443" gives 443, while "70000" exceeds 65535 and
// gives nullopt, as does a number too large for unsigned.
std::optional<std::uint16_t> ParsePort(const std::string& port, int sockType) {
  if (port.empty()) return std::nullopt;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  if (port.size() > 64) return std::nullopt;
  // The reentrant lookup keeps its strings in buf, so concurrent dials don't share a static entry.
  // found stays null when the service is unknown for this protocol.
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  ::getservbyname_r(port.c_str(), sockType == SOCK_DGRAM ? "udp" : "tcp", &entry, buf, sizeof buf,
                    &found);
  if (found == nullptr) return std::nullopt;
  // The services database holds ports in network byte order, while the numeric branch above yields
  // host order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

bool Matches(const IpAddress& ip, IpNetwork family) {
  return family == IpNetwork::Any || (family == IpNetwork::V4 ? ip.IsV4() : ip.IsV6());
}

// An absent b means no limit, so a stands.
SteadyClock::time_point Earliest(SteadyClock::time_point a,
                                 std::optional<SteadyClock::time_point> b) {
  return b && *b < a ? *b : a;
}

// A case-sensitive substring search; a null error matches nothing.
bool Contains(const util::Error* err, std::initializer_list<std::string_view> needles) {
  if (err == nullptr) return false;
  const std::string& text = err->Text();
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

}  // namespace

// The server list and the process-wide dialer are never destroyed: a dial that runs on
// when `main` returns (a thread whose owner could not wait for it) still reads them.
const std::vector<std::string>& DefaultFallbackDnsServers() {
  static const auto* servers = new std::vector<std::string>{
      "8.8.8.8:53", "77.88.8.8:53", "1.1.1.1:53", "9.9.9.9:53", "208.67.222.222:53",
  };
  return *servers;
}

bool IsForceIPv4() {
  static const bool on = env::BoolOrDef("VORN_FORCE_IPV4", false);
  return on;
}

// Together with isDNSError this decides whether DialContext falls back. Both go by message text,
// so rewording an error in the dialer or resolver can switch the fallback on or off.
bool isNetworkUnreachable(const util::Error* err) {
  return Contains(
      err, {"network is unreachable", "no route to host", "cannot assign requested address"});
}

bool isDNSError(const util::Error* err) {
  return Contains(err, {"no such host", "lookup", "server misbehaving"});
}

// An empty systemLookup is filled in here because both dial paths call it without checking.
Dialer::Dialer(DialerConfig config) : config_(std::move(config)) {
  if (!config_.systemLookup) config_.systemLookup = SystemLookupIP;
}

// A value set in the config wins, even false; the environment counts only when the config leaves
// it unset.
bool Dialer::forceIPv4() const {
  return config_.forceIPv4 ? *config_.forceIPv4 : IsForceIPv4();
}

util::Result<Conn> Dialer::DialContext(const util::ContextPtr& ctx, std::string_view network,
                                       std::string_view address) const {
  if (network == "tcp" && forceIPv4()) {
    log::Debug("Using IPv4-only mode (VORN_FORCE_IPV4)");
    return dialIPv4Only(ctx, address);
  }
  auto conn = dialPlain(ctx, network, address);
  // Only "tcp" may change family. A caller who named "tcp4", "tcp6" or a UDP network gets the
  // first result as it is.
  if (conn || network != "tcp") return conn;
  const util::Error& err = conn.error();
  if (!isNetworkUnreachable(&err) && !isDNSError(&err)) return conn;
  log::WithField("original_error", err.Text())
      .Debug("Connection failed, falling back to IPv4 with fallback DNS");
  // If this fails too, the caller sees the fallback's error; the first one survives only in the
  // debug log.
  return dialIPv4Only(ctx, address);
}

util::Result<Conn> Dialer::dialPlain(const util::ContextPtr& ctx, std::string_view network,
                                     std::string_view address) const {
  const std::string net(network);
  auto spec = ParseNetwork(network);
  if (!spec) return util::Fail("dial " + net + ": unknown network " + net);
  std::string splitError;
  auto hp = SplitHostPort(address, &splitError);
  if (!hp) return util::Fail("dial " + net + ": " + splitError);
  auto port = ParsePort(hp->port, spec->type);
  if (!port)
    return util::Fail("dial " + net + ": address " + std::string(address) + ": invalid port");

  const util::ContextPtr& parent = ctx ? ctx : util::Context::Background();
  // One deadline covers lookup and connecting together: with a 30 s connectTimeout and 10 s left
  // in the caller's context, both must finish within 10 s.
  auto deadline = Earliest(SteadyClock::now() + config_.connectTimeout, parent->Deadline());
  auto dialCtx = util::Context::WithDeadline(parent, deadline);

  std::vector<IpAddress> addresses;
  if (hp->host.empty()) {
    addresses.push_back(spec->family == IpNetwork::V6 ? *IpAddress::Parse("::1")
                                                      : *IpAddress::Parse("127.0.0.1"));
  } else if (auto literal = IpAddress::Parse(hp->host)) {
    addresses.push_back(*literal);
  } else {
    auto found = config_.systemLookup(dialCtx, hp->host, spec->family);
    if (!found) return util::Fail(util::Error::Wrap("dial " + net, found.error()));
    addresses = std::move(*found);
  }
  std::erase_if(addresses, [&](const IpAddress& ip) { return !Matches(ip, spec->family); });
  if (addresses.empty()) {
    return util::Fail("dial " + net + ": address " + hp->host + ": no suitable address found");
  }

  // Addresses race: a silent one (an IPv6 route that drops everything, say) costs the
  // attempt delay, not half of the time-out.
  CancelSignal cancel(dialCtx);
  RaceSpec race{network,  spec->type,        InterleaveFamilies(addresses), *port,
                deadline, config_.keepAlive, config_.attemptDelay};
  return RaceConnect(cancel, race);
}

util::Result<Conn> Dialer::dialIPv4Only(const util::ContextPtr& ctx,
                                        std::string_view address) const {
  std::string splitError;
  auto hp = SplitHostPort(address, &splitError);
  if (!hp) return util::Fail(splitError);
  auto addresses = resolveIPv4WithFallback(ctx, hp->host);
  if (!addresses) return util::Fail(addresses.error());
  auto port = ParsePort(hp->port, SOCK_STREAM);
  if (!port) return util::Fail("dial tcp4: address " + std::string(address) + ": invalid port");

  const util::ContextPtr& parent = ctx ? ctx : util::Context::Background();
  CancelSignal cancel(parent);
  // With several addresses each gets at most perAddressTimeout, so a silent one can't use up the
  // time of those after it. A single address may use the full connectTimeout. That time-out starts
  // afresh for each address; only the parent's deadline bounds the whole loop.
  const bool several = addresses->size() > 1;
  std::optional<util::Error> lastError;
  for (const IpAddress& ip : *addresses) {
    auto now = SteadyClock::now();
    auto deadline = Earliest(now + config_.connectTimeout, parent->Deadline());
    if (several) deadline = std::min(deadline, now + config_.perAddressTimeout);
    SocketConnectSpec attempt{"tcp4", SOCK_STREAM, ip, *port, deadline, config_.keepAlive};
    auto conn = ConnectSocket(cancel, attempt);
    if (conn) return conn;
    lastError = conn.error();
    if (cancel.Done()) break;
  }
  // lastError is set by now: a successful resolve returns at least one address, and each failed
  // attempt records its error.
  return util::Fail(*lastError);
}

// Waits for all lookups, not just the first to answer, so the slowest one sets the duration.
// Errors of single lookups are dropped, and failure is reported only when no IPv4 address came
// back.
util::Result<std::vector<IpAddress>> Dialer::resolveIPv4WithFallback(
    const util::ContextPtr& ctx, const std::string& host) const {
  auto allFailed = [&] { return util::Fail("all DNS servers failed for " + host); };
  if (auto literal = IpAddress::Parse(host)) {
    if (auto v4 = literal->To4()) return std::vector<IpAddress>{*v4};
    return allFailed();
  }
  const util::ContextPtr& parent = ctx ? ctx : util::Context::Background();

  // Every lookup reports into this queue, which has room for all answers, so none of
  // them ever waits for the caller.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<IpAddress>> answers;
    std::size_t reported = 0;
  } queue;
  auto report = [&queue](util::Result<std::vector<IpAddress>> answer) {
    std::lock_guard lock(queue.mu);
    if (answer) queue.answers.push_back(std::move(*answer));
    ++queue.reported;
    queue.cv.notify_all();
  };

  std::vector<std::function<util::Result<std::vector<IpAddress>>()>> lookups;
  lookups.push_back([&] {
    auto lookupCtx = util::Context::WithTimeout(parent, config_.dnsLookupTimeout);
    return config_.systemLookup(lookupCtx, host, IpNetwork::V4);
  });
  for (const std::string& server : config_.fallbackDnsServers) {
    // server is copied into the closure; parent and host are captured by reference and stay valid
    // because the threads are joined before returning.
    lookups.push_back([&, server] {
      auto lookupCtx = util::Context::WithTimeout(parent, config_.dnsLookupTimeout);
      return LookupIPv4Via(lookupCtx, server, host, config_.dnsLookupTimeout);
    });
  }

  std::vector<std::thread> tasks;
  tasks.reserve(lookups.size());
  for (auto& lookup : lookups) {
    try {
      // The thread refers to its element of lookups, so that vector must not grow once threads are
      // starting.
      tasks.emplace_back([&report, &lookup] { report(lookup()); });
    } catch (const std::system_error& e) {
      // A thread that can't start still counts as a report; otherwise the wait below would never
      // reach lookups.size().
      report(util::Fail(std::string("start lookup: ") + e.what()));
    }
  }
  {
    std::unique_lock lock(queue.mu);
    queue.cv.wait(lock, [&] { return queue.reported == lookups.size(); });
  }
  for (auto& t : tasks) t.join();

  // Answers are merged in order of arrival without duplicates, and dialIPv4Only tries them in that
  // order: {A, B} followed by {B, C} becomes A, B, C.
  std::vector<IpAddress> merged;
  for (const auto& answer : queue.answers) {
    for (const IpAddress& ip : answer) {
      auto v4 = ip.To4();
      if (v4 && std::find(merged.begin(), merged.end(), *v4) == merged.end()) {
        merged.push_back(*v4);
      }
    }
  }
  if (merged.empty()) return allFailed();
  return merged;
}

util::Result<Conn> DialContext(const util::ContextPtr& ctx, std::string_view network,
                               std::string_view address) {
  static const auto* dialer = new Dialer();
  return dialer->DialContext(ctx, network, address);
}

}  // namespace vorn::net
