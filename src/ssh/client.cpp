/*
 * Runs the client side of an SSH connection: handshake, password login, then routing of the
 * server's messages to queues, listeners and channels. Connecting builds a Transport with a Client
 * as its handler; until login succeeds OnMessage feeds a queue that Authenticate reads, and
 * afterwards it dispatches by message type. Global requests and channel opens other than forwarded
 * connections are held until StartIncoming, so handlers belong before that call. The client refers
 * to routes and listeners without owning them, so their users must keep them alive. State is
 * unlocked and relies on the connection's executor. When the transport ends, OnTransportClosed
 * passes its reason to whatever still waits.
 */
#include "ssh/client.h"

#include <openssl/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "ssh/channel_core.h"
#include "ssh/fuzz_hooks.h"
#include "ssh/messages.h"
#include "ssh/peer_text.h"
#include "util/build.h"

namespace vorn::ssh {

namespace {

// Server messages waiting for a consumer before new ones are refused.
constexpr std::size_t kMaxQueuedRequests = 1024;
// Bounds each queue returned by HandleChannelOpen and also, in Listener::Offer, each listener's
// backlog.
constexpr std::size_t kMaxQueuedOpens = 4096;
// Requests and opens held between login and StartIncoming.
constexpr std::size_t kMaxHeld = 1024;

// The leading "v" of a version is dropped, so "v1.2.3" gives "SSH-2.0-Vorn_1.2.3"; a version
// without it is used unchanged.
std::string DefaultClientVersion() {
  std::string v(build::Version());
  return "SSH-2.0-Vorn_" + (v.starts_with('v') ? v.substr(1) : v);
}

}  // namespace

// Incoming requests share replies_ and may outlive the client, so its callback holds the transport
// weakly and sends nothing once the connection has ended. A failure reply has no body in SSH, so
// the payload is written only on success.
Client::Client(std::shared_ptr<Transport> transport)
    : transport_(std::move(transport)), authMessages_(transport_->Executor()) {
  std::weak_ptr<Transport> weak = transport_;
  replies_ = std::make_shared<ReplyOrder>([weak](bool ok, ByteView payload) {
    auto transport = weak.lock();
    if (!transport || transport->Closed()) return;
    Writer w(ok ? msg::kRequestSuccess : msg::kRequestFailure);
    if (ok) w.Raw(payload);
    transport->Send(w.View());
  });
}

// The transport keeps a raw handler pointer and can outlive the client, since channels and pending
// waits share it. The pointer is therefore cleared before Close, or a callback could reach a
// client that is being destroyed.
Client::~Client() {
  transport_->SetHandler(nullptr);
  transport_->Close(ErrClosed());
}

// The handshakes are free coroutines behind plain static functions: g++ 12 frees the
// frames of static member coroutines with the wrong operator delete.
asio::awaitable<util::Result<std::shared_ptr<Client>>> Client::Dial(std::string host,
                                                                    std::uint16_t port,
                                                                    ClientConfig config) {
  return detail::DialClient(std::move(host), port, std::move(config));
}

asio::awaitable<util::Result<std::shared_ptr<Client>>> Client::Connect(asio::ip::tcp::socket socket,
                                                                       ClientConfig config) {
  return detail::ConnectClient(std::move(socket), std::move(config));
}

namespace detail {

asio::awaitable<util::Result<std::shared_ptr<Client>>> DialClient(std::string host,
                                                                  std::uint16_t port,
                                                                  ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  // Taken before resolving, so that name lookup and connecting use up part of the handshake time.
  // With a 10 s timeout and 3 s spent here, ConnectClient gets 7 s.
  auto deadline = std::chrono::steady_clock::now() + config.handshakeTimeout;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kNoThrow);
  if (rec) co_return util::Fail("ssh: resolving " + host + ": " + rec.message());
  asio::ip::tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (cec) co_return util::Fail("ssh: connecting to " + host + ": " + cec.message());
  if (config.handshakeTimeout.count() > 0) {
    auto left = deadline - std::chrono::steady_clock::now();
    // Used-up time has to fail here: ConnectClient starts its timer only for a positive timeout,
    // so passing on zero or less would mean no limit.
    if (left <= std::chrono::steady_clock::duration::zero())
      co_return util::Fail(ErrHandshakeTimeout());
    config.handshakeTimeout = left;
  }
  auto result = co_await ConnectClient(std::move(socket), std::move(config));
  co_return result;
}

asio::awaitable<util::Result<std::shared_ptr<Client>>> ConnectClient(asio::ip::tcp::socket socket,
                                                                     ClientConfig config) {
  // Algorithm preferences are settled before any transport exists, so a bad configuration fails
  // without a byte being exchanged.
  auto algorithms = ResolveAlgorithms(config.algorithms);
  if (!algorithms) co_return util::Fail(algorithms.error());
  TransportConfig tc;
  tc.clientVersion = config.clientVersion.empty() ? DefaultClientVersion() : config.clientVersion;
  tc.algorithms = *algorithms;
  tc.hostKeys = config.hostKeys;
  tc.hostName = config.hostName;
  tc.rekeyBytes = config.rekeyBytes;
  tc.rekeyInterval = config.rekeyInterval;
  auto transport = std::make_shared<Transport>(std::move(socket), std::move(tc));
  auto client = std::make_shared<Client>(transport);
  client->maxChannels_ = config.maxChannels;
  // Set before Start so that the first message already has a receiver. The transport gets a plain
  // pointer; the local `client` keeps the object alive through the handshake.
  transport->SetHandler(client.get());

  std::shared_ptr<asio::steady_timer> deadline;
  if (config.handshakeTimeout.count() > 0) {
    deadline = std::make_shared<asio::steady_timer>(transport->Executor(), config.handshakeTimeout);
    std::weak_ptr<Transport> weak = transport;
    // The weak pointer keeps a pending timer from prolonging the transport's life. Cancelling the
    // timer arrives here as an error code and must not close the connection.
    deadline->async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto t = weak.lock()) t->Close(ErrHandshakeTimeout());
    });
  }
  auto status = co_await transport->Start();
  if (status) {
    auto authenticated = co_await client->Authenticate(config);
    status = authenticated;
  }
  // Runs after success and failure alike, and only once Authenticate no longer needs the password.
  OPENSSL_cleanse(config.password.data(), config.password.size());
  if (deadline) deadline->cancel();
  if (!status) {
    // A deadline or a close during the handshake explains the failure better than
    // the aborted read it caused.
    util::Error reason = transport->Closed() ? transport->CloseReason() : status.error();
    client->transport_->Close(reason);
    co_return util::Fail(reason);
  }
  co_return client;
}

}  // namespace detail

