#include "net/dns_client.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "net/cancel_signal.h"
#include "net/socket_connect.h"

namespace vorn::net {
namespace {

constexpr int kClassIN = 1;
constexpr int kTypeA = 1;
constexpr int kTries = 3;

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string StatusText(int status) {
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

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IpAddress> addresses;
  bool malformed = false;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  if (status != ARES_SUCCESS) return;
  hostent* host = nullptr;
  int rc = ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr);
  if (rc != ARES_SUCCESS || host == nullptr) {
    state->status = rc == ARES_SUCCESS ? ARES_EBADRESP : rc;
    return;
  }
  if (host->h_addrtype == AF_INET && host->h_length == 4) {
    for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), *p, 4);
      auto ip = IpAddress::V4(b);
      if (std::find(state->addresses.begin(), state->addresses.end(), ip) ==
          state->addresses.end()) {
        state->addresses.push_back(ip);
      }
    }
  }
  ares_free_hostent(host);
}

class Channel {
 public:
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  ares_channel get() const { return channel_; }
  ares_channel* out() { return &channel_; }

 private:
  ares_channel channel_ = nullptr;
};

}  // namespace

util::Result<std::vector<IpAddress>> LookupIPv4Via(const util::ContextPtr& ctx,
                                                   const std::string& server,
                                                   const std::string& host,
                                                   std::chrono::milliseconds timeout) {
  std::string prefix = "lookup " + host + " on " + server;
  CancelSignal cancel(ctx);
  if (cancel.Done()) return util::Fail(ContextEndedError(prefix, *cancel.Context()));
  if (host.empty() || host.size() > 253) return util::Fail(prefix + ": no such host");
  InitLibraryOnce();

  ares_options opts{};
  int mask =
      ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
  // No search list, no host aliases, no hosts file: only this server answers.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.timeout = static_cast<int>(std::max<std::int64_t>(100, timeout.count() / kTries));
  opts.tries = kTries;
  char lookups[] = "b";
  opts.lookups = lookups;
  opts.domains = nullptr;
  opts.ndomains = 0;
  Channel channel;
  if (int rc = ares_init_options(channel.out(), &opts, mask); rc != ARES_SUCCESS) {
    return util::Fail(prefix + ": " + ares_strerror(rc));
  }
  if (int rc = ares_set_servers_ports_csv(channel.get(), server.c_str()); rc != ARES_SUCCESS) {
    return util::Fail(prefix + ": bad server address: " + ares_strerror(rc));
  }

  QueryState state;
  ares_query(channel.get(), host.c_str(), kClassIN, kTypeA, OnAnswer, &state);
  const auto deadline = SteadyClock::now() + timeout;
  bool timedOut = false;
  while (!state.done) {
    auto now = SteadyClock::now();
    if (cancel.Done() || now >= deadline) {
      timedOut = !cancel.Done();
      ares_cancel(channel.get());
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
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
    if (cancel.Fd() >= 0) fds[n++] = {cancel.Fd(), POLLIN, 0};

    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now);
    timeval maxTv{static_cast<time_t>(left.count() / 1'000'000),
                  static_cast<suseconds_t>(left.count() % 1'000'000)};
    timeval tv{};
    timeval* next = ares_timeout(channel.get(), &maxTv, &tv);
    int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    if (cancel.Fd() < 0) waitMs = std::min(waitMs, 50);
    int rc = ::poll(fds, n, waitMs);
    if (rc < 0 && errno != EINTR) {
      ares_cancel(channel.get());
      break;
    }
    if (rc <= 0) {
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < socketCount; ++i) {
      if (fds[i].revents == 0) continue;
      bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  if (state.status == ARES_SUCCESS && state.done) {
    if (state.addresses.empty()) return util::Fail(prefix + ": no such host");
    return std::move(state.addresses);
  }
  if (timedOut) return util::Fail(TimeoutError(prefix));
  if (cancel.Done()) return util::Fail(ContextEndedError(prefix, *cancel.Context()));
  if (!state.done) return util::Fail(prefix + ": lookup abandoned");
  return util::Fail(prefix + ": " + StatusText(state.status));
}

}  // namespace vorn::net
