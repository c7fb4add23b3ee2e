#include "client/local_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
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

class Wait;

// One lookup thread and the waits for its answer: a burst of connections to a named
// local address shares one thread instead of starting one each. The thread posts to a
// wait's executor only while that wait is listed, and a wait leaves the list before
// it lets go of its event loop, which keeps the loop (and so the executor) alive for
// the post.
struct Flight {
  struct Waiter {
    asio::any_io_executor executor;
    std::shared_ptr<Wait> wait;  // until it finishes
  };
  std::mutex mu;
  std::optional<util::Result<Endpoints>> result;
  std::vector<Waiter> waiters;
};

using FlightKey = std::pair<std::string, std::string>;

// The flights under way, by host and port.
struct FlightBoard {
  std::mutex mu;
  std::map<FlightKey, std::shared_ptr<Flight>> flights;
};

// Never destroyed: a lookup thread may land after `main` has returned.
FlightBoard& Board() {
  static auto* board = new FlightBoard();
  return *board;
}

// One caller's wait for a flight: it ends with the answer or when `stop` is raised,
// whichever comes first, and keeps its event loop running until then.
class Wait final : public std::enable_shared_from_this<Wait> {
 public:
  Wait(const asio::any_io_executor& executor, std::string host, LookupDone done)
      : work_(asio::make_work_guard(executor)), host_(std::move(host)), done_(std::move(done)) {}

  void Join(std::shared_ptr<Flight> flight) { flight_ = std::move(flight); }
  void Answered() { Finish(false); }
  void Stop() { Finish(true); }

 private:
  void Finish(bool stopped) {
    if (!done_) return;
    std::optional<util::Result<Endpoints>> result;
    {
      std::lock_guard g(flight_->mu);
      std::erase_if(flight_->waiters,
                    [this](const Flight::Waiter& w) { return w.wait.get() == this; });
      result = flight_->result;
    }
    auto done = std::move(done_);
    done_ = nullptr;
    auto work = std::move(work_);
    if (stopped || !result) {
      done(util::Fail("lookup " + host_ + ": operation was canceled"));
    } else {
      done(std::move(*result));
    }
  }

  asio::executor_work_guard<asio::any_io_executor> work_;
  std::string host_;
  LookupDone done_;
  std::shared_ptr<Flight> flight_;
};

// Answers every wait of `flight`; later lookups of the same address start afresh.
void Land(const FlightKey& key, const std::shared_ptr<Flight>& flight,
          util::Result<Endpoints> result) {
  {
    FlightBoard& board = Board();
    std::lock_guard g(board.mu);
    auto it = board.flights.find(key);
    if (it != board.flights.end() && it->second == flight) board.flights.erase(it);
  }
  std::lock_guard g(flight->mu);
  flight->result = std::move(result);
  for (auto& waiter : flight->waiters) {
    asio::post(waiter.executor, [wait = waiter.wait] { wait->Answered(); });
  }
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

void LookupLocalHost(const std::string& host, const std::string& port, EndSignal& stop,
                     const asio::any_io_executor& executor, LookupDone done) {
  if (auto literal = LiteralEndpoint(host, port)) {
    asio::post(executor,
               [done = std::move(done), literal = *literal] { done(Endpoints{literal}); });
    return;
  }
  if (stop.Raised()) {
    asio::post(executor, [done = std::move(done), host] {
      done(util::Fail("lookup " + host + ": operation was canceled"));
    });
    return;
  }
  auto wait = std::make_shared<Wait>(executor, host, std::move(done));
  const FlightKey key{host, port};
  std::shared_ptr<Flight> flight;
  bool first = false;
  {
    FlightBoard& board = Board();
    std::lock_guard g(board.mu);
    auto& slot = board.flights[key];
    first = slot == nullptr;
    if (first) slot = std::make_shared<Flight>();
    flight = slot;
    wait->Join(flight);  // before it is listed: an answer may be posted at once
    std::lock_guard fg(flight->mu);
    flight->waiters.push_back({executor, wait});
  }
  if (first) {
    // Let go, not joined: getaddrinfo cannot be interrupted, and neither the end of a
    // session nor the end of the program waits for a name server. The thread touches
    // its own copies, the flight it co-owns and the board that is never destroyed; it
    // posts only to waits still listed, whose event loops are kept running until they
    // leave the list; it logs nothing.
    try {
      std::thread([key, flight] {
        Land(key, flight, GetAddrInfo(key.first, key.second));
      }).detach();
    } catch (const std::system_error& e) {
      Land(key, flight, util::Fail("lookup " + host + ": " + e.what()));
    }
  }
  // The flight holds the wait until it finishes; the end signal only looks it up.
  stop.StopOnRaise(wait);
}

}  // namespace vorn::client