// Asks for the authentication service, then makes a single password attempt. Replies come through
// authMessages_, filled by OnMessage; if the connection ends meanwhile, OnTransportClosed closes
// that queue and the pending Pop fails with the reason.
asio::awaitable<util::Status> Client::Authenticate(ClientConfig& config) {
  Writer service(msg::kServiceRequest);
  service.String(std::string_view("ssh-userauth"));
  transport_->Send(service.View());
  auto accept = co_await authMessages_.Pop();
  if (!accept) co_return util::Fail(accept.error());
  // OnMessage reads the type byte before queuing a message, so a popped one has at least one byte.
  if ((*accept)[0] != msg::kServiceAccept) {
    co_return util::Fail(ProtocolError("ssh: server did not accept the authentication service"));
  }

  Writer request(msg::kUserAuthRequest);
  request.String(config.user).String(std::string_view("ssh-connection"));
  // The false flag marks a plain login; true would announce a password change with a second
  // password following.
  request.String(std::string_view("password")).Bool(false).String(config.password);
  transport_->Send(request.View());
  // The encoded request contains the password in clear, so its buffer is taken back and wiped. The
  // copy in `config` is still there and is wiped by ConnectClient.
  Bytes sent = request.Take();
  OPENSSL_cleanse(sent.data(), sent.size());

  while (true) {
    auto message = co_await authMessages_.Pop();
    if (!message) co_return util::Fail(message.error());
    Reader r(*message);
    switch (r.U8()) {
      case msg::kUserAuthSuccess:
        // OnMessage set authenticated_ when it queued this success, so later messages bypass this
        // queue.
        authMessages_.Close(ErrClosed());
        co_return util::Ok();
      case msg::kUserAuthBanner: {
        std::string_view banner = r.Text();
        // A banner does not answer the request, so the loop keeps waiting. A malformed one is
        // skipped without failing the login.
        if (r.Ok() && config.onBanner) config.onBanner(PeerText(banner, 4096, true));
        continue;
      }
      // Password is the one method tried, so a failure ends the login whatever else the server
      // offers. The names are joined for the error text: "publickey" and "password" become
      // "publickey,password".
      case msg::kUserAuthFailure: {
        auto methods = r.NameList();
        std::string allowed;
        for (const auto& m : methods) allowed += (allowed.empty() ? "" : ",") + m;
        co_return util::Fail(
            util::Error::WithCause("ssh: password refused for user " + config.user +
                                       " (server allows: " + PeerText(allowed) + ")",
                                   ErrAuthFailed()));
      }
      case msg::kUserAuthPasswdChangeReq:
        co_return util::Fail(
            util::Error::WithCause("ssh: server demands a password change", ErrAuthFailed()));
      default:
        co_return util::Fail(ProtocolError("ssh: unexpected message during authentication"));
    }
  }
}

