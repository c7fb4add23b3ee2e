/*
 * Sends a single A query to one named server and waits for the reply. The callback stores what
 * came back in a QueryState on the caller's stack, and its done flag is what ends the wait.
 * Afterwards the outcome of the wait and the status of the reply together give either the
 * addresses or an error that starts with the host and server.
 */
#include "net/dns_client.h"

#include <ares.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "net/ares_channel.h"
#include "net/cancel_signal.h"
#include "net/dns_answer.h"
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
};

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  if (status != ARES_SUCCESS) return;
  if (abuf == nullptr || alen < 0) {
    state->status = ARES_EBADRESP;
    return;
  }
  // The parse result replaces the query's status, so a reply that arrived but cannot be read ends
  // as a failed lookup too.
  state->status = ParseAReply({abuf, static_cast<std::size_t>(alen)}, state->addresses);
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
  // Splits the time over the tries: 3000 ms gives 1000 ms each, while 150 ms would give 50 and is
  // raised to 100. The deadline passed to Run still bounds the whole.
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
  // The callback has stored nothing here, so state.status still holds its initial ARES_SUCCESS and
  // would give a misleading text.
  if (!state.done) return util::Fail(prefix + ": lookup abandoned");
  return util::Fail(prefix + ": " + AresStatusText(state.status));
}

}  // namespace vorn::net
