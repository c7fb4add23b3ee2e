/*
 * Runs one saved tunnel on a thread of its own and reports each change of its state. Start makes
 * the API client and launches the loop, which creates a tunnel client and repeats runOnce on it
 * until a run says not to go on; retryAfter decides that after a failure and does the waiting. The
 * client's callbacks report beside the loop, so both take reportMu_ and check the run context
 * before they store or queue anything. mu_ guards the small state flags and may be taken while
 * reportMu_ is held, never the other way round.
 */
#include "app/tunnel.h"

#include <system_error>
#include <thread>

#include "app/events.h"
#include "client/errors.h"
#include "client/follow_network.h"
#include "session/errors.h"
#include "util/build.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/thread_end.h"

namespace vorn::app {
namespace {

constexpr std::string_view kHttpPrefix = "http://";

std::string FallbackIdentifier(const models::Tunnel& record) {
  if (!record.Domain.empty()) return record.Domain;
  if (!record.Subdomain.empty()) return record.Subdomain;
  return record.LocalAddr;
}

}  // namespace

// Members are initialised in the order of their declaration. tunnel_ moves the record away, so it
// must stay declared after id_ and fallbackIdentifier_, which read from it.
Tunnel::Tunnel(models::Tunnel record, Service service, Hooks hooks,
               std::shared_ptr<client::ConnStats> stats,
               std::shared_ptr<net::NetworkWatcher> network)
    : id_(record.ID),
      service_(std::move(service)),
      hooks_(std::move(hooks)),
      fallbackIdentifier_(FallbackIdentifier(record)),
      stats_(std::move(stats)),
      network_(std::move(network)),
      tunnel_(std::move(record)) {}

std::shared_ptr<Tunnel> Tunnel::NewTunnel(models::Tunnel record, Service service, Hooks hooks,
                                          std::shared_ptr<client::ConnStats> stats,
                                          std::shared_ptr<net::NetworkWatcher> network) {
  // The constructor is private, which rules out std::make_shared. The runner must be owned by a
  // shared_ptr, because Start calls shared_from_this.
  return std::shared_ptr<Tunnel>(new Tunnel(std::move(record), std::move(service), std::move(hooks),
                                            std::move(stats), std::move(network)));
}

client::Options Tunnel::ClientOptions(const models::Tunnel& record) {
  client::Options o;
  o.LocalAddress = record.LocalAddr.starts_with(kHttpPrefix)
                       ? record.LocalAddr.substr(kHttpPrefix.size())
                       : record.LocalAddr;
  o.AnnounceAddress = record.LocalAddr;
  o.Location = record.Location;
  o.Protocol = record.Protocol;
  o.ProtocolHandler = record.ProtocolHandler;
  o.PortOrAlias = record.PortOrAlias;
  o.Domain = record.Domain;
  o.Subdomain = record.Subdomain;
  o.ClientName = "vorn-desktop/" + std::string(build::Version());
  o.DesktopIcon = record.Icon;
  o.Name = record.Name;
  return o;
}

util::Status Tunnel::Start(const std::string& apiKey, const api::Option& auth) {
  std::vector<api::Option> options;
  if (auth) options.push_back(auth);
  options.push_back(api::WithUserAgent(service_.userAgent));
  options.push_back(api::WithRetry());
  auto cli = api::Client::New(service_.addr, options);
  if (!cli) return util::Fail(cli.error());
  // Set before the thread exists, so the loop can read the client and the key without a lock.
  serverCli_ = *cli;
  vornToken_ = apiKey;
  std::lock_guard lock(mu_);
  // Stop may have come before Start: then no thread is made, and WaitLoop returns true at once.
  if (stopped_) return util::Ok();
  ctx_ = util::Context::WithCancel(util::Context::Background());
  loopStarted_ = true;
  try {
    // The captured reference keeps the runner alive until the loop returns. The new thread first
    // needs mu_ in runContext, so it cannot get ahead of the assignment to loop_.
    loop_ = std::thread([self = shared_from_this()] { self->start(); });
  } catch (const std::system_error& e) {
    // With the loop marked finished, IsLive says false and WaitLoop does not sit out its deadline
    // for a thread that never ran.
    loopFinished_ = true;
    return util::Fail(std::string("start the tunnel's loop: ") + e.what());
  }
  return util::Ok();
}

void Tunnel::start() {
  util::ContextPtr ctx = runContext();
  if (IsStopped()) return loopEnded();

  client::SimpleBackOff backoff(kRunBackoffInitial, kRunBackoffMax);
  auto cli = createClient(ctx, backoff);
  if (!cli) return loopEnded();
  {
    // From here on GetStatus, called from other threads, can see the client.
    std::lock_guard lock(mu_);
    cli_ = cli;
  }
  net::NetworkWatcher::Subscription network;
  if (network_) network = client::FollowNetwork(*network_, cli);
  while (runOnce(cli, ctx, backoff)) {
  }
  // The network subscription ends before loopEnded wakes those who wait for the loop.
  network.Reset();
  loopEnded();
}

util::ContextPtr Tunnel::runContext() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

std::shared_ptr<client::Client> Tunnel::createClient(const util::ContextPtr& ctx,
                                                     client::SimpleBackOff& backoff) {
  while (true) {
    auto made = newClient(ctx);
    if (made) return *made;
    const util::Error& err = made.error();
    bool loginRequired = false;
    // Staying at zero marks a permanent failure; only the passing kind sets a pause. The check
    // after the report relies on this.
    std::chrono::nanoseconds delay{0};
    {
      std::lock_guard report(reportMu_);
      // Checked under the lock: Stop cancels the context before it takes reportMu_, so a report
      // either comes before "stopped" or is dropped here.
      if (ctx->Done()) return nullptr;
      if (client::IsPermanentError(err)) {
        log::Error("Failed to create client: {}", err.Text());
        loginRequired = failForGood(err, err.Text());
      } else {
        // The service could not be asked (down, slow, a refresh that failed for now): the
        // tunnel is not given up for that.
        delay = backoff.Backoff();
        log::Warn("Failed to create client: {}, retrying in {}", err.Text(),
                  util::FormatDuration(delay));
        emitStatus("reconnecting", "", err.Text());
      }
    }
    deliver();
    if (loginRequired && hooks_.onLoginRequired) hooks_.onLoginRequired();
    if (delay == std::chrono::nanoseconds{0}) return nullptr;
    if (ctx->WaitFor(std::chrono::duration_cast<util::Context::Clock::duration>(delay)))
      return nullptr;
  }
}

util::Result<std::shared_ptr<client::Client>> Tunnel::newClient(const util::ContextPtr& ctx) {
  client::Options o = ClientOptions(tunnel_);
  o.ServerCli = serverCli_;
  o.VornToken = vornToken_;
  o.ConnStats = stats_;
  // The runner holds the client in cli_, so callbacks with a strong reference would let the two
  // keep each other alive. Once the runner is gone, a late callback does nothing.
  std::weak_ptr<Tunnel> weak = weak_from_this();
  o.ReconnectNotify = [weak](const std::string& url) {
    if (auto self = weak.lock()) self->onReconnected(url);
  };
  o.SessionExpiringNotify = [weak](std::chrono::nanoseconds expiresIn) {
    if (auto self = weak.lock()) self->onSessionExpiring(expiresIn);
  };
  o.TerminationNotify = [weak](const std::string& reason, const std::string& message) {
    if (auto self = weak.lock()) self->onTerminated(reason, message);
  };
  return client::NewClient(std::move(o), ctx);
}

bool Tunnel::runOnce(const std::shared_ptr<client::Client>& cli, const util::ContextPtr& ctx,
                     client::SimpleBackOff& backoff) {
  auto reports = cli->Run(ctx);
  while (true) {
    auto report = reports->Next(ctx);
    if (!report) {  // the run context ended: Stop, Retire or a termination by the service
      cli->Stop();
      reports->WaitDone();
      return false;
    }
    switch (report->kind) {
      case client::RunReports::Kind::Connected: {
        {
          std::lock_guard lock(reportMu_);
          // The wait also ends as "connected" when the context ends; a stopped tunnel is
          // never stored or shown as running afterwards.
          if (ctx->Done()) continue;
          if (backoff.Attempt() > 0) log::Info("Connection established");
          backoff.Reset();
          // Stored before the page is told. The result is ignored, so a failed write does not hide
          // a working tunnel.
          if (hooks_.markAsRunning) (void)hooks_.markAsRunning(tunnel_);
          const std::string url = cli->GetStatus().publicURL;
          log::Info("Tunnel connected: {}", url);
          emitStatus("running", url);
        }
        deliver();
        continue;
      }
      case client::RunReports::Kind::Error:
        // The same client object is run again after the pause, so this run must be fully over
        // first.
        cli->Stop();
        reports->WaitDone();
        return retryAfter(*report->error, ctx, backoff, *cli->Gate());
      case client::RunReports::Kind::Done:
        if (ctx->Done()) return false;
        // The client's loop ended by itself; the tunnel is not up, so try again.
        return retryAfter(util::Error("tunnel client stopped"), ctx, backoff, *cli->Gate());
    }
  }
}

bool Tunnel::failForGood(const util::Error& err, std::string_view shown) {
  // Comes before the event is queued, so that a page which answers "failed" with a new start finds
  // IsLive already false. This takes mu_ inside reportMu_.
  markEnded();
  if (hooks_.markAsFailed) (void)hooks_.markAsFailed(tunnel_, err);
  emitStatus("failed", "", std::string(shown));
  return util::Is(err, session::ErrSessionExpired());
}

bool Tunnel::retryAfter(const util::Error& err, const util::ContextPtr& ctx,
                        client::SimpleBackOff& backoff, client::ReconnectGate& gate) {
  std::chrono::nanoseconds delay{0};
  // Read before the failure is reported and delivered, so that a network change in the meantime
  // still counts as news for Pause below.
  const std::uint64_t seen = gate.News();
  const bool offline = !gate.HasRoute();
  bool ended = false;
  bool loginRequired = false;
  {
    std::lock_guard lock(reportMu_);
    if (ctx->Done()) return false;
    if (client::IsTunnelAlreadyActive(err)) {
      log::Error("Tunnel failed: {}", err.Text());
      // The result is dropped: an already active tunnel is no reason to ask for a new sign-in. The
      // page gets the fixed text, while the log and the stored failure keep the real error.
      failForGood(err, kTunnelAlreadyActiveText);
      ended = true;
    } else if (client::IsPermanentError(err)) {
      log::Error("Tunnel failed: {}", err.Text());
      loginRequired = failForGood(err, err.Text());
      ended = true;
    } else {
      // Offline, the backoff is not advanced and delay stays zero; AwaitRoute does the waiting
      // instead.
      if (offline) {
        log::Warn("Tunnel error: {}, retrying when the network is back", err.Text());
      } else {
        delay = backoff.Backoff();
        log::Warn("Tunnel error: {}, retrying in {}", err.Text(), util::FormatDuration(delay));
      }
      emitStatus("reconnecting", "", err.Text());
    }
  }
  deliver();
  if (loginRequired && hooks_.onLoginRequired) hooks_.onLoginRequired();
  if (ended) return false;
  // Without a way out a run would fail at once: wait for the network instead, and do
  // not let the pause grow meanwhile. News (the network changed, the machine woke up)
  // ends a pause, and the pauses start small again.
  if (offline) {
    if (!gate.AwaitRoute(ctx)) return false;
    backoff.Reset();
    return true;
  }
  const auto waited = gate.Pause(ctx, delay, seen);
  if (waited == client::ReconnectGate::Outcome::Ended) return false;
  if (waited == client::ReconnectGate::Outcome::News) backoff.Reset();
  return true;
}

void Tunnel::Stop() {
  util::ContextPtr ctx;
  {
    // mu_ is let go before the rest: getIdentifier locks it again, and failForGood takes it while
    // holding reportMu_, so asking for reportMu_ under it could deadlock.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    ctx = ctx_;
  }
  log::Warn("Stopping tunnel: {}", getIdentifier());
  // Must precede the lock on reportMu_. Whoever gets that lock after this call finds the context
  // ended and stays silent, which makes "stopped" the last word.
  if (ctx) ctx->Cancel();
  std::lock_guard report(reportMu_);
  emitStatus("stopped");
  if (hooks_.markAsStopped) (void)hooks_.markAsStopped(tunnel_);
}

void Tunnel::Retire() {
  util::ContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    // A later Stop then returns at once and cannot store "stopped" over the state of the runner
    // that took this one's place.
    stopped_ = true;
    ctx = ctx_;
  }
  if (ctx) ctx->Cancel();
}