// Receives each message as its type byte followed by the body, and needs at least that one byte.
// The view is only borrowed, so whatever is kept past this call is copied.
void Client::OnMessage(ByteView payload) {
  const std::uint8_t type = payload[0];
  if (!authenticated_) {
    // Besides the service acceptance, this admits the block of numbers SSH reserves for user
    // authentication, 50 to 79; global requests start at 80.
    const bool authMessage = type == msg::kServiceAccept ||
                             (type >= msg::kUserAuthRequest && type < msg::kGlobalRequest);
    // Some servers send global requests (host key announcements) right after
    // success; anything else before it is a protocol error.
    if (!authMessage) {
      transport_->Close(ProtocolError("ssh: unexpected message " + std::to_string(type) +
                                      " before authentication"));
      return;
    }
    // Bounds what a server can pile up before the login coroutine runs. A size of 16 still lets
    // one more in, so up to 17 messages can wait and the next one closes the connection.
    if (authMessages_.Size() > 16) {
      transport_->Close(ProtocolError("ssh: too many authentication messages"));
      return;
    }
    // The login coroutine resumes only after this read is handled, and servers send
    // their first connection messages in the same read as the success.
    if (type == msg::kUserAuthSuccess) authenticated_ = true;
    authMessages_.Push(Bytes(payload.begin(), payload.end()));
    return;
  }
  Reader r(payload.subspan(1));
  switch (type) {
    case msg::kGlobalRequest:
      OnGlobalRequest(r);
      return;
    case msg::kRequestSuccess:
      OnGlobalReply(true, payload.subspan(1));
      return;
    case msg::kRequestFailure:
      OnGlobalReply(false, {});
      return;
    case msg::kChannelOpen:
      OnChannelOpen(r);
      return;
    case msg::kUserAuthBanner:
    case msg::kUserAuthSuccess:
      return;  // late banners and duplicates carry nothing for a connected client
    default:
      break;
  }
  // The channel message numbers are contiguous, so a range test covers them; kChannelOpen lies
  // just below and was handled above. An error here ends the whole connection, not just the
  // channel.
  if (type >= msg::kChannelOpenConfirmation && type <= msg::kChannelFailure) {
    if (auto st = OnChannelMessage(type, r); !st) transport_->Close(st.error());
    return;
  }
  // An unknown type is answered as unimplemented, which lets the connection go on with a server
  // that uses extensions.
  transport_->SendUnimplemented();
}

void Client::OnGlobalRequest(Reader& r) {
  std::string name(r.Text());
  bool wantReply = r.Bool();
  ByteView rest = r.Rest();
  if (!r.Ok()) {
    transport_->Close(ProtocolError("ssh: malformed global request"));
    return;
  }
  // SSH replies to global requests carry no identifier and are told apart by order alone, so every
  // request answers through the one shared replies_.
  auto request =
      std::make_shared<Request>(name, wantReply, Bytes(rest.begin(), rest.end()), replies_);
  if (!incomingStarted_) {
    // Dropping a request past the cap refuses it.
    if (held_.size() < kMaxHeld) held_.push_back(Held{std::move(request), nullptr});
    return;
  }
  RouteRequest(std::move(request));
}

