#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "client/server_records.h"
#include "client/session.h"
#include "ssh/errors.h"
#include "util/duration.h"

namespace vorn::client {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kKeepAliveInterval = 5s;
constexpr auto kKeepAliveTimeout = 15s;
// After a network change or a resume a live node answers within a round trip; a dead
// path is found long before the regular keepalive would give up.
constexpr auto kSessionCheckTimeout = 3s;
// Audit events handed to the receivers in one pool job, and how often a shortfall is
// reported while events keep being dropped.
constexpr std::size_t kAuditBatch = 512;
constexpr auto kDropLogInterval = 10s;

std::string TerminationMessage(const std::string& reason) {
  if (reason == "deleted") return "Tunnel was deleted";
  if (reason == "suspended") return "Tunnel was suspended";
  if (reason == "session_ended")
    return "Login session was ended, run `vorn login` to sign in again";
  if (reason == "session_limit") return "Session time limit reached";
  return "Tunnel terminated by server";
}

// Seconds as a duration, held within what a duration can express.
std::chrono::nanoseconds SecondsDuration(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

// A failure caused by this side closing the connection.
bool ClosedHere(const util::Error& err) {
  return IsClosedNetwork(&err) || err.SameIdentity(ssh::ErrClosed());
}

}  // namespace

asio::awaitable<void> Session::handleIncomingRequests(
    std::shared_ptr<ssh::Queue<ssh::RequestPtr>> requests) {
  while (true) {
    auto next = co_await requests->Pop();
    if (!next) co_return;
    ssh::RequestPtr request = std::move(*next);
    if (request->Type() == "session-expiring@vorn") {
      co_await handleSessionExpiring(std::move(request));
    } else if (request->Type() == "tunnel-terminate@vorn") {
      co_await handleTunnelTerminate(std::move(request));
    } else {
      request->Reply(false);
    }
  }
}

asio::awaitable<void> Session::handleTunnelTerminate(ssh::RequestPtr request) {
  std::string reason;
  if (!request->Payload().empty()) {
    auto payload = TunnelTerminatePayload::Decode(ssh::AsText(request->Payload()));
    if (payload) {
      reason = payload->Reason;
    } else {
      log::WithField("error", payload.error().Text())
          .Warn("Failed to parse tunnel-terminate payload");
    }
  }
  auto entry = log::WithField("reason", reason);
  if (reason == "session_limit") {
    entry.Warn("Received tunnel terminate request from server");
  } else {
    entry.Error("Received tunnel terminate request from server");
  }

  bool replaced = false;
  if (reason == "session_ended") {
    // Stopping the tunnel ends a refresh that waits on the keyring, the credentials lock
    // or the service. The loop's context rather than the connection's: a node that
    // hangs up meanwhile does not make the answer any less worth having.
    auto api = c->serverCli;
    auto refresh = [api, ctx = loopCtx] { return api->RefreshSession(ctx); };
    util::Status refreshed = co_await offload(std::move(refresh));
    replaced = refreshed.has_value();
    if (!replaced && loopCtx->Done()) {
      // Stopped while finding out: the user ended the tunnel, there is nothing to tell.
      request->Reply(true);
      co_return;
    }
  }
  c->sessionReplaced.store(replaced);
  request->Reply(true);
  // The notification may end the session or the whole process (the default one
  // does): the node hears the answer first.
  if (request->WantReply()) co_await flushReplies();
  if (replaced) {
    log::Info("Signed in again on this device, restarting the tunnel with the new session");
    co_return;
  }
  if (auto notify = c->o.TerminationNotify) {
    auto call = [notify, reason, message = TerminationMessage(reason)] { notify(reason, message); };
    co_await offload(std::move(call));
  }
}

asio::awaitable<void> Session::handleSessionExpiring(ssh::RequestPtr request) {
  std::int64_t seconds = 0;
  if (!request->Payload().empty()) {
    auto payload = SessionExpiringPayload::Decode(ssh::AsText(request->Payload()));
    if (payload) {
      seconds = payload->ExpiresIn;
    } else {
      log::WithField("error", payload.error().Text())
          .Warn("Failed to parse session-expiring payload");
    }
  }
  const std::chrono::nanoseconds expiresIn = SecondsDuration(seconds);
  log::Warn("Your session will expire in {}. Please save your work!",
            util::FormatDuration(expiresIn));
  request->Reply(true);
  if (auto notify = c->o.SessionExpiringNotify) {
    auto call = [notify, expiresIn] { notify(expiresIn); };
    co_await offload(std::move(call));
  }
}

asio::awaitable<void> Session::sendKeepAlive(std::shared_ptr<ssh::Queue<util::Status>> report) {
  auto client = sshClient;
  auto reply = co_await client->SendRequest("keepalive@vorn", true);
  // A refusal still proves that the node is alive.
  report->Push(reply ? util::Ok() : util::Status(util::Fail(reply.error())));
}

asio::awaitable<Session::Probe> Session::probe(std::chrono::nanoseconds timeout) {
  auto report = std::make_shared<ssh::Queue<util::Status>>(io.get_executor());
  spawn(sendKeepAlive(report));
  asio::steady_timer timer(io, timeout);
  auto outcome = co_await (report->Pop() || timer.async_wait(ssh::kNoThrow) || ended.Wait());
  if (outcome.index() == 2) co_return Probe::Ended;
  if (outcome.index() == 1) {
    log::Warn("SSH keepalive timed out after {}", util::FormatDuration(timeout));
    keepAliveFailed();
    co_return Probe::Failed;
  }
  auto& got = std::get<0>(outcome);
  util::Status status = got ? *got : util::Status(util::Fail(got.error()));
  if (!status) {
    if (!ClosedHere(status.error())) log::Error("SSH keepalive failed: {}", status.error().Text());
    keepAliveFailed();
    co_return Probe::Failed;
  }
  co_return Probe::Alive;
}

asio::awaitable<void> Session::keepAlive() {
  asio::steady_timer tick(io);
  auto next = std::chrono::steady_clock::now();
  while (!ended.Raised()) {
    const Probe result = co_await probe(kKeepAliveTimeout);
    if (result != Probe::Alive) co_return;
    // Ticks missed while a keepalive was out are not made up.
    next += kKeepAliveInterval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    tick.expires_at(next);
    auto waited = co_await (tick.async_wait(ssh::kNoThrow) || ended.Wait());
    if (waited.index() == 1) co_return;
  }
}

void Session::CheckNow(std::uint64_t news) {
  std::weak_ptr<Session> weak = weak_from_this();
  asio::post(io, [weak, news] {
    if (auto self = weak.lock()) self->spawn(self->checkAlive(news));
  });
}

asio::awaitable<void> Session::checkAlive(std::uint64_t news) {
  if (closed || !sshClient) co_return;
  const Probe result = co_await probe(kSessionCheckTimeout);
  if (result != Probe::Alive) co_return;
  log::Debug("Session checked after a network change: the node answers");
  // The session has taken this news in: it says nothing about a later end.
  if (news > c->newsSeen) c->newsSeen = news;
}

void Session::keepAliveFailed() {
  if (!sessionErr) sessionErr = ErrKeepAliveTimeout();
  if (sessionCtx) sessionCtx->Cancel();
  sshClient->Close();
}

asio::awaitable<void> Session::auditTask(std::shared_ptr<ssh::Queue<ssh::NewChannelPtr>> opens) {
  while (true) {
    auto next = co_await opens->Pop();
    if (!next) co_return;
    auto channel = (*next)->Accept();
    if (!channel) {
      log::Warn("Failed to accept connection: {}", channel.error().Text());
      continue;
    }
    // One audit channel at a time, its events in order. Events arrive in bursts (one
    // per query), so they are handed over in batches rather than one pool job each.
    std::uint64_t dropsLogged = 0;
    auto lastDropLog = std::chrono::steady_clock::time_point{};
    auto reportDrops = [&](bool channelEnded) {
      const auto dropped = (*channel)->DroppedRequests();
      const auto now = std::chrono::steady_clock::now();
      if (dropped == dropsLogged || (!channelEnded && now - lastDropLog < kDropLogInterval)) return;
      log::Warn("Audit events dropped: {} (they came faster than they could be logged)",
                dropped - dropsLogged);
      dropsLogged = dropped;
      lastDropLog = now;
    };
    while (true) {
      auto batch = co_await (*channel)->NextRequests(kAuditBatch);
      if (!batch) break;
      co_await processAuditMessages(*batch);
      reportDrops(false);
    }
    reportDrops(true);
  }
}

asio::awaitable<void> Session::processAuditMessages(const std::vector<ssh::RequestPtr>& requests) {
  std::vector<std::pair<std::string, AuditEvent>> events;
  events.reserve(requests.size());
  for (const auto& request : requests) {
    auto decoded = DecodeAuditEvent(ssh::AsText(request->Payload()));
    if (decoded && decoded->has_value()) events.emplace_back(request->Type(), std::move(**decoded));
  }
  if (events.empty()) co_return;
  auto notify = c->o.AuditNotify;
  auto history = c->o.SessionHistory;
  auto deliver = [notify, history, events = std::move(events)] {
    for (const auto& [name, event] : events) {
      if (notify) notify(name, event);
      if (history) history->ProcessAuditMessage(name, event);
    }
  };
  co_await offload(std::move(deliver));
}

}  // namespace vorn::client
