#include "net/dns_client.h"

#include <ares.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "net/ares_channel.h"
#include "net/cancel_signal.h"
#include "net/socket_connect.h"

namespace vorn::net {
namespace {

constexpr int kClassIN = 1;
constexpr int kTypeA = 1;
constexpr int kTries = 3;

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

}  // namespace

util::Result<std::vector<IpAddress>> LookupIPv4Via(const util::ContextPtr& ctx,
                                                   const std::string& server,
                                                   const std::string& host,
                                                   std::chrono::milliseconds timeout) {
  std::string prefix = "lookup " + host + " on " + server;
  CancelSignal cancel(ctx);
  if (cancel.Done()) return util::Fail(ContextEndedError(prefix, *cancel.Context()));
  if (host.empty() || host.size() > 253) return util::Fail(prefix + ": no such host");

  AresChannel channel;
  auto tryMs = static_cast<int>(std::max<std::int64_t>(100, timeout.count() / kTries));
  if (server.empty()) return util::Fail(prefix + ": bad server address");
  if (auto ok = channel.Init(server, tryMs, kTries); !ok) {
    return util::Fail(prefix + ": " + ok.error().Text());
  }

  QueryState state;
  ares_query(channel.get(), host.c_str(), kClassIN, kTypeA, OnAnswer, &state);
  auto outcome = channel.Run(cancel, SteadyClock::now() + timeout, [&state] { return state.done; });

  if (outcome == AresChannel::Outcome::Done && state.status == ARES_SUCCESS) {
    if (state.addresses.empty()) return util::Fail(prefix + ": no such host");
    return std::move(state.addresses);
  }
  if (outcome == AresChannel::Outcome::TimedOut) return util::Fail(TimeoutError(prefix));
  if (outcome == AresChannel::Outcome::Cancelled) {
    return util::Fail(ContextEndedError(prefix, *cancel.Context()));
  }
  if (!state.done) return util::Fail(prefix + ": lookup abandoned");
  return util::Fail(prefix + ": " + AresStatusText(state.status));
}

}  // namespace vorn::net
