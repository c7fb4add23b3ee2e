#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "ssh/async.h"
#include "ssh/client.h"

namespace vorn::ssh::testing {

// Runs one coroutine on `io` to completion. The run is bounded so that a fault
// that hangs shows up as a failure instead of a stuck suite.
template <class T>
std::optional<T> RunCo(asio::io_context& io, asio::awaitable<T> task,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::optional<T> result;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    done = true;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until)
    io.run_one_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done) << "coroutine did not finish";
  return result;
}

// Connects a TCP socket to 127.0.0.1:port.
inline asio::awaitable<util::Result<asio::ip::tcp::socket>> ConnectLoopback(unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kNoThrow);
  if (ec) co_return util::Fail("connect: " + ec.message());
  co_return std::move(socket);
}

// Deterministic test data.
inline Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace vorn::ssh::testing

#include <asio/read.hpp>
#include <asio/write.hpp>

namespace vorn::ssh::testing {

// Counts tasks still running; Wait returns once all of them finished.
class WaitGroup {
 public:
  explicit WaitGroup(const asio::any_io_executor& ex) : notifier_(ex) {}
  void Add(int n = 1) { count_ += n; }
  void Done() {
    if (--count_ == 0) notifier_.NotifyAll();
  }
  asio::awaitable<void> Wait() {
    while (count_ > 0) {
      co_await notifier_.Wait();
    }
  }

 private:
  int count_ = 0;
  Notifier notifier_;
};

// Sends back everything the channel delivers, then EOF and close.
inline asio::awaitable<void> EchoChannel(ChannelPtr channel) {
  while (true) {
    auto view = co_await channel->Peek();
    if (!view || view->empty()) break;
    std::size_t n = view->size();
    auto written = co_await channel->Write(*view);
    if (!written) break;
    channel->Consume(n);
  }
  channel->CloseWrite();
  channel->Close();
}

// Serves `count` forwarded connections of `listener` with EchoChannel.
inline asio::awaitable<void> EchoForwarded(std::shared_ptr<Listener> listener, int count) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto fc = co_await listener->Accept();
    if (!fc) co_return;
    asio::co_spawn(ex, EchoChannel(fc->channel), asio::detached);
  }
}

// Writes `data` to a new TCP connection to 127.0.0.1:port and checks that exactly the
// same bytes come back before end of stream.
inline asio::awaitable<util::Status> RoundTrip(unsigned short port, Bytes data) {
  auto socket = co_await ConnectLoopback(port);
  if (!socket) co_return util::Fail(socket.error());
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(*socket));
  auto payload = std::make_shared<Bytes>(std::move(data));
  asio::co_spawn(
      ex,
      [sock, payload]() -> asio::awaitable<void> {
        co_await asio::async_write(*sock, asio::buffer(*payload), kNoThrow);
        asio::error_code ignored;
        sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  Bytes back(payload->size());
  auto [ec, n] = co_await asio::async_read(*sock, asio::buffer(back), kNoThrow);
  if (ec)
    co_return util::Fail("reading echo: " + ec.message() + " after " + std::to_string(n) +
                         " bytes");
  if (back != *payload) co_return util::Fail("echoed bytes differ");
  std::uint8_t extra;
  auto [eec, en] = co_await sock->async_read_some(asio::buffer(&extra, 1), kNoThrow);
  if (eec != asio::error::eof) co_return util::Fail("expected end of stream after the echo");
  co_return util::Ok();
}

}  // namespace vorn::ssh::testing