bool Tunnel::IsLive() const {
  std::lock_guard lock(mu_);
  // ended_ turns this false as soon as a final failure is reported, though the loop may still be
  // closing its client. Before Start it is false too.
  return !stopped_ && !ended_ && loopStarted_ && !loopFinished_;
}

void Tunnel::markEnded() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

bool Tunnel::IsStopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Tunnel::WaitLoop(std::chrono::steady_clock::time_point deadline) {
  std::thread loop;
  {
    std::unique_lock lock(mu_);
    // A deadline already past makes this a plain check without waiting, which is how
    // Helper::retireLocked uses it.
    if (!loopCv_.wait_until(lock, deadline, [this] { return !loopStarted_ || loopFinished_; }))
      return false;
    // Moved out under the lock, so that only one caller gets the thread, and joined after the lock
    // is released.
    loop = std::move(loop_);
  }
  // Finished: the thread has only its own locals left to end. Waited for from the loop
  // itself (its last reference ending the runner), it is let go instead.
  util::JoinUnlessSelf(std::move(loop));
  return true;
}

Tunnel::~Tunnel() {
  if (auto ctx = ctx_) ctx->Cancel();
  // The loop holds a reference to the runner until it returns, so a destructor that does
  // not run on the loop's own thread finds it finished.
  util::JoinUnlessSelf(std::move(loop_));
}