// Looks for a live queue under the exact name, then for the fallback. An expired named route falls
// through to the fallback, but one that is closed yet still held does not: its requests are
// dropped.
void Client::RouteRequest(RequestPtr request) {
  const std::string& name = request->Type();
  std::shared_ptr<Queue<RequestPtr>> route;
  if (auto it = requestRoutes_.find(name); it != requestRoutes_.end()) route = it->second.lock();
  if (!route) route = requestFallback_.lock();
  // `name` refers into the request, so the lookup has to be finished before the request is moved
  // away.
  if (route && !route->Closed() && route->Size() < kMaxQueuedRequests)
    route->Push(std::move(request));
  // Otherwise the request is dropped here, which refuses it.
}

// Replies have no identifier, so each belongs to the oldest waiting slot. A slot whose waiter was
// cancelled stays in line and absorbs its own reply: if A and B were sent and A was cancelled, the
// first reply still goes to A's slot and the second to B.
void Client::OnGlobalReply(bool ok, ByteView payload) {
  if (pendingGlobal_.empty()) {
    transport_->Close(ProtocolError("ssh: unexpected global request reply"));
    return;
  }
  auto slot = std::move(pendingGlobal_.front());
  pendingGlobal_.pop_front();
  slot->Push(GlobalReply{ok, Bytes(payload.begin(), payload.end())});
}

// Ids count up from 0 and wrap after the 32-bit maximum. The search matters after a wrap, when low
// ids may still belong to long-lived channels.
std::uint32_t Client::NextChannelId() {
  while (channels_.count(nextChannelId_) != 0) ++nextChannelId_;
  return nextChannelId_++;
}

// Registers the channel first and then decides its fate, so that every refusal after parsing goes
// through NewChannel::Reject with the remote id already set.
void Client::OnChannelOpen(Reader& r) {
  std::string type(r.Text());
  std::uint32_t remoteId = r.U32();
  std::uint32_t window = r.U32();
  std::uint32_t maxPacket = r.U32();
  ByteView extra = r.Rest();
  if (!r.Ok()) {
    transport_->Close(ProtocolError("ssh: malformed channel open"));
    return;
  }
  const std::uint32_t localId = NextChannelId();
  auto core = std::make_shared<detail::ChannelCore>(transport_, weak_from_this(), type,
                                                    Bytes(extra.begin(), extra.end()), localId);
  core->SetRemote(remoteId, window, maxPacket);
  channels_.emplace(localId, core);
  auto incoming = std::make_shared<NewChannel>(core);
  // The new channel is already counted, hence the strict comparison: with a limit of 4096 the
  // 4097th is refused. Channels opened by OpenChannel are in the same map and use up the limit
  // too.
  if (channels_.size() > maxChannels_) {
    incoming->Reject(msg::kResourceShortage, "too many open channels");
    return;
  }

  // Forwarded connections go straight to their listener whether or not StartIncoming has run,
  // because a listener exists only after the caller asked for it.
  if (type == "forwarded-tcpip") {
    Reader fr(extra);
    std::string_view address = fr.Text();
    std::uint32_t port = fr.U32();
    std::string_view originAddress = fr.Text();
    std::uint32_t originPort = fr.U32();
    if (!fr.Ok()) {
      incoming->Reject(msg::kConnectFailed, "malformed forwarded-tcpip data");
      return;
    }
    Listener* match = nullptr;
    for (Listener* l : listeners_) {
      if (l->Port() != port) continue;
      if (l->Address() == address) {
        match = l;
        break;
      }
      if (match == nullptr) match = l;
    }
    if (match == nullptr) {
      incoming->Reject(msg::kAdministrativelyProhibited, "no forwarding for this address");
      return;
    }
    core->SetDiscardRequests();
    // Offer receives a copy of the pointer, so the channel can still be rejected here when it
    // returns false. The origin address is a view into the message and has to be copied to outlive
    // it.
    if (!match->Offer(incoming, std::string(originAddress), originPort)) {
      incoming->Reject(msg::kResourceShortage, "too many pending connections");
    }
    return;
  }
  if (!incomingStarted_) {
    // The limit is shared with held global requests: 1000 of those leave room for 24 opens. Unlike
    // a request, an open past the limit gets an explicit reason.
    if (held_.size() >= kMaxHeld) {
      incoming->Reject(msg::kResourceShortage, "too many pending channels");
      return;
    }
    held_.push_back(Held{nullptr, std::move(incoming)});
    return;
  }
  RouteOpen(std::move(incoming));
}

