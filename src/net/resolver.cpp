/*
 * Looks up host names through getaddrinfo without tying the caller to its duration. SystemLookupIP
 * starts a detached thread for the blocking call and waits on a shared state until either a result
 * or the end of the context is recorded there. Both sides own that state, so a late answer is
 * stored and freed with it even after the caller has left.
 */
#include "net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "net/socket_connect.h"

namespace vorn::net {
namespace {

// `mu` guards both outcomes. The lookup thread sets `result`, the context's callback sets
// `canceled`, and the waiting caller wakes for either.
struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<util::Result<std::vector<IpAddress>>> result;
};

util::Result<std::vector<IpAddress>> GetAddrInfo(const std::string& host, IpNetwork network) {
  addrinfo hints{};
  hints.ai_family = network == IpNetwork::V4   ? AF_INET
                    : network == IpNetwork::V6 ? AF_INET6
                                               : AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once for every type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why;
    switch (rc) {
      case EAI_NONAME:
      case EAI_NODATA:
      case EAI_ADDRFAMILY:
        why = "no such host";
        break;
      case EAI_AGAIN:
        why = "server misbehaving";
        break;
      case EAI_SYSTEM:
        // errno carries the reason only for EAI_SYSTEM; the other codes explain themselves.
        why = ErrnoText(errno);
        break;
      default:
        why = ::gai_strerror(rc);
        if (!why.empty())
          why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return util::Fail("lookup " + host + ": " + why);
  }
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto ip = IpAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    // Duplicates are dropped while the resolver's order is kept, so its preferred address stays
    // first.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return util::Fail("lookup " + host + ": no such host");
  return out;
}

}  // namespace

util::Result<std::vector<IpAddress>> SystemLookupIP(const util::ContextPtr& ctx,
                                                    const std::string& host, IpNetwork network) {
  const util::ContextPtr& c = ctx ? ctx : util::Context::Background();
  std::string prefix = "lookup " + host;
  if (host.empty()) return util::Fail(prefix + ": no such host");
  // A context that has already ended costs no thread.
  if (c->Done()) return util::Fail(ContextEndedError(prefix, *c));

  auto state = std::make_shared<LookupState>();
  // Let go, not joined: getaddrinfo cannot be interrupted, and a caller that gives up
  // (or a program that exits) must not wait for a name server. The thread touches only
  // its own copies and the state it co-owns, and logs nothing.
  try {
    std::thread([state, host, network] {
      // The lookup runs before the lock is taken; holding the mutex during it would block
      // cancellation for just as long.
      auto result = GetAddrInfo(host, network);
      std::lock_guard lock(state->mu);
      state->result = std::move(result);
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return util::Fail(prefix + ": " + e.what());
  }

  auto id = c->OnDone([state] {
    std::lock_guard lock(state->mu);
    state->canceled = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  // The condition is tested before sleeping, so an answer that came before this line is not
  // missed.
  state->cv.wait(lock, [&] { return state->result.has_value() || state->canceled; });
  std::optional<util::Result<std::vector<IpAddress>>> result = std::move(state->result);
  // Released before the callback is removed, because that callback locks the same mutex.
  lock.unlock();
  c->RemoveOnDone(id);
  // A result that arrived together with the cancellation still counts.
  if (result) return std::move(*result);
  return util::Fail(ContextEndedError(prefix, *c));
}

}  // namespace vorn::net