// Each way out of start ends here. A return that skipped it would leave IsLive true and make
// WaitLoop time out.
void Tunnel::loopEnded() {
  std::lock_guard lock(mu_);
  loopFinished_ = true;
  loopCv_.notify_all();
}

client::Status Tunnel::GetStatus() const {
  std::shared_ptr<client::Client> cli;
  {
    std::lock_guard lock(mu_);
    cli = cli_;
  }
  // The client is asked outside mu_, so its own work never runs under the runner's lock. Until a
  // client exists the status is empty, and getIdentifier uses the fallback.
  return cli ? cli->GetStatus() : client::Status{};
}

std::string Tunnel::getIdentifier() const {
  if (std::string url = GetStatus().publicURL; !url.empty()) return url;
  return fallbackIdentifier_;
}

void Tunnel::emitStatus(std::string_view status, std::string remoteAddr, std::string lastError) {
  TunnelStatus payload{std::string(status), id_, std::move(remoteAddr), std::move(lastError)};
  emitEvent(events::kTunnelStatus, payload.ToJson());
}

void Tunnel::emitEvent(std::string_view name, const nlohmann::json& payload) {
  if (hooks_.eventEmitter) hooks_.eventEmitter(name, payload);
}

void Tunnel::deliver() {
  if (hooks_.deliverEvents) hooks_.deliverEvents();
}

