/*
 * Drives c-ares name queries on the calling thread. Init must succeed before queries are started
 * on the channel; Run then loops over poll, handing ready sockets and expired timers to c-ares,
 * whose callbacks bring about the condition that `done` tests. Each pass first checks completion,
 * then cancellation and the deadline.
 */
#include "net/ares_channel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace vorn::net {
namespace {

// ares_library_init is not thread-safe, so channels created on several threads must share one
// guarded call.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

std::string AresStatusText(int status) {
  switch (status) {
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_EBADNAME:
      return "server misbehaving";
    default:
      return ares_strerror(status);
  }
}

// Destroying a channel runs the callbacks of queries still pending, so whatever their arguments
// point to must still be alive here.
AresChannel::~AresChannel() {
  if (channel_ != nullptr) ares_destroy(channel_);
}

util::Status AresChannel::Init(const std::string& servers, int timeoutMs, int tries) {
  InitLibraryOnce();
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  // Lower bounds keep a try usable: a timeout of 20 ms becomes 100 ms, and 0 tries become 1.
  opts.timeout = std::max(100, timeoutMs);
  opts.tries = std::max(1, tries);
  // "b" selects DNS lookups alone. It is an array because the option field takes a non-const
  // pointer.
  char lookups[] = "b";
  if (!servers.empty()) {
    // No search list, no host aliases, no hosts file: only the given servers answer.
    mask |= ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    opts.lookups = lookups;
    opts.domains = nullptr;
    opts.ndomains = 0;
  }
  if (int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
    // Keeps the destructor from destroying a channel that was never set up.
    channel_ = nullptr;
    return util::Fail(ares_strerror(rc));
  }
  if (!servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(channel_, servers.c_str()); rc != ARES_SUCCESS) {
      return util::Fail(std::string("bad server address: ") + ares_strerror(rc));
    }
  }
  return {};
}

AresChannel::Outcome AresChannel::Run(const CancelSignal& cancel, SteadyClock::time_point deadline,
                                      const std::function<bool()>& done) {
  while (!done()) {
    auto now = SteadyClock::now();
    if (cancel.Done() || now >= deadline) {
      // Cancellation takes precedence when the deadline has passed as well.
      bool cancelled = cancel.Done();
      ares_cancel(channel_);
      return cancelled ? Outcome::Cancelled : Outcome::TimedOut;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = {socks[i], events, 0};
    }
    nfds_t socketCount = n;
    // The cancel descriptor sits after the sockets, beyond socketCount, so it wakes the poll but
    // is never handed to c-ares.
    if (cancel.Fd() >= 0) fds[n++] = {cancel.Fd(), POLLIN, 0};

    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now);
    timeval maxTv{static_cast<time_t>(left.count() / 1'000'000),
                  static_cast<suseconds_t>(left.count() % 1'000'000)};
    timeval tv{};
    // Gives the earlier of the next query timeout and the time left to the deadline.
    timeval* next = ares_timeout(channel_, &maxTv, &tv);
    // Rounds up to whole milliseconds, so that poll does not wake just before the timer is due: 1
    // s and 200 µs gives 1001 ms.
    int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    if (cancel.Fd() < 0) waitMs = std::min(waitMs, 50);
    int rc = ::poll(fds, n, waitMs);
    if (rc < 0 && errno != EINTR) {
      ares_cancel(channel_);
      return Outcome::Failed;
    }
    if (rc <= 0) {
      // No socket is ready, but this call still lets c-ares expire tries and send retries.
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < socketCount; ++i) {
      if (fds[i].revents == 0) continue;
      // Errors and hang-ups count as readable, so that c-ares reads the socket and meets the
      // failure itself.
      bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return Outcome::Done;
}

}  // namespace vorn::net
