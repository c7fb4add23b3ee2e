/*
 * Runs the reconnect loop of one tunnel and answers questions about its state. Each pass asks the
 * service for connection settings, dials the assigned node and hands the socket to a session; when
 * that fails, the loop decides whether to give up, pause, wait for a route or retry at once. The
 * session ID outlives each pass, so a later request continues the same tunnel session. Other
 * threads reach in through the gate, the loop context, the cleanup function and the live session,
 * and separate mutexes guard the last three. Status, URL, banner and node address share one more
 * mutex.
 */
#include "client/client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/enums.h"
#include "api/validation_error.h"
#include "client/audit_log.h"
#include "client/host_keys.h"
#include "client/qr_code.h"
#include "client/reconnect_delay.h"
#include "client/session.h"
#include "net/dialer.h"
#include "util/build.h"
#include "util/log.h"
#include "util/semver.h"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 10s;
// The connect request may not wait on a pooled HTTP connection that died while the
// machine slept; room for one stalled attempt of the retrying transport and a retry.
constexpr auto kConnectRequestTimeout = 20s;
constexpr auto kWaitPoll = 10ms;

std::string MachineHostname() {
  // The zeroed buffer and the size less one keep the name terminated even if the system cuts it
  // short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// "0.05s", "1.234567891s": a delay in seconds with its fraction.
std::string SecondsText(std::chrono::nanoseconds d) {
  // 50 ms gives "0.050000000", which is trimmed to "0.05". Trimming stops at the dot, so 10 s
  // gives "10." and then "10", keeping the zero of the whole part.
  std::string text = fmt::format("{}.{:09d}", d.count() / 1'000'000'000, d.count() % 1'000'000'000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

// _Exit skips destructors, exit handlers and the flushing of streams, so stderr is flushed by hand
// first.
void DefaultTermination(const std::string& /*reason*/, const std::string& message) {
  log::Entry().Log(log::Level::Fatal, message);
  std::fflush(stderr);
  std::_Exit(1);
}

bool IsIPv4Literal(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

nlohmann::ordered_json TunnelAccount::ToJson() const {
  // Starting from an explicit object makes an account without name and e-mail serialize as {} and
  // not as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Name.empty()) j["name"] = Name;
  if (!Email.empty()) j["email"] = Email;
  return j;
}

std::string LoopbackForWildcard(const std::string& localAddress) {
  if (localAddress.starts_with("unix://")) return localAddress;
  // The last colon separates the port, since an IPv6 host such as "[::]" has colons of its own.
  std::size_t colon = localAddress.rfind(':');
  if (colon == std::string::npos) return localAddress;
  std::string host = localAddress.substr(0, colon);
  const std::string port = localAddress.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return "127.0.0.1:" + port;
  if (host.starts_with("0.") && IsIPv4Literal(host)) return "127.0.0.1:" + port;
  if (host == "::") return "[::1]:" + port;
  return localAddress;
}

std::string PublicURLOf(const std::string& protocol, const api::Connect& resp) {
  if (protocol == "tcp") return fmt::format("tcp://{}:{}", resp.DomainName, resp.EndpointPort);
  return "http://" + resp.DomainName;
}

// The node side is told the announced address, which may differ from the local one that is
// dialled. The session ID is empty for the first request and afterwards the one from the latest
// answer.
api::ConnectOptions BuildConnectOptions(const Options& o, const std::string& sessionID) {
  api::ConnectOptions req;
  req.ClientName = o.ClientName;
  req.ForwardsTo = o.AnnounceAddress;
  req.Protocol = o.Protocol;
  req.ProtocolHandler = o.ProtocolHandler;
  req.Location = o.Location;
  req.Subdomain = o.Subdomain;
  req.Domain = o.Domain;
  req.Token = o.VornToken;
  req.OS = std::string(build::OS());
  req.Arch = std::string(build::Arch());
  req.PortOrAlias = o.PortOrAlias;
  req.DesktopIcon = o.DesktopIcon;
  req.CidrAllowList = o.CidrAllowList;
  req.CidrDenyList = o.CidrDenyList;
  req.TunnelSessionID = sessionID;
  req.ProxyProtocol = o.ProxyProtocol;
  req.AppName = o.AppName;
  req.Hostname = o.Hostname;
  req.Name = o.Name;
  return req;
}

util::Result<std::optional<Update>> AvailableUpdate(std::string_view current,
                                                    std::string_view latest) {
  auto cur = util::ParseSemVer(current);
  if (!cur) return util::Fail(cur.error());
  auto lat = util::ParseSemVer(latest);
  if (!lat) return util::Fail(lat.error());
  // An equal or older version is a success with an empty optional; only an unreadable version is
  // an error. From 1.4.0 to 1.5.0 both texts are returned.
  if (lat->Compare(*cur) <= 0) return std::optional<Update>();
  return std::optional<Update>(Update{cur->String(), lat->String()});
}

// The options are moved into o first, so the later initializers read o and not the emptied
// parameter. This relies on o being declared before serverCli and dialAddress in the class.
Client::Client(Options options, api::UserCli u)
    : o(std::move(options)),
      user(std::move(u)),
      serverCli(o.ServerCli),
      dialAddress(LoopbackForWildcard(o.LocalAddress)) {}

Client::~Client() = default;

util::Result<std::shared_ptr<Client>> Client::New(Options options, const util::ContextPtr& ctx) {
  if (!options.ServerCli) return util::Fail("tunnel client: no service client given");
  if (options.AnnounceAddress.empty()) options.AnnounceAddress = options.LocalAddress;
  if (options.AnnounceAddress.starts_with("http://")) options.AnnounceAddress.erase(0, 7);

  if (ctx && ctx->Done()) return util::Fail(*ctx->Err());
  auto current = options.ServerCli->InternalCli.CurrentUser(ctx);
  if (!current.status) {
    // Whatever broke off once the caller gave up is the caller's doing, not the service's.
    if (ctx && ctx->Done()) return util::Fail(*ctx->Err());
    return util::Fail(current.status.error());
  }

  if (options.ClientName.empty()) options.ClientName = fmt::format("vorn/{}", build::Version());
  if (!options.AuditNotify) options.AuditNotify = logAudit;
  if (!options.TerminationNotify) options.TerminationNotify = DefaultTermination;
  if (options.Hostname.empty()) options.Hostname = MachineHostname();
  // The constructor is private, so make_shared cannot reach it. The shared pointer is required,
  // because Run and connectAndServe call shared_from_this.
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(*current.value)));
}

util::Status Client::Start(const util::ContextPtr& parent) {
  // A child context lets Stop end this loop without cancelling the caller's context. It is stored
  // before the loop begins, so a Stop from another thread finds it.
  auto ctx = util::Context::WithCancel(parent ? parent : util::Context::Background());
  {
    std::lock_guard g(loopMu);
    loopCtx = ctx;
  }
  return runLoop(ctx);
}

util::Status Client::runLoop(const util::ContextPtr& ctx) {
  // Runs on every return from the loop. The comparison protects a newer run that has already
  // stored its own context; clearing that one would leave Stop with nothing to cancel.
  struct Release {
    Client* c;
    util::ContextPtr ctx;
    ~Release() {
      {
        std::lock_guard g(c->loopMu);
        if (c->loopCtx == ctx) c->loopCtx.reset();
      }
      ctx->Cancel();  // lets go of its registration with the caller's context
    }
  } release{this, ctx};

  log::Debug("TunnelClient is started");
  ReconnectDelay pause;
  while (!ctx->Done()) {
    const auto started = std::chrono::steady_clock::now();
    // Read before the attempt, so news that arrives while connecting still differs from this
    // number afterwards and triggers an immediate retry.
    newsSeen = gate->News();
    auto result = connectAndServe(ctx);
    if (result) {
      log::Debug("Tunnel session ended cleanly (context cancelled), stopping reconnect loop");
      return util::Ok();
    }
    // The measured time covers the whole pass, including the connect request and the dialling.
    pause.SessionEnded(std::chrono::steady_clock::now() - started);
    // Tested before the context, so a permanent error is returned even when the client is being
    // stopped at the same moment.
    if (IsPermanentError(result.error())) return result;
    resetConnectInfo();
    if (ctx->Done()) {
      // Stopped while the session was failing or still being set up: nothing is lost
      // that the user did not ask to end.
      log::WithField("error", result.error().Text()).Debug("Session ended while stopping");
      log::Info("Tunnel stopped: {}", getIdentifier());
      return util::Ok();
    }

    // News that the session did not survive (or that came while it was being set up):
    // the old way out is likely gone and a new one is there, so try it at once.
    const std::uint64_t seen = gate->News();
    bool fresh = seen != newsSeen;
    if (fresh) pause.Reset();
    // With fresh news or no route there is no timed pause, and Next is not called. A missing route
    // is waited for further down instead.
    const auto delay = fresh || !gate->HasRoute() ? std::chrono::nanoseconds(0) : pause.Next();
    log::Warn("Connection lost, reconnecting: {}", getIdentifier());
    log::WithField("tunnel_session_id", sessionID)
        .WithField("retry_in", SecondsText(delay))
        .WithField("error", result.error().Text())
        .Debug("Reconnect attempt details");
    if (delay.count() > 0) {
      // The count read above goes along, so the pause judges news from the same point as the test
      // for fresh.
      const auto waited = gate->Pause(ctx, delay, seen);
      if (waited == ReconnectGate::Outcome::Ended) {
        log::Info("Reconnect cancelled: {}", getIdentifier());
        return util::Ok();
      }
      if (waited == ReconnectGate::Outcome::News) {
        fresh = true;
        pause.Reset();
      }
    }
    if (!gate->HasRoute()) {
      // Attempts without a way out would fail at once and only make the pause grow.
      log::Info("Waiting for the network: {}", getIdentifier());
      if (!gate->AwaitRoute(ctx)) {
        log::Info("Reconnect cancelled: {}", getIdentifier());
        return util::Ok();
      }
      fresh = true;
      pause.Reset();
    }
    log::Info("Attempting reconnect: {}", getIdentifier());
    // The pause grows only after an ordinary failure; news or a returned route has just reset it.
    if (!fresh) pause.Grow();
  }
  log::Info("Tunnel stopped: {}", getIdentifier());
  return util::Ok();
}

std::unique_ptr<RunReports> Client::Run(const util::ContextPtr& ctxIn) {
  auto ctx = ctxIn ? ctxIn : util::Context::Background();
  std::unique_ptr<RunReports> reports(new RunReports());
  auto state = std::make_shared<RunReports::State>();
  reports->state_ = state;
  state->runCtx = ctx;
  // A separate context for the waiting thread lets the end of the loop stop the wait without
  // touching the caller's context.
  state->waitCtx = util::Context::WithCancel(ctx);
  std::weak_ptr<RunReports::State> weak = state;
  // The state holds the context, and the context holds this callback. A strong pointer here would
  // close the circle and keep the state alive.
  state->runCtxCallback = ctx->OnDone([weak] {
    if (auto s = weak.lock()) s->ContextEnded();
  });

  // The loop's context exists before `Run` returns, so a `Stop` right after it counts.
  auto loop = util::Context::WithCancel(ctx);
  state->loopCtx = loop;
  {
    std::lock_guard g(loopMu);
    loopCtx = loop;
  }
  // Each thread holds its own shared pointer, so the client lives until both have finished.
  auto self = shared_from_this();
  reports->loop_ = std::thread([self, state, loop] {
    auto result = self->runLoop(loop);
    if (!result)
      state->Send(RunReports::State::Source::Loop, RunReports::Kind::Error, result.error());
    // The error is sent before the state is marked done and the wait is cancelled. The waiting
    // thread then sees its context ended and reports no connection.
    state->MarkDone();
    state->waitCtx->Cancel();
  });
  reports->wait_ = std::thread([self, state] {
    auto result = self->Wait(state->waitCtx, kRunConnectTimeout);
    if (!result) {
      state->Send(RunReports::State::Source::Wait, RunReports::Kind::Error, result.error());
    } else if (!state->waitCtx->Done()) {
      // A wait that ended with its context says nothing about the tunnel: the caller's
      // context may have ended an instant before the report would be dropped for it.
      state->Send(RunReports::State::Source::Wait, RunReports::Kind::Connected, std::nullopt);
    }
  });
  return reports;
}

util::Status Client::Wait(const util::ContextPtr& ctxIn, std::chrono::nanoseconds timeout) {
  auto ctx = ctxIn ? ctxIn : util::Context::Background();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ctx->Done()) return util::Ok();
    // The status is read before the deadline is tested, so even a timeout of 0 gets one look, and
    // a tunnel that came up during the last sleep counts as connected.
    Status status = GetStatus();
    if (status.connected) {
      if (log::GetFormat() == log::Format::Json) {
        log::WithField("addr", o.AnnounceAddress)
            .WithField("url", status.publicURL)
            .Info("Forwarding");
      } else {
        log::Info("Forwarding {} -> {}", status.publicURL, o.AnnounceAddress);
      }
      if (o.GenerateQRCode) {
        auto qr = TerminalQRCode(status.publicURL);
        std::string out = "\n";
        if (qr) {
          out += *qr;
        } else {
          log::Warn("Failed to draw the QR code: {}", qr.error().Text());
        }
        if (o.Protocol == "http") out += "\n";
        // The code and its blank lines go out in one write to stdout. If drawing failed, only the
        // line breaks are written and the wait still succeeds.
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
      }
      return util::Ok();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return util::Fail(ErrTimedOut());
    // The last sleep is shortened to the time left: with 4 ms to go it waits at most 4 ms, not 10.
    ctx->WaitFor(std::min<std::chrono::steady_clock::duration>(kWaitPoll, deadline - now));
  }
}

void Client::Stop() {
  std::function<void()> fn;
  {
    std::lock_guard g(cleanupMu);
    // The function is copied and called after the mutex is released, because setCleanupFn and
    // clearCleanupFn take the same non-recursive mutex. The session's cleanup runs before the loop
    // is cancelled.
    fn = cleanupFn;
  }
  if (fn) fn();
  util::ContextPtr loop;
  {
    std::lock_guard g(loopMu);
    loop = loopCtx;
  }
  if (loop) loop->Cancel();
}

void Client::CheckSessionNow() {
  // The news is counted first, so the number passed to the session includes it. Without a live
  // session the count alone tells the loop to retry at once.
  gate->AddNews();
  std::shared_ptr<Session> session;
  {
    std::lock_guard g(liveMu);
    // The strong pointer keeps the session alive during the check, which runs outside the mutex.
    session = liveSession.lock();
  }
  if (session) session->CheckNow(gate->News());
}

void Client::SetNetworkRoute(bool hasDefaultRoute) {
  gate->SetRoute(hasDefaultRoute);
}

void Client::setLiveSession(const std::shared_ptr<Session>& session) {
  std::lock_guard g(liveMu);
  liveSession = session;
}

void Client::clearLiveSession(const Session* session) {
  std::lock_guard g(liveMu);
  // Only the registered session may clear the entry, so a late call for an old one cannot remove
  // its successor.
  if (liveSession.lock().get() == session) liveSession.reset();
}

Status Client::GetStatus() const {
  std::lock_guard g(lock);
  return Status{conn, addr};
}

std::string Client::GetBanner() const {
  std::lock_guard g(lock);
  return banner;
}

std::string Client::remoteAddr() const {
  std::lock_guard g(lock);
  return remoteAddress;
}

std::string Client::String() const {
  return fmt::format("SSH forward {}-{}", o.LocalAddress, remoteAddr());
}

std::string Client::GetAccount() const {
  return user.String();
}

TunnelAccount Client::GetProfile() const {
  return TunnelAccount{user.Name, user.Email};
}

api::MemberSelf Client::GetMember() const {
  return user.Member.value_or(api::MemberSelf{});
}

std::int64_t Client::GetUserID() const {
  return user.ID;
}

std::int64_t Client::GetTeamID() const {
  return user.Team ? user.Team->ID : 0;
}

bool Client::IsSubscriptionActive() const {
  return user.Subscription && user.Subscription->Active;
}

bool Client::IsProSubscription() const {
  return IsSubscriptionActive() && user.Team && api::IsPaidTeamType(user.Team->Type);
}

std::optional<Update> Client::IsUpdateAvailable(const util::ContextPtr& ctx) const {
  // A build whose own version does not parse can never be compared, so it spends no request. Later
  // failures also end as no update, without a log line.
  if (!util::ParseSemVer(build::Version())) return std::nullopt;
  auto settings = serverCli->InternalCli.GetSettings(ctx);
  if (!settings.status) return std::nullopt;
  auto update = AvailableUpdate(build::Version(), settings.value->Version);
  if (!update) return std::nullopt;
  return *update;
}

std::string Client::getIdentifier() const {
  {
    std::lock_guard g(lock);
    // The lock covers only addr; the options are set once and are read without it. Once a URL is
    // known it is used even while disconnected, as setDisconnected leaves it in place.
    if (!addr.empty()) return addr;
  }
  if (o.Protocol == "tcp") {
    if (!o.PortOrAlias.empty()) return "tcp:" + o.PortOrAlias;
    return "tcp -> " + o.LocalAddress;
  }
  if (!o.Domain.empty()) return o.Domain;
  if (!o.Subdomain.empty()) return o.Subdomain + " (subdomain)";
  return o.LocalAddress;
}

std::string Client::getPublicURL(const api::Connect& resp) const {
  return PublicURLOf(o.Protocol, resp);
}

void Client::setConnected(const std::string& url) {
  std::lock_guard g(lock);
  conn = true;
  addr = url;
}

void Client::setDisconnected() {
  std::lock_guard g(lock);
  conn = false;
}

void Client::setCleanupFn(std::function<void()> fn) {
  std::lock_guard g(cleanupMu);
  cleanupFn = std::move(fn);
}

void Client::clearCleanupFn() {
  std::lock_guard g(cleanupMu);
  cleanupFn = nullptr;
}

// Keeps sessionID and issued, so the next request still counts as a reconnect. Clearing
// bannerShown lets the next answer print its banner again.
void Client::resetConnectInfo() {
  connectResp.reset();
  bannerShown = false;
}

util::Result<api::Connect> Client::ensureConnectInfo(const util::ContextPtr& ctx) {
  api::ConnectOptions request = BuildConnectOptions(o, sessionID);
  if (issued) {
    log::WithField("tunnel_session_id", sessionID)
        .WithField("protocol", o.Protocol)
        .WithField("location", o.Location)
        .Debug("Attempting reconnect to server");
  }
  auto requestCtx = util::Context::WithTimeout(ctx, kConnectRequestTimeout);
  auto answer = serverCli->Connect.Vorn(std::move(request), requestCtx);
  requestCtx->Cancel();
  if (!answer.status) {
    const util::Error& err = answer.status.error();
    // This one refusal is recognized by its description text and gets its own error type; other
    // failures are wrapped with a general message.
    if (const api::ServerError* se = api::AsServerError(err);
        se != nullptr && se->ErrorDescription == kTunnelAlreadyActiveDescription) {
      return util::Fail(ErrTunnelAlreadyActive(*se));
    }
    return util::Fail(util::Error::Wrap("Failed to get connection settings", err));
  }
  const api::Connect& resp = *answer.value;
  // The old value is kept because issued becomes true below, and the end of the method must still
  // tell a first connect from a reconnect.
  const bool wasIssued = issued;
  connectResp = resp;
  sessionID = resp.TunnelSessionID;
  tunnelID.store(resp.TunnelID);
  issued = true;
  {
    std::lock_guard g(lock);
    remoteAddress = resp.Address;
  }
  if (!resp.Banner.empty()) {
    {
      std::lock_guard g(lock);
      banner = resp.Banner;
    }
    if (!bannerShown) {
      log::Info("\x1b[34m{}\x1b[0m", resp.Banner);
      bannerShown = true;
    }
  }
  if (wasIssued) {
    // A reconnect only stores its details here for later use, whereas a first connect logs them
    // right away and clears any stored ones.
    pendingReconnect =
        reconnectInfo{getPublicURL(resp), sessionID,     resp.Address,     resp.DomainName,
                      resp.EndpointPort,  resp.Location, o.AnnounceAddress};
  } else {
    pendingReconnect.reset();
    auto entry = log::WithField("tunnel_session_id", sessionID)
                     .WithField("node_address", resp.Address)
                     .WithField("domain", resp.DomainName)
                     .WithField("location", resp.Location);
    if (resp.EndpointPort != 0)
      entry = entry.WithField("endpoint_port", std::to_string(resp.EndpointPort));
    entry.Debug("Connected to tunnel");
  }
  return resp;
}

util::Status Client::connectAndServe(const util::ContextPtr& ctx) {
  if (ctx->Done()) {
    log::Info("Connect aborted: context cancelled");
    return util::Ok();
  }
  auto resp = ensureConnectInfo(ctx);
  // The context is tested before the answer, so a request broken off by a stop ends as a normal
  // return and not as a failure to retry.
  if (ctx->Done()) return util::Ok();
  if (!resp) return util::Fail(resp.error());

  // Host keys are read before dialling, so an answer with unusable keys fails without opening a
  // connection to the node.
  auto keys = LoadAuthorizedHostKeys(resp->HostKeys);
  if (!keys)
    return util::Fail(util::Error::Wrap("Failed to load authorized host keys", keys.error()));

  auto dialCtx = util::Context::WithTimeout(ctx, kDialTimeout);
  auto conn = net::DialContext(dialCtx, "tcp", resp->Address);
  dialCtx->Cancel();
  if (!conn) {
    // A dial that failed because the client was stopped is no error; one that ran into the 10
    // second limit is, since that limit belongs to dialCtx alone.
    if (ctx->Done()) return util::Ok();
    return util::Fail(util::Error::Wrap("Failed to connect to remote server", conn.error()));
  }

  std::vector<ssh::Bytes> blobs;
  for (auto& key : *keys) blobs.push_back(std::move(key.blob));
  // The answer is moved away here, so resp must not be read afterwards; connectResp holds the
  // client's own copy. The session gets a shared pointer to the client.
  auto session =
      std::make_shared<Session>(shared_from_this(), ctx, std::move(*resp), std::move(blobs));
  return session->Run(std::move(*conn));
}

}  // namespace vorn::client