void Tunnel::onReconnected(const std::string& publicURL) {
  auto ctx = runContext();
  {
    std::lock_guard lock(reportMu_);
    // The same check as in the loop: a reconnect that races with Stop must not show the tunnel as
    // running after "stopped".
    if (!ctx || ctx->Done()) return;
    log::Info("Tunnel reconnected: {}", publicURL);
    emitStatus("running", publicURL);
  }
  deliver();
}

void Tunnel::onSessionExpiring(std::chrono::nanoseconds expiresIn) {
  auto ctx = runContext();
  {
    std::lock_guard lock(reportMu_);
    if (!ctx || ctx->Done()) return;
    SessionExpiring payload{id_, expiresIn,
                            "Your session will expire in " + util::FormatDuration(expiresIn) +
                                ". Please save your work!"};
    emitEvent(events::kSessionExpiring, payload.ToJson());
  }
  deliver();
}

void Tunnel::onTerminated(const std::string& reason, const std::string& message) {
  auto ctx = runContext();
  {
    std::lock_guard lock(reportMu_);
    if (!ctx || ctx->Done()) return;
    markEnded();
    if (hooks_.markAsFailed) (void)hooks_.markAsFailed(tunnel_, util::Error(message));
    // Only the log level differs: a session limit is still stored and shown as a failure.
    if (reason == "session_limit") {
      log::Warn("Tunnel stopped: {}", message);
    } else {
      log::Error("Tunnel failed: {}", message);
    }
    emitStatus("failed", "", message);
  }
  deliver();
  if (reason == "session_ended" && hooks_.onLoginRequired) hooks_.onLoginRequired();
  // Comes last because reports are dropped once the context has ended; cancelled earlier, this
  // failure could not pass the check above. The cancel makes runOnce return false, so the loop
  // does not retry.
  ctx->Cancel();
}

}  // namespace vorn::app
