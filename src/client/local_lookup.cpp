#include "client/local_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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

// One lookup thread and the coroutines waiting for its answer: a burst of connections
// to a named local address shares one thread instead of starting one each. The thread
// posts to a waiter's executor only while that waiter is listed, and a waiter leaves
// the list before it stops waiting, which keeps its event loop (and so its executor)
// alive for the post.
struct Flight {
  struct Waiter {
    asio::any_io_executor executor;
    std::weak_ptr<EndSignal> wake;
  };
  std::mutex mu;
  std::optional<util::Result<Endpoints>> result;
  std::vector<Waiter> waiters;
};

using FlightKey = std::pair<std::string, std::string>;

std::mutex flightsMu;
std::map<FlightKey, std::shared_ptr<Flight>>& Flights() {
  static auto* flights = new std::map<FlightKey, std::shared_ptr<Flight>>();
  return *flights;
}

// Answers every waiter of `flight`; later lookups of the same address start afresh.
void Land(const FlightKey& key, const std::shared_ptr<Flight>& flight,
          util::Result<Endpoints> result) {
  {
    std::lock_guard g(flightsMu);
    auto it = Flights().find(key);
    if (it != Flights().end() && it->second == flight) Flights().erase(it);
  }
  std::lock_guard g(flight->mu);
  flight->result = std::move(result);
  for (auto& waiter : flight->waiters) {
    asio::post(waiter.executor, [wake = waiter.wake] {
      if (auto signal = wake.lock()) signal->Raise();
    });
  }
  flight->waiters.clear();
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> LiteralEndpoint(const std::string& host,
                                                       const std::string& port) {
  asio::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  std::uint16_t number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (perr != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return asio::ip::tcp::endpoint(literal, number);
}

asio::awaitable<util::Result<Endpoints>> LookupLocalHost(std::string host, std::string port,
                                                         EndSignal& stop) {
  if (auto literal = LiteralEndpoint(host, port)) co_return Endpoints{*literal};

  auto ex = co_await asio::this_coro::executor;
  auto answered = std::make_shared<EndSignal>(ex);
  const FlightKey key{host, port};
  std::shared_ptr<Flight> flight;
  bool first = false;
  {
    std::lock_guard g(flightsMu);
    auto& slot = Flights()[key];
    first = slot == nullptr;
    if (first) slot = std::make_shared<Flight>();
    flight = slot;
    std::lock_guard fg(flight->mu);
    flight->waiters.push_back({ex, answered});
  }
  if (first) {
    try {
      std::thread([key, flight] {
        Land(key, flight, GetAddrInfo(key.first, key.second));
      }).detach();
    } catch (const std::system_error& e) {
      Land(key, flight, util::Fail("lookup " + host + ": " + e.what()));
    }
  }

  co_await (answered->Wait() || stop.Wait());
  std::optional<util::Result<Endpoints>> result;
  {
    std::lock_guard g(flight->mu);
    std::erase_if(flight->waiters,
                  [&](const Flight::Waiter& w) { return w.wake.lock() == answered; });
    result = flight->result;
  }
  if (!result || stop.Raised()) co_return util::Fail("lookup " + host + ": operation was canceled");
  co_return std::move(*result);
}

}  // namespace vorn::client
