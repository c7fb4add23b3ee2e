#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "api/connect.h"
#include "client/client.h"
#include "client/end_signal.h"
#include "client/local_dial.h"
#include "net/conn.h"
#include "ssh/client.h"
#include "util/context.h"
#include "util/log.h"

namespace vorn::client {

// The SSH part of one pass of the reconnect loop: handshake with the node, request
// router, forwarding, server-info, keepalive, audit and the accept loop. Runs its own
// event loop on the calling (loop) thread until every task of the session has ended;
// blocking calls (service requests, the caller's callbacks) run on a small pool and are
// awaited, so they never hold up the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Client> client, util::ContextPtr loopCtx, api::Connect resp,
          std::vector<ssh::Bytes> hostKeys);
  ~Session();

  // Runs the session over the node connection; returns its result.
  util::Status Run(net::Conn conn);

  // Sends one keepalive with a short deadline and ends the session when the node does
  // not answer in time; `news` is the client's news count that asked for it. From any
  // thread.
  void CheckNow(std::uint64_t news);

 private:
  asio::awaitable<util::Status> serve(asio::ip::tcp::socket socket, int shutdownFd);
  asio::awaitable<util::Status> serveConnected();
  asio::awaitable<util::Status> acceptLoop();
  // One step of the set-up after the handshake (forwarding, server-info), bounded by
  // the set-up deadline; fails with ErrCanceled when the session ends first.
  template <class T>
  asio::awaitable<util::Result<T>> setupStep(asio::awaitable<util::Result<T>> step);
  // Tears the session down once, from any thread.
  void cleanup();
  void closeSession();
  // Closes the SSH connection once what is queued for the node (replies it asked for,
  // above all) is on the wire, or after a short wait, then the listener.
  asio::awaitable<void> teardown();
  // Waits, briefly, until what is queued for the node has reached it.
  asio::awaitable<void> flushReplies();
  asio::awaitable<void> discardQueuedForwards(std::shared_ptr<ssh::Listener> listener,
                                              std::shared_ptr<EndSignal> stop);

  // Server requests, keepalive and audit.
  asio::awaitable<void> handleIncomingRequests(
      std::shared_ptr<ssh::Queue<ssh::RequestPtr>> requests);
  asio::awaitable<void> handleTunnelTerminate(ssh::RequestPtr request);
  asio::awaitable<void> handleSessionExpiring(ssh::RequestPtr request);
  asio::awaitable<void> keepAlive();
  enum class Probe { Alive, Failed, Ended };
  // One keepalive that must be answered within `timeout`; a failure ends the session.
  asio::awaitable<Probe> probe(std::chrono::nanoseconds timeout);
  asio::awaitable<void> checkAlive(std::uint64_t news);
  asio::awaitable<void> sendKeepAlive(std::shared_ptr<ssh::Queue<util::Status>> report);
  void keepAliveFailed();
  asio::awaitable<void> auditTask(std::shared_ptr<ssh::Queue<ssh::NewChannelPtr>> opens);
  // Decodes a batch of audit events and hands them to the receivers in one pool job.
  asio::awaitable<void> processAuditMessages(const std::vector<ssh::RequestPtr>& requests);

  // One forwarded connection, driven by completion handlers from the dial on; only
  // the reading of a PROXY header runs in a coroutine.
  void forward(ssh::ForwardedConnection forwarded);
  // Reads the PROXY header that starts the connection, then dials.
  asio::awaitable<void> forwardProxied(ssh::ForwardedConnection forwarded);
  // Looks the local address up when it is a name, then dials it.
  void dial(ssh::ChannelPtr channel, LocalPrelude prelude);
  void dialUnix(ssh::ChannelPtr channel, LocalPrelude prelude);
  template <class Endpoints>
  void dialTcp(ssh::ChannelPtr channel, LocalPrelude prelude, const Endpoints& endpoints);

  // Runs `fn` on the pool and waits for it.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> offload(F fn);
  // Starts a task on the session's event loop; an exception ends it with a log line.
  template <class Awaitable>
  void spawn(Awaitable task);

  std::shared_ptr<Client> c;
  util::ContextPtr loopCtx;
  util::ContextPtr sessionCtx;
  api::Connect resp;
  std::vector<ssh::Bytes> hostKeys;

  asio::io_context io{1};
  asio::thread_pool pool{2};
  EndSignal ended{io.get_executor()};  // the session context has ended

  // Executor-only state.
  std::shared_ptr<ssh::Client> sshClient;
  std::shared_ptr<ssh::Listener> listener;
  std::optional<util::Error> sessionErr;  // room for one error, from the keepalive
  bool closed = false;
  // The forwarding request and server-info are answered by then.
  asio::steady_timer::time_point setupDeadline;

  std::atomic<bool> cleanedUp{false};
  util::Context::CallbackId watcher = 0;
};

template <class F>
asio::awaitable<std::invoke_result_t<F>> Session::offload(F fn) {
  using R = std::invoke_result_t<F>;
  // g++ 12 destroys a lambda written inside a co_await expression twice: name it first.
  auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(pool.get_executor(), std::move(job), asio::use_awaitable);
}

template <class Awaitable>
void Session::spawn(Awaitable task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::Error("Tunnel session task failed: {}", ex.what());
    } catch (...) {
      log::Error("Tunnel session task failed");
    }
  });
}

}  // namespace vorn::client