// There is no fallback for channel types: an expired or closed queue counts as an unregistered
// type, while a full one is reported as a shortage.
void Client::RouteOpen(NewChannelPtr incoming) {
  const std::string& type = incoming->Type();
  std::shared_ptr<Queue<NewChannelPtr>> route;
  if (auto it = openRoutes_.find(type); it != openRoutes_.end()) route = it->second.lock();
  if (!route || route->Closed()) {
    incoming->Reject(msg::kUnknownChannelType, "unknown channel type");
    return;
  }
  if (route->Size() >= kMaxQueuedOpens) {
    incoming->Reject(msg::kResourceShortage, "too many pending channels");
    return;
  }
  route->Push(std::move(incoming));
}

// Checks the channel's state before acting on a message. A returned error makes OnMessage close
// the connection, so a refused open, being a normal outcome, returns Ok.
util::Status Client::OnChannelMessage(std::uint8_t type, Reader& r) {
  const std::uint32_t localId = r.U32();
  if (!r.Ok()) return util::Fail(ProtocolError("ssh: malformed channel message"));
  auto it = channels_.find(localId);
  if (it == channels_.end()) {
    return util::Fail(ProtocolError("ssh: message " + std::to_string(type) +
                                    " for unknown channel " + std::to_string(localId)));
  }
  // Holds a reference of its own, because handling the message may remove the channel from the
  // map.
  auto core = it->second;
  // A channel not yet open hears only the answer to its open, and only if this side
  // opened it; an open channel never hears one.
  const bool openAnswer = type == msg::kChannelOpenConfirmation || type == msg::kChannelOpenFailure;
  // Data for a channel still awaiting its answer fails the first test (false against true), and so
  // does a second confirmation (true against false). Data for a server-opened channel not yet
  // accepted passes the first test and fails the second.
  if (openAnswer != core->AwaitingOpen() || (!openAnswer && !core->Open())) {
    return util::Fail(ProtocolError("ssh: message " + std::to_string(type) + " for channel " +
                                    std::to_string(localId) + " in the wrong state"));
  }
  switch (type) {
    case msg::kChannelData: {
      ByteView data = r.String();
      if (!r.Ok() || !r.Empty()) return util::Fail(ProtocolError("ssh: malformed channel data"));
      return core->OnData(data, false);
    }
    case msg::kChannelExtendedData: {
      // The data type code is read only to step over it; extended data of any code is delivered
      // the same way.
      r.U32();
      ByteView data = r.String();
      if (!r.Ok() || !r.Empty()) return util::Fail(ProtocolError("ssh: malformed channel data"));
      return core->OnData(data, true);
    }
    case msg::kChannelWindowAdjust: {
      std::uint32_t n = r.U32();
      if (!r.Ok()) return util::Fail(ProtocolError("ssh: malformed window adjust"));
      core->OnWindowAdjust(n);
      return util::Ok();
    }
    case msg::kChannelEof:
      core->OnEof();
      return util::Ok();
    case msg::kChannelClose:
      core->OnClose();
      return util::Ok();
    case msg::kChannelRequest: {
      std::string requestType(r.Text());
      bool wantReply = r.Bool();
      ByteView payload = r.Rest();
      if (!r.Ok()) return util::Fail(ProtocolError("ssh: malformed channel request"));
      core->OnRequest(std::move(requestType), wantReply, Bytes(payload.begin(), payload.end()));
      return util::Ok();
    }
    case msg::kChannelSuccess:
    case msg::kChannelFailure:
      return core->OnRequestReply(type == msg::kChannelSuccess);
    case msg::kChannelOpenConfirmation: {
      std::uint32_t remoteId = r.U32();
      std::uint32_t window = r.U32();
      std::uint32_t maxPacket = r.U32();
      if (!r.Ok()) return util::Fail(ProtocolError("ssh: malformed channel open confirmation"));
      // The remote id and window must be in place before the opener is woken, as it may send at
      // once.
      core->SetRemote(remoteId, window, maxPacket);
      core->OnOpenResult(util::Ok());
      return util::Ok();
    }
    case msg::kChannelOpenFailure: {
      std::uint32_t reason = r.U32();
      const std::string text = PeerText(r.Text());
      // Removed before the opener is told, which frees the local id; `core` keeps the object alive
      // for the call below.
      channels_.erase(localId);
      core->OnOpenResult(util::Fail("ssh: channel open refused: " + text + " (reason " +
                                    std::to_string(reason) + ")"));
      return util::Ok();
    }
    default:
      return util::Ok();
  }
}

