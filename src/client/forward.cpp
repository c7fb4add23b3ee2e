/*
 * Joins each forwarded SSH channel to the local application at the client's dialAddress. A
 * connection is dialled at once or, with the PROXY protocol on, after a coroutine has read its
 * header. The address then decides between a Unix socket, a literal IP and a name lookup, and a
 * LocalDial takes the channel over for the connect and the copy. Until that hand-over, a failure
 * closes the channel here.
 */
#include <array>
#include <asio/local/stream_protocol.hpp>

#include "client/local_dial.h"
#include "client/local_lookup.h"
#include "client/proxy_reader.h"
#include "client/session.h"
#include "ssh/errors.h"

namespace vorn::client {

namespace {

constexpr std::string_view kUnixPrefix = "unix://";

// "host:port" or "[v6]:port" split for the resolver.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon splits, so "[::1]:80" gives host "::1" and port "80"; ":80" passes with an
  // empty host.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

bool QuietEnd(const util::Error& err) {
  return IsClosedNetwork(&err) || util::Is(err, ssh::ErrClosed()) ||
         util::Is(err, ssh::ErrChannelClosed());
}

void ReportLocalDialFailed(const Client& client, const std::string& text) {
  log::Info("Failed to dial remote connection: {}", text);
  // The counters are optional; without them the failure is only logged.
  if (const auto& stats = client.GetOptions().ConnStats) stats->LocalDialFailed(text);
}

void Session::forward(ssh::ForwardedConnection forwarded) {
  if (c->o.ProxyProtocol >= 1) {
    spawn(forwardProxied(std::move(forwarded)));
    return;
  }
  // With an empty prelude LocalDial skips both of its writes and goes straight from connect to
  // copy.
  dial(std::move(forwarded.channel), {});
}

asio::awaitable<void> Session::forwardProxied(ssh::ForwardedConnection forwarded) {
  ssh::ChannelPtr channel = std::move(forwarded.channel);
  auto readSome = [channel](std::span<std::uint8_t> out) { return channel->Read(out); };
  auto got = co_await ReadProxyHeader(std::move(readSome));
  if (!got) {
    log::Error("Failed to read PROXY protocol header: {}", got.error().Text());
    channel->Close();
    co_return;
  }
  log::Debug("Received PROXY header: src={} dst={}", got->header.SourceText(),
             got->header.DestinationText());
  // The bytes in readAhead have already left the channel, so they must travel with the header or
  // the application would never see them.
  dial(std::move(channel), {got->header.Format(), std::move(got->readAhead)});
}

void Session::dial(ssh::ChannelPtr channel, LocalPrelude prelude) {
  const std::string& target = c->dialAddress;
  if (target.starts_with(kUnixPrefix)) return dialUnix(std::move(channel), std::move(prelude));
  std::string host, port;
  if (!SplitHostPort(target, host, port)) {
    ReportLocalDialFailed(*c, "dial tcp " + target + ": missing port in address");
    channel->Close();
    return;
  }
  if (auto literal = LiteralEndpoint(host, port)) {
    return dialTcp(std::move(channel), std::move(prelude), std::array{*literal});
  }
  auto resolved = [this, channel, prelude = std::move(prelude)](
                      util::Result<std::vector<asio::ip::tcp::endpoint>> endpoints) mutable {
    // Raising the signal also ends a pending lookup with an error. Checking the signal first keeps
    // that cancellation from being recorded as a local dial failure.
    if (ended.Raised()) {
      channel->Close();
      return;
    }
    if (!endpoints) {
      ReportLocalDialFailed(*c, "dial tcp " + c->dialAddress + ": " + endpoints.error().Text());
      channel->Close();
      return;
    }
    dialTcp(std::move(channel), std::move(prelude), *endpoints);
  };
  LookupLocalHost(host, port, ended, io.get_executor(), std::move(resolved));
}

void Session::dialUnix(ssh::ChannelPtr channel, LocalPrelude prelude) {
  using Unix = asio::local::stream_protocol;
  const std::string path = c->dialAddress.substr(kUnixPrefix.size());
  auto dial =
      LocalDial<Unix::socket>::New(c, ended, std::move(channel), std::make_shared<Unix::socket>(io),
                                   "dial unix " + path, std::move(prelude));
  dial->Connect(std::array{Unix::endpoint(path)});
}

// A template because a literal address comes as an array of one and a lookup's answer as a vector.
template <class Endpoints>
void Session::dialTcp(ssh::ChannelPtr channel, LocalPrelude prelude, const Endpoints& endpoints) {
  using Tcp = asio::ip::tcp;
  auto dial =
      LocalDial<Tcp::socket>::New(c, ended, std::move(channel), std::make_shared<Tcp::socket>(io),
                                  "dial tcp " + c->dialAddress, std::move(prelude));
  // The pending connect's handler holds the dial, so it outlives this local pointer.
  dial->Connect(endpoints);
}

}  // namespace vorn::client
