/*
 * Carries one tunnel session over a connected node socket, from the SSH handshake until its last
 * task ends. Run drives the event loop on the calling thread, while serve, serveConnected and
 * acceptLoop follow one another as one coroutine whose return value becomes the result. An end can
 * start on any thread: cleanup cancels sessionCtx and moves to the loop, where closeSession raises
 * ended and teardown closes the SSH connection and the listener, which brings acceptLoop out of
 * its wait.
 */
#include "client/session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "client/server_records.h"
#include "ssh/errors.h"
#include "util/duration.h"

namespace vorn::client {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kHandshakeTimeout = 10s;
// Forwarding and server-info are answered within this time of the handshake; a node
// that went away in between would otherwise hold the session until TCP gives up.
constexpr auto kSetupTimeout = 10s;
// How long a closing session waits for what it queued (replies the node asked for) to
// reach the node.
constexpr auto kFlushTimeout = 500ms;
constexpr auto kAcceptPacing = 100ms;
// The count is compared before it is raised, so six failed accepts in a row are each followed by a
// 100 ms pause and the seventh ends the session.
constexpr int kAcceptFailuresTolerated = 5;

// A duplicate of the node socket's descriptor: shutting it down aborts a handshake in
// progress when the loop is stopped, without racing the descriptor's owner.
struct HandshakeAbort {
  std::mutex mu;
  int fd = -1;