// Gives every waiter the same reason: the login, pending replies, handler queues, listeners and
// channels. Clearing held_ drops the messages nobody has taken yet.
void Client::OnTransportClosed(const util::Error& reason) {
  authMessages_.Close(reason);
  held_.clear();
  for (auto& slot : pendingGlobal_) slot->Close(reason);
  pendingGlobal_.clear();
  for (auto& [name, route] : requestRoutes_) {
    if (auto q = route.lock()) q->Close(reason);
  }
  if (auto q = requestFallback_.lock()) q->Close(reason);
  for (auto& [name, route] : openRoutes_) {
    if (auto q = route.lock()) q->Close(reason);
  }
  // Iterates over a copy because each listener removes itself from listeners_ in
  // OnConnectionClosed.
  auto listeners = listeners_;
  for (Listener* l : listeners) l->OnConnectionClosed(reason);
  // Moved out first, so that a ReleaseChannel call made during the loop cannot invalidate the
  // iteration. A moved-from map has unspecified contents, hence the clear.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, core] : channels) core->OnConnectionClosed(reason);
}

// `name` and `payload` are views that are read when the coroutine is awaited, so they must stay
// valid until then.
asio::awaitable<util::Result<GlobalReply>> Client::SendRequest(std::string_view name,
                                                               bool wantReply, ByteView payload) {
  auto self = shared_from_this();
  if (transport_->Closed()) co_return util::Fail(transport_->CloseReason());
  Writer w(msg::kGlobalRequest);
  w.String(name).Bool(wantReply).Raw(payload);
  transport_->Send(w.View());
  // No slot is queued without a wanted reply; the server sends none, and a stray slot would
  // swallow the answer to the next request.
  if (!wantReply) co_return GlobalReply{true, {}};
  auto slot = std::make_shared<Queue<GlobalReply>>(transport_->Executor());
  // There is no suspension between Send and this line, so the slots stand in the order the
  // requests were sent, which OnGlobalReply depends on.
  pendingGlobal_.push_back(slot);
  auto result = co_await slot->Pop();
  co_return result;
}

// The client keeps only a weak reference, so the caller must hold the queue, and letting go of it
// ends the registration. Registering a name again replaces the earlier queue, which then receives
// nothing more.
std::shared_ptr<Queue<RequestPtr>> Client::HandleGlobalRequests(std::string name) {
  auto queue = std::make_shared<Queue<RequestPtr>>(transport_->Executor());
  // After the connection has ended OnTransportClosed will not visit this queue, so it is closed
  // here or its reader would wait forever.
  if (transport_->Closed()) queue->Close(transport_->CloseReason());
  if (name.empty()) {
    requestFallback_ = queue;
  } else {
    requestRoutes_[std::move(name)] = queue;
  }
  return queue;
}

// Follows the same ownership and replacement rules as HandleGlobalRequests, but an empty type is
// an ordinary key here and not a fallback.
std::shared_ptr<Queue<NewChannelPtr>> Client::HandleChannelOpen(std::string type) {
  auto queue = std::make_shared<Queue<NewChannelPtr>>(transport_->Executor());
  if (transport_->Closed()) queue->Close(transport_->CloseReason());
  openRoutes_[std::move(type)] = queue;
  return queue;
}

// Replays held messages in arrival order; a second call does nothing. A message whose handler is
// still unregistered at this point is refused.
void Client::StartIncoming() {
  if (incomingStarted_) return;
  incomingStarted_ = true;
  auto held = std::exchange(held_, {});
  for (auto& item : held) {
    // Exactly one of the two pointers is set in a held item, so a missing request means a channel
    // open.
    if (item.request) {
      RouteRequest(std::move(item.request));
    } else {
      RouteOpen(std::move(item.open));
    }
  }
}

