/*
 * Connects to the first address of a list that answers, with staggered attempts that overlap. One
 * loop starts the attempts that are due, polls all pending sockets together with the cancel
 * descriptor, and finishes those that report an event. Pending attempts own their sockets, so
 * returning from the loop closes the losers.
 */
#include "net/connect_race.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "util/context.h"

namespace vorn::net {

// Splits the list by family, then takes one from each in turn: v6a, v6b, v6c, v4a becomes v6a,
// v4a, v6b, v6c. Once a family runs out, the rest of the other follows in order.
std::vector<IpAddress> InterleaveFamilies(const std::vector<IpAddress>& addresses) {
  if (addresses.empty()) return {};
  const bool firstIsV4 = addresses.front().IsV4();
  std::vector<IpAddress> lead, other;
  for (const IpAddress& ip : addresses) (ip.IsV4() == firstIsV4 ? lead : other).push_back(ip);
  std::vector<IpAddress> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(lead.size(), other.size()); ++i) {
    if (i < lead.size()) out.push_back(lead[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

util::Result<Conn> RaceConnect(const CancelSignal& cancel, const RaceSpec& spec) {
  auto prefixOf = [&](std::size_t i) {
    return "dial " + std::string(spec.network) + " " +
           JoinHostPort(spec.addresses[i].ToString(), std::to_string(spec.port));
  };
  if (spec.addresses.empty())
    return util::Fail("dial " + std::string(spec.network) + ": no address to try");
  if (cancel.Done()) return util::Fail(ContextEndedError(prefixOf(0), *cancel.Context()));

  std::vector<PendingConnect> inFlight;
  std::optional<util::Error> firstError;
  std::size_t next = 0;
  auto nextStart = SteadyClock::now();
  while (true) {
    auto now = SteadyClock::now();
    // Start the attempts that are due: one on schedule, or the next at once when the
    // ones before have all failed already.
    while (next < spec.addresses.size() && (inFlight.empty() || now >= nextStart)) {
      SocketConnectSpec one{spec.network, spec.type,     spec.addresses[next],
                            spec.port,    spec.deadline, spec.keepAlive};
      auto started = StartConnect(one);
      ++next;
      if (!started) {
        // Only the first failure is kept for the final error; the loop moves on to the next
        // address without waiting.
        if (!firstError) firstError = started.error();
        continue;
      }
      if (started->connected) return FinishConnect(std::move(*started));
      inFlight.push_back(std::move(*started));
      nextStart = now + spec.attemptDelay;
      break;
    }
    // Nothing pending here means that every address has been tried and has failed, so firstError
    // is set.
    if (inFlight.empty()) return util::Fail(*firstError);
    if (now >= spec.deadline) return util::Fail(TimeoutError(inFlight.front().prefix));

    auto until = spec.deadline;
    if (next < spec.addresses.size()) until = std::min(until, nextStart);
    // Rounds up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout. The cap of
    // 60 seconds keeps a far deadline within int; the loop simply waits again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int waitMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    std::vector<pollfd> fds;
    // Entry i belongs to inFlight[i]; the cancel descriptor must come after them.
    for (const auto& p : inFlight) fds.push_back({p.conn.Fd(), POLLOUT, 0});
    if (cancel.Fd() >= 0) {
      fds.push_back({cancel.Fd(), POLLIN, 0});
    } else {
      waitMs = std::min(waitMs, 50);
    }
    const int rc = ::poll(fds.data(), fds.size(), waitMs);
    if (rc < 0 && errno != EINTR)
      return util::Fail(inFlight.front().prefix + ": poll: " + ErrnoText(errno));
    // Checked before the sockets, so cancellation wins over a connection that completes in the
    // same wake-up.
    if (cancel.Done())
      return util::Fail(ContextEndedError(inFlight.front().prefix, *cancel.Context()));
    if (rc <= 0) continue;

    // Walks backwards because erasing entry i shifts only the later ones, which leaves the lower
    // indexes matching fds.
    for (std::size_t i = inFlight.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      auto done = FinishConnect(std::move(inFlight[i]));
      if (done) return done;  // the attempts still in flight close as they go
      if (!firstError) firstError = done.error();
      inFlight.erase(inFlight.begin() + static_cast<std::ptrdiff_t>(i));
      nextStart = now;  // a failure lets the next attempt start at once
    }
  }
}

}  // namespace vorn::net
