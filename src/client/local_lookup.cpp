#include "client/local_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn::client {

using namespace asio::experimental::awaitable_operators;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

namespace {

Endpoints FromAddrInfo(const addrinfo* list) {
  Endpoints out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    asio::ip::tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  return out;
}

util::Result<Endpoints> GetAddrInfo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return util::Fail("lookup " + host + ": " + why);
  }
  Endpoints out = FromAddrInfo(list);
  ::freeaddrinfo(list);
  if (out.empty()) return util::Fail("lookup " + host + ": no such host");
  return out;
}

// Shared by the waiting coroutine and the lookup thread. The thread posts to the
// session's executor only while the coroutine still waits, which keeps the event loop
// (and so the executor) alive.
struct Lookup {
  std::mutex mu;
  bool abandoned = false;
  std::optional<util::Result<Endpoints>> result;
};

}  // namespace

asio::awaitable<util::Result<Endpoints>> LookupLocalHost(std::string host, std::string port,
                                                         EndSignal& stop) {
  asio::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    std::uint16_t number = 0;
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (perr == std::errc() && end == port.data() + port.size())
      co_return Endpoints{asio::ip::tcp::endpoint(literal, number)};
  }

  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>();
  auto answered = std::make_shared<EndSignal>(ex);
  std::weak_ptr<EndSignal> wake = answered;
  try {
    std::thread([lookup, ex, wake, host, port] {
      auto result = GetAddrInfo(host, port);
      std::lock_guard g(lookup->mu);
      lookup->result = std::move(result);
      if (lookup->abandoned) return;
      asio::post(ex, [wake] {
        if (auto signal = wake.lock()) signal->Raise();
      });
    }).detach();
  } catch (const std::system_error& e) {
    co_return util::Fail("lookup " + host + ": " + e.what());
  }

  co_await (answered->Wait() || stop.Wait());
  std::optional<util::Result<Endpoints>> result;
  {
    std::lock_guard g(lookup->mu);
    lookup->abandoned = true;
    result = std::move(lookup->result);
  }
  if (!result || stop.Raised()) co_return util::Fail("lookup " + host + ": operation was canceled");
  co_return std::move(*result);
}

}  // namespace vorn::client