asio::awaitable<util::Result<std::shared_ptr<Listener>>> Client::ListenTCP(std::string address,
                                                                           std::uint32_t port) {
  auto self = shared_from_this();
  Writer w;
  w.String(address).U32(port);
  auto reply = co_await SendRequest("tcpip-forward", true, w.View());
  if (!reply) co_return util::Fail(reply.error());
  if (!reply->accepted) co_return util::Fail("ssh: tcpip-forward request denied by peer");
  std::uint32_t bound = port;
  // Only a request for port 0 gets the chosen port back in the reply. If the reply carries 40123,
  // that number is kept, because forwarded opens are matched by it and the cancel request has to
  // name it.
  if (port == 0) {
    Reader r(reply->payload);
    bound = r.U32();
    if (!r.Ok() || bound == 0 || bound > 65535) {
      co_return util::Fail(ProtocolError("ssh: tcpip-forward reply carries no valid port"));
    }
  }
  auto listener = std::make_shared<Listener>(self, std::move(address), bound);
  // A plain pointer, valid because the listener removes itself on Close, on destruction or when
  // the connection ends.
  listeners_.push_back(listener.get());
  co_return listener;
}

asio::awaitable<util::Result<ChannelPtr>> Client::OpenChannel(std::string type, ByteView extra) {
  auto self = shared_from_this();
  if (transport_->Closed()) co_return util::Fail(transport_->CloseReason());
  const std::uint32_t localId = NextChannelId();
  auto core = std::make_shared<detail::ChannelCore>(transport_, weak_from_this(), type,
                                                    Bytes(extra.begin(), extra.end()), localId);
  // Marks the channel as awaiting its answer before the open is sent; without it OnChannelMessage
  // would take the confirmation for a protocol error.
  core->ExpectOpenResult();
  channels_.emplace(localId, core);
  Writer w(msg::kChannelOpen);
  w.String(type).U32(localId).U32(kChannelWindow).U32(kChannelMaxPacket).Raw(extra);
  transport_->Send(w.View());
  auto opened = co_await core->WaitOpen();
  if (!opened) co_return util::Fail(opened.error());
  co_return std::make_shared<Channel>(core);
}

// Makes the id available to NextChannelId again. An id that is already gone, as after
// OnTransportClosed, is ignored.
void Client::ReleaseChannel(std::uint32_t localId) {
  channels_.erase(localId);
}

void Client::RemoveListener(Listener* listener) {
  std::erase(listeners_, listener);
}

void Client::Close() {
  // Callable from any thread: the work happens on the connection's executor.
  std::weak_ptr<Transport> weak = transport_;
  // Runs at once when called on the executor and is queued from any other thread. The weak pointer
  // lets a queued call find the transport already gone.
  asio::dispatch(transport_->Executor(), [weak] {
    if (auto t = weak.lock()) t->Close(ErrClosed());
  });
}

asio::awaitable<void> Client::Flush() {
  // The local copy keeps the transport alive if the client is destroyed during the wait.
  auto transport = transport_;
  co_await transport->Flush();
}

void Client::CloseWhenDone(const util::ContextPtr& ctx) {
  std::weak_ptr<Transport> weak = transport_;
  auto ex = transport_->Executor();
  // The context may end on another thread, so the close is posted to the executor. Weak capture
  // keeps a long-lived context from holding the connection open.
  ctx->OnDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->Close(ErrClosed());
    });
  });
}

asio::awaitable<util::Error> Client::Wait() {
  // Holds the transport but not the client, so a pending Wait does not keep the client alive;
  // destroying the client closes the transport and ends the wait.
  auto transport = transport_;
  auto result = co_await transport->WaitClosed();
  co_return result;
}

// The client is held weakly, so a listener does not keep the connection open; its queue runs on
// the connection's executor.
Listener::Listener(std::shared_ptr<Client> client, std::string address, std::uint32_t port)
    : client_(client), address_(std::move(address)), port_(port), queue_(client->Executor()) {}

Listener::~Listener() {
  Close();
}

asio::awaitable<util::Result<ForwardedConnection>> Listener::Accept() {
  // Keeps the listener alive while waiting, so dropping the last outside reference does not end a
  // pending Accept; Close does.
  auto self = shared_from_this();
  while (true) {
    auto pending = co_await queue_.Pop();
    if (!pending) co_return util::Fail(pending.error());
    auto channel = pending->channel->Accept();
    if (!channel) continue;  // the server gave up on it meanwhile
    co_return ForwardedConnection{std::move(*channel), std::move(pending->originAddress),
                                  pending->originPort};
  }
}