  void Abort() {
    std::lock_guard g(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Release() {
    std::lock_guard g(mu);
    if (fd >= 0) ::close(fd);
    // With -1 here a late Abort does nothing; the old number may by then belong to another
    // descriptor.
    fd = -1;
  }
};

}  // namespace

Session::Session(std::shared_ptr<Client> client, util::ContextPtr loop, api::Connect connectResp,
                 std::vector<ssh::Bytes> keys)
    : c(std::move(client)),
      loopCtx(std::move(loop)),
      resp(std::move(connectResp)),
      hostKeys(std::move(keys)) {}

Session::~Session() = default;

util::Status Session::Run(net::Conn conn) {
  const int fd = conn.Release();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                  local.ss_family == AF_INET6;
  // If the duplication fails this is -1, which Abort and Release both skip: the session still
  // runs, and the handshake is then bounded by its timeout alone.
  const int shutdownFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  // The socket has not taken the descriptor over, so both descriptors are closed by hand.
  if (ec) {
    ::close(fd);
    if (shutdownFd >= 0) ::close(shutdownFd);
    return util::Fail(
        util::Error::Wrap("Failed to establish SSH connection", util::Error(ec.message())));
  }

  std::optional<util::Status> result;
  asio::co_spawn(io, serve(std::move(socket), shutdownFd),
                 [&result](std::exception_ptr e, util::Status status) {
                   if (!e) {
                     result = std::move(status);
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     result = util::Fail(std::string("tunnel session failed: ") + ex.what());
                   } catch (...) {
                     result = util::Fail("tunnel session failed");
                   }
                 });
  // Runs until every task of the session has ended: they all end once the SSH
  // connection is closed, which every way out of `serve` makes sure of.
  while (true) {
    // An exception from a handler leaves run() without stopping the io_context, so calling it
    // again carries on with the remaining tasks; no restart() is needed.
    try {
      io.run();
      break;
    } catch (const std::exception& ex) {
      log::Error("Tunnel session task failed: {}", ex.what());
    }
  }
  pool.join();
  c->clearLiveSession(this);
  if (!result) return util::Fail("tunnel session ended without a result");
  return std::move(*result);
}

asio::awaitable<util::Status> Session::serve(asio::ip::tcp::socket socket, int shutdownFd) {
  ssh::ClientConfig config;
  config.user = "vorn";
  config.password = resp.Token;
  config.hostKeys = hostKeys;
  config.hostName = resp.Address;
  config.handshakeTimeout = kHandshakeTimeout;
  config.maxChannels = c->o.MaxConnections;

  auto abort = std::make_shared<HandshakeAbort>();
  abort->fd = shutdownFd;
  auto abortId = loopCtx->OnDone([abort] { abort->Abort(); });
  auto connected = co_await ssh::Client::Connect(std::move(socket), std::move(config));
  loopCtx->RemoveOnDone(abortId);
  abort->Release();

  if (!connected) {
    // A stop shuts the socket down and makes the handshake fail, so an error seen once the loop is
    // done counts as a quiet end.
    if (loopCtx->Done()) co_return util::Ok();
    co_return util::Fail(
        util::Error::Wrap("Failed to establish SSH connection", connected.error()));
  }
  sshClient = std::move(*connected);
  // One point in time for both set-up steps, not a limit for each: if forwarding is answered after
  // 4 s, server-info has 6 s left.
  setupDeadline = asio::steady_timer::clock_type::now() + kSetupTimeout;
  // A stop may have come after the handshake succeeded; none of the cleanup hooks is in place yet,
  // so the connection is closed by hand.
  if (loopCtx->Done()) {
    sshClient->Close();
    co_return util::Ok();
  }
  co_return co_await serveConnected();
}

asio::awaitable<util::Status> Session::serveConnected() {
  // A replaced sign-in is news only for the session that was told about it.
  c->sessionReplaced.store(false);
  c->setLiveSession(shared_from_this());
  spawn(handleIncomingRequests(sshClient->HandleGlobalRequests()));

  if (c->pendingReconnect) {
    const Client::reconnectInfo info = *c->pendingReconnect;
    if (log::GetFormat() == log::Format::Json) {
      log::WithField("addr", info.localAddress)
          .WithField("url", info.publicURL)
          .Info("Connection restored");
    } else {
      log::Info("Connection restored: {} -> {}", info.publicURL, info.localAddress);
    }
    auto details = log::WithField("tunnel_session_id", info.sessionID)
                       .WithField("node_address", info.nodeAddress)
                       .WithField("public_url", info.publicURL)
                       .WithField("domain", info.domain)
                       .WithField("location", info.location);
    if (info.endpointPort != 0)
      details = details.WithField("endpoint_port", std::to_string(info.endpointPort));
    details.Debug("Reconnect details");
    if (auto notify = c->o.ReconnectNotify) {
      auto call = [notify, url = info.publicURL] { notify(url); };
      co_await offload(std::move(call));
    }
    c->pendingReconnect.reset();
  }

  sessionCtx = util::Context::WithCancel(loopCtx);
  std::weak_ptr<Session> weak = weak_from_this();
  // The callback can run on the cancelling thread, so the raise is posted to the loop. The weak
  // pointer is locked anew at each hop, so neither the context nor the queued handler keeps the
  // session alive.
  sessionCtx->OnDone([weak] {
    if (auto self = weak.lock()) {
      asio::post(self->io, [weak] {
        if (auto s = weak.lock()) s->ended.Raise();
      });
    }
  });
  auto runCleanup = [weak] {
    if (auto self = weak.lock()) self->cleanup();
  };
  c->setCleanupFn(runCleanup);
  // From here on every way out, exceptions included, starts the teardown; without it the tasks
  // spawned above could keep io.run() from returning.
  struct CleanupOnReturn {
    Session* s;
    ~CleanupOnReturn() { s->cleanup(); }
  } cleanupOnReturn{this};

  if (c->o.Protocol == "tcp" && !c->o.ProtocolHandler.empty()) {
    spawn(auditTask(sshClient->HandleChannelOpen("audit")));
  }
  // What the node sent since login waited for the handlers above.
  sshClient->StartIncoming();

  // A stop during the set-up is no failure: it ends the pass quietly.
  auto bound = co_await setupStep(sshClient->ListenTCP("127.0.0.1", 0));
  if (!bound) {
    if (ended.Raised() || sessionCtx->Done()) co_return util::Ok();
    co_return util::Fail(util::Error::Wrap("Failed to listen: " + c->String(), bound.error()));
  }
  // If teardown ran during the wait it found no listener, and it runs only once, so closing this
  // one falls to this function.
  listener = std::move(*bound);
  if (closed) listener->Close();  // torn down while the request was out

  const std::string request =
      ServerInfoRequest{c->o.Protocol, c->o.ProtocolHandler}.ToJson().dump();
  auto reply =
      co_await setupStep(sshClient->SendRequest("server-info", true, ssh::AsBytes(request)));
  if (!reply) {
    if (ended.Raised() || sessionCtx->Done()) co_return util::Ok();
    co_return util::Fail(util::Error::Wrap("Failed to send service request", reply.error()));
  }
  ServerInfoResponse info;
  // A refused request is no error: info stays empty, and the address passed to setConnected comes
  // from the connect response instead.
  if (reply->accepted) {
    auto decoded = ServerInfoResponse::Decode(ssh::AsText(reply->payload));
    if (!decoded)
      co_return util::Fail(util::Error::Wrap("Failed to parse service response", decoded.error()));
    info = std::move(*decoded);
  }

  spawn(keepAlive());
  watcher = loopCtx->OnDone(runCleanup);
  // Declared after cleanupOnReturn and so destroyed before it: the client is marked disconnected
  // and the watcher removed before that guard calls cleanup.
  struct DisconnectOnReturn {
    Session* s;
    ~DisconnectOnReturn() {
      s->c->setDisconnected();
      // The watcher ends with its session instead of holding it until the loop ends.
      s->loopCtx->RemoveOnDone(s->watcher);
    }
  } disconnectOnReturn{this};

  c->setConnected(info.HostURL.empty() ? c->getPublicURL(resp) : info.HostURL);
  co_return co_await acceptLoop();
}

asio::awaitable<util::Status> Session::acceptLoop() {
  int failures = 0;
  asio::steady_timer pacing(io);
  while (true) {
    if (sessionErr) co_return util::Fail(*sessionErr);
    auto forwarded = co_await listener->Accept();
    if (forwarded) {
      forward(std::move(*forwarded));
      failures = 0;
      continue;
    }
    const util::Error& err = forwarded.error();
    if (sessionCtx->Done() || IsClosedNetwork(&err) || err.SameIdentity(ssh::ErrClosed())) {
      // The flag is taken and cleared in one step, even when a keepalive error wins. The order of
      // outcomes is keepalive error, then replaced sign-in, then a quiet end.
      const bool replaced = c->sessionReplaced.exchange(false);
      if (sessionErr) co_return util::Fail(*sessionErr);
      log::Debug("Session terminated: sessionErr channel was empty");
      if (replaced) co_return util::Fail(ErrSessionReplaced());
      co_return util::Ok();
    }
    // The node closed the connection: no later accept can succeed, so waiting out the
    // tolerated failures would only delay the reconnect.
    if (sshClient->Closed()) {
      co_return util::Fail(util::Error::Wrap("Failed to accept connection", err));
    }
    if (failures > kAcceptFailuresTolerated) {
      co_return util::Fail(util::Error::Wrap("Failed to accept connection", err));
    }
    ++failures;
    log::Debug("Failed to accept connection: {}", err.Text());
    pacing.expires_after(kAcceptPacing);
    // The pause ends early when the session does, so a closing session does not wait out the rest
    // of it.
    co_await (pacing.async_wait(ssh::kNoThrow) || ended.Wait());
  }
}

void Session::cleanup() {
  // The guard on return, the client's hook and the loop watcher can all arrive here; the exchange
  // lets only the first one through.
  if (cleanedUp.exchange(true)) return;
  c->clearCleanupFn();
  // Cancelled before the listener is closed, so acceptLoop finds the context done when its Accept
  // fails and takes that for an end, not a failure.
  if (sessionCtx) sessionCtx->Cancel();
  std::weak_ptr<Session> weak = weak_from_this();
  asio::dispatch(io, [weak] {
    if (auto self = weak.lock()) self->closeSession();
  });
}

template <class T>
asio::awaitable<util::Result<T>> Session::setupStep(asio::awaitable<util::Result<T>> step) {
  asio::steady_timer limit(io, setupDeadline);
  // The first to finish cancels the other two, and the index tells which it was: 0 the step, 1 the
  // deadline, 2 the end of the session.
  auto outcome = co_await (std::move(step) || limit.async_wait(ssh::kNoThrow) || ended.Wait());
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  if (outcome.index() == 1) {
    co_return util::Fail(util::Error::WithCause(
        "no answer from the node within " + util::FormatDuration(kSetupTimeout),
        util::ErrDeadlineExceeded()));
  }
  co_return util::Fail(util::ErrCanceled());
}

void Session::closeSession() {
  if (closed) return;
  closed = true;
  ended.Raise();
  spawn(teardown());
}

asio::awaitable<void> Session::teardown() {
  // A connection whose keepalive failed is dead: nothing queued would arrive.
  if (sshClient && !sessionErr) co_await flushReplies();
  if (sshClient) sshClient->Close();
  if (listener) {
    auto stop = std::make_shared<EndSignal>(io.get_executor());
    spawn(discardQueuedForwards(listener, stop));
    listener->Close();
    stop->Raise();
  }
}

asio::awaitable<void> Session::flushReplies() {
  auto client = sshClient;
  if (client->Closed()) co_return;
  asio::steady_timer limit(io, kFlushTimeout);
  co_await (client->Flush() || limit.async_wait(ssh::kNoThrow));
}

asio::awaitable<void> Session::discardQueuedForwards(std::shared_ptr<ssh::Listener> l,
                                                     std::shared_ptr<EndSignal> stop) {
  while (true) {
    auto forwarded = co_await l->Accept();
    if (forwarded) {
      forwarded->channel->Close();
      continue;
    }
    // An error alone does not show that the queue is empty for good. Before stop is raised the
    // task waits and tries again, so a connection queued up to the listener's Close is still taken
    // and its channel closed; an error after stop ends the drain.
    if (stop->Raised()) co_return;
    co_await stop->Wait();
  }
}

}  // namespace vorn::client
