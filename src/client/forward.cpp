#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "client/local_lookup.h"
#include "client/proxy_reader.h"
#include "client/session.h"
#include "ssh/errors.h"
#include "ssh/splice.h"

namespace vorn::client {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kUnixPrefix = "unix://";

// Endings that need no log line: this side closed the connection, or the SSH
// connection went away under the copy.
bool QuietEnd(const util::Error& err) {
  return IsClosedNetwork(&err) || util::Is(err, ssh::ErrClosed()) ||
         util::Is(err, ssh::ErrChannelClosed());
}

// "host:port" or "[v6]:port" split for the resolver.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

void Session::localDialFailed(const std::string& text) {
  log::Info("Failed to dial remote connection: {}", text);
  if (c->o.ConnStats) c->o.ConnStats->LocalDialFailed(text);
}

asio::awaitable<void> Session::handle(ssh::ForwardedConnection forwarded) {
  ssh::ChannelPtr channel = std::move(forwarded.channel);
  std::optional<proxyproto::Header> header;
  ssh::Bytes readAhead;

  if (c->o.ProxyProtocol >= 1) {
    auto readSome = [channel](std::span<std::uint8_t> out) { return channel->Read(out); };
    auto got = co_await ReadProxyHeader(std::move(readSome));
    if (!got) {
      log::Error("Failed to read PROXY protocol header: {}", got.error().Text());
      channel->Close();
      co_return;
    }
    header = std::move(got->header);
    readAhead = std::move(got->readAhead);
    log::Debug("Received PROXY header: src={} dst={}", header->SourceText(),
               header->DestinationText());
  }

  const std::string& target = c->dialAddress;
  if (target.starts_with(kUnixPrefix)) {
    const std::string path = target.substr(kUnixPrefix.size());
    auto app = std::make_shared<asio::local::stream_protocol::socket>(io);
    auto outcome =
        co_await (app->async_connect(asio::local::stream_protocol::endpoint(path), ssh::kNoThrow) ||
                  ended.Wait());
    if (outcome.index() == 1) {
      channel->Close();
      co_return;
    }
    if (auto [ec] = std::get<0>(outcome); ec) {
      localDialFailed("dial unix " + path + ": " + ec.message());
      channel->Close();
      co_return;
    }
    co_await forwardTo(channel, app, header, std::move(readAhead));
    co_return;
  }

  auto app = co_await dialLocalTcp(target);
  if (!app) {
    channel->Close();
    co_return;
  }
  co_await forwardTo(channel, app, header, std::move(readAhead));
}

asio::awaitable<std::shared_ptr<asio::ip::tcp::socket>> Session::dialLocalTcp(
    const std::string& target) {
  std::string host, port;
  if (!SplitHostPort(target, host, port)) {
    localDialFailed("dial tcp " + target + ": missing port in address");
    co_return nullptr;
  }
  auto resolved = co_await LookupLocalHost(host, port, ended);
  if (ended.Raised()) co_return nullptr;
  if (!resolved) {
    localDialFailed("dial tcp " + target + ": " + resolved.error().Text());
    co_return nullptr;
  }
  auto app = std::make_shared<asio::ip::tcp::socket>(io);
  auto connected = co_await (asio::async_connect(*app, *resolved, ssh::kNoThrow) || ended.Wait());
  if (connected.index() == 1) co_return nullptr;
  if (auto dialError = std::get<0>(std::get<0>(connected)); dialError) {
    localDialFailed("dial tcp " + target + ": " + dialError.message());
    co_return nullptr;
  }
  co_return app;
}

template <class Socket>
asio::awaitable<void> Session::forwardTo(ssh::ChannelPtr channel, std::shared_ptr<Socket> app,
                                         std::optional<proxyproto::Header> header,
                                         ssh::Bytes readAhead) {
  if (header) {
    const ssh::Bytes bytes = header->Format();
    auto [ec, n] = co_await asio::async_write(*app, asio::buffer(bytes), ssh::kNoThrow);
    if (ec) {
      log::Error("Failed to write PROXY protocol header to local app: write failed: {}",
                 ec.message());
      asio::error_code ignored;
      app->close(ignored);
      channel->Close();
      co_return;
    }
    log::Debug("Forwarded PROXY header to local app");
  }

  auto stats = c->o.ConnStats ? c->o.ConnStats : std::make_shared<ConnStats>();
  stats->LocalDialSucceeded();
  ConnStats::Add(stats->Active, 1);
  ConnStats::Add(stats->Total, 1);
  if (stats->OnActivity) stats->OnActivity();

  // What the visitor sent ahead of the PROXY header's end goes first.
  if (!readAhead.empty()) {
    auto [ec, n] = co_await asio::async_write(*app, asio::buffer(readAhead), ssh::kNoThrow);
    ConnStats::Add(stats->In, static_cast<std::int64_t>(n));
    if (ec) {
      log::Info("{} - data transfer failed: write failed: {}", c->String(), ec.message());
      ConnStats::Add(stats->Active, -1);
      asio::error_code ignored;
      app->close(ignored);
      channel->Close();
      co_return;
    }
  }

  ssh::SpliceOptions options;
  // One direction ending ends both: no half-close.
  options.halfClose = false;
  options.toStream = [stats](std::size_t n) {
    ConnStats::Add(stats->In, static_cast<std::int64_t>(n));
  };
  options.toChannel = [stats](std::size_t n) {
    ConnStats::Add(stats->Out, static_cast<std::int64_t>(n));
  };
  options.done = [client = c, stats](const util::Status& result) {
    if (!result && !QuietEnd(result.error())) {
      log::Info("{} - data transfer failed: {}", client->String(), result.error().Text());
    }
    ConnStats::Add(stats->Active, -1);
  };
  // The end of the session ends the copy too, also one that waits on a local
  // application which neither reads nor writes.
  ended.StopOnRaise(ssh::StartSplice(std::move(channel), std::move(app), std::move(options)));
}

}  // namespace vorn::client