// A false result leaves the rejection to the caller, which still holds the channel.
bool Listener::Offer(NewChannelPtr channel, std::string originAddress, std::uint32_t originPort) {
  if (closed_ || queue_.Size() >= kMaxQueuedOpens) return false;
  return queue_.Push(Pending{std::move(channel), std::move(originAddress), originPort});
}

// Unlike Close, this sends no cancel request, as there is no connection left to carry it. Setting
// closed_ turns the later Close from the destructor into a no-op.
void Listener::OnConnectionClosed(const util::Error& reason) {
  closed_ = true;
  queue_.Close(reason);
  queue_.Drain();
  if (auto client = client_.lock()) client->RemoveListener(this);
}

void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  queue_.Close(ErrClosed());
  queue_.Drain();  // dropping them rejects them
  auto client = client_.lock();
  if (!client) return;
  // Leaves the client's list before the cancel request is sent, so connections the server forwards
  // in the meantime no longer match this listener.
  client->RemoveListener(this);
  if (client->Closed()) return;
  Writer w;
  w.String(address_).U32(port_);
  // Fire and forget: the reply is matched in order and dropped.
  asio::co_spawn(
      client->Executor(),
      [client, payload = w.Take()]() -> asio::awaitable<void> {
        co_await client->SendRequest("cancel-tcpip-forward", true, payload);
      },
      asio::detached);
}

namespace detail {

// Feeds messages straight into a client on an unconnected socket, all on the calling thread, and
// returns the error that ended the connection, or nothing if it survived.
std::optional<util::Error> FeedConnectionMessages(std::span<const ByteView> messages, Login login) {
  asio::io_context io(1);
  TransportConfig config;
  auto transport = std::make_shared<Transport>(asio::ip::tcp::socket(io), std::move(config));
  auto client = std::make_shared<Client>(transport);
  transport->SetHandler(client.get());
  std::optional<util::Status> loggedIn;
  if (login == Login::Skipped) {
    client->authenticated_ = true;
    loggedIn = util::Ok();
  } else {
    asio::co_spawn(
        io,
        [client, &loggedIn]() -> asio::awaitable<void> {
          ClientConfig credentials;
          credentials.user = "u";
          credentials.password = "p";
          loggedIn = co_await client->Authenticate(credentials);
        },
        asio::detached);
    // Lets the login run until it waits for its first answer, so the messages fed below find it
    // ready.
    io.poll();
  }
  auto requests = client->HandleGlobalRequests();
  auto audits = client->HandleChannelOpen("audit");
  // As after a real login: what came before the handlers were in place waits for them,
  // and a refused login ends the connection.
  auto startOnceLoggedIn = [&] {
    if (!loggedIn) return;
    if (*loggedIn) {
      client->StartIncoming();
    } else {
      transport->Close(loggedIn->error());
    }
  };
  startOnceLoggedIn();
  auto listener = std::make_shared<Listener>(client, "127.0.0.1", 4000);
  // Registered directly, without a forwarding request, so that forwarded opens for port 4000 find
  // a listener.
  client->listeners_.push_back(listener.get());
  std::vector<ChannelPtr> channels;
  const std::size_t half = messages.size() / 2;
  for (std::size_t i = 0; i < messages.size() && !transport->Closed(); ++i) {
    // Empty messages are skipped because OnMessage reads the first byte unconditionally.
    if (!messages[i].empty()) client->OnMessage(messages[i]);
    if (!loggedIn) {
      io.poll();
      startOnceLoggedIn();
    }
    // Halfway through, waiting opens are accepted and requests answered, so the remaining messages
    // meet open channels. With 5 messages `half` is 2 and this happens after the third; with one
    // it happens after that one.
    if (i == half) {
      while (auto nc = audits->TryPop()) {
        if (auto ch = (*nc)->Accept()) channels.push_back(*ch);
      }
      while (auto r = requests->TryPop()) (*r)->Reply(true, messages[i]);
    }
  }
  for (auto& ch : channels) {
    ch->Consume(1 << 20);
    ch->Close();
  }
  listener->Close();
  std::optional<util::Error> ended;
  // Read before the final Close, whose ErrClosed would otherwise be reported as the outcome.
  if (transport->Closed()) ended = transport->CloseReason();
  transport->Close(ErrClosed());
  // Runs what is still queued, such as the listener's cancel coroutine, before the io_context goes
  // away.
  io.poll();
  return ended;
}

}  // namespace detail

}  // namespace vorn::ssh
