#pragma once

// SSH-2 client: transport, password authentication and the connection protocol
// (global requests both ways, remote forwarding, channels of any type).
//
// Threading and cancellation: a Client and everything it hands out (channels,
// listeners, request queues) belong to the executor of the socket it was built on
// and must be used from that executor only (a single-threaded io_context, or a
// strand). The one exception is Close(), which may be called from any thread.
// Operations are asio awaitables and honour asio's per-operation cancellation
// (e.g. `co_await (op() || timer.async_wait(...))` with awaitable operators): a
// cancelled wait fails with ErrCanceled and leaves the connection intact. To tie a
// connection to a util::Context, use CloseWhenDone(ctx): the connection is closed
// when the context ends, and every pending operation then fails with ErrClosed.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ssh/algorithms.h"
#include "ssh/async.h"
#include "ssh/channel.h"
#include "ssh/errors.h"
#include "ssh/host_key.h"
#include "ssh/reply_order.h"
#include "ssh/request.h"
#include "ssh/transport.h"
#include "util/context.h"

namespace vorn::ssh {

struct ClientConfig {
  std::string user;
  std::string password;  // wiped from memory once sent
  // Host keys the server may present, as wire blobs; anything else is refused.
  std::vector<Bytes> hostKeys;
  // Names the server in errors ("host key verification failed for host <hostName>").
  std::string hostName;
  // Time for version exchange, key exchange and authentication together; zero for none.
  std::chrono::steady_clock::duration handshakeTimeout{};
  // Preference lists; empty lists take the defaults of SupportedAlgorithms().
  Algorithms algorithms;
  // Identification line without CR LF; empty for the built-in one.
  std::string clientVersion;
  // Rekey after this many bytes in either direction or this much time. Unset: the byte
  // limit that suits each direction's negotiated cipher.
  std::optional<std::uint64_t> rekeyBytes;
  std::chrono::steady_clock::duration rekeyInterval = std::chrono::hours(1);
  // Channels open at once (forwarded connections and the server's own); an open past it
  // is refused with "resource shortage" rather than failing the sockets already open.
  std::size_t maxChannels = 4096;
  // Receives the server's authentication banner, if any.
  std::function<void(std::string_view)> onBanner;
};

// The answer to a global request this side sent.
struct GlobalReply {
  bool accepted = false;
  Bytes payload;
};

// A connection the server forwarded to a listener (a "forwarded-tcpip" channel).
struct ForwardedConnection {
  ChannelPtr channel;
  std::string originAddress;
  std::uint32_t originPort = 0;
};

class Listener;
class Client;

namespace detail {
asio::awaitable<util::Result<std::shared_ptr<Client>>> ConnectClient(asio::ip::tcp::socket socket,
                                                                     ClientConfig config);
enum class Login;
std::optional<util::Error> FeedConnectionMessages(std::span<const ByteView> messages, Login login);
asio::awaitable<util::Result<std::shared_ptr<Client>>> DialClient(std::string host,
                                                                  std::uint16_t port,
                                                                  ClientConfig config);
}  // namespace detail

class Client : public std::enable_shared_from_this<Client>, private TransportHandler {
 public:
  // Runs the handshake over an already connected socket; the Client owns it from then on.
  static asio::awaitable<util::Result<std::shared_ptr<Client>>> Connect(
      asio::ip::tcp::socket socket, ClientConfig config);
  // Resolves and connects to host:port first (the handshake deadline covers this too).
  static asio::awaitable<util::Result<std::shared_ptr<Client>>> Dial(std::string host,
                                                                     std::uint16_t port,
                                                                     ClientConfig config);

  ~Client() override;

  // Sends a global request; with `wantReply` waits for the answer (replies come back
  // in request order). Without it the reply is {accepted = true}.
  asio::awaitable<util::Result<GlobalReply>> SendRequest(std::string_view name, bool wantReply,
                                                         ByteView payload = {});

  // Delivers the server's global requests named `name` (all otherwise unclaimed names
  // when empty). Once incoming messages started, requests nobody claimed are refused
  // at once.
  std::shared_ptr<Queue<RequestPtr>> HandleGlobalRequests(std::string name = {});

  // Delivers the server's channel opens of `type` (e.g. "audit"). Once incoming
  // messages started, types nobody registered are rejected with "unknown channel type".
  std::shared_ptr<Queue<NewChannelPtr>> HandleChannelOpen(std::string type);

  // Routes the global requests and channel opens that arrived since login, then
  // every later one as it comes. Until then they wait, so that handlers registered
  // right after Connect miss nothing a node sends together with the login success.
  void StartIncoming();

  // Asks the server to listen on address:port ("tcpip-forward"); port 0 lets it choose.
  asio::awaitable<util::Result<std::shared_ptr<Listener>>> ListenTCP(std::string address,
                                                                     std::uint32_t port);

  // Opens a channel of `type` with the type-specific `extra` data.
  asio::awaitable<util::Result<ChannelPtr>> OpenChannel(std::string type, ByteView extra = {});

  // Waits until everything sent so far is on the wire and acknowledged by the server's
  // TCP stack (or the connection ended): replies the server asked for survive a Close
  // that follows. Honours asio cancellation; race it against a deadline.
  asio::awaitable<void> Flush();

  // Ends the connection; every pending operation fails with ErrClosed. Thread-safe.
  void Close();
  // Closes the connection once `ctx` ends.
  void CloseWhenDone(const util::ContextPtr& ctx);
  // Waits until the connection ends and returns why (ErrClosed after Close()).
  asio::awaitable<util::Error> Wait();
  bool Closed() const { return transport_->Closed(); }

  const std::string& ServerVersion() const { return transport_->ServerVersion(); }
  const Bytes& ServerHostKey() const { return transport_->ServerHostKey(); }
  const Bytes& SessionId() const { return transport_->SessionId(); }
  const Negotiated& Algorithms() const { return transport_->Algorithms(); }
  int KeyExchanges() const { return transport_->KeyExchanges(); }
  // Whether both sides agreed on strict key exchange (sequence numbers reset at NEWKEYS).
  bool StrictKex() const { return transport_->StrictKex(); }
  void Rekey() { transport_->Rekey(); }
  asio::any_io_executor Executor() const { return transport_->Executor(); }

  // Internal: a channel finished closing on both sides.
  void ReleaseChannel(std::uint32_t localId);
  // Internal: a listener stopped.
  void RemoveListener(Listener* listener);

  explicit Client(std::shared_ptr<Transport> transport);

 private:
  friend asio::awaitable<util::Result<std::shared_ptr<Client>>> detail::ConnectClient(
      asio::ip::tcp::socket socket, ClientConfig config);
  friend std::optional<util::Error> detail::FeedConnectionMessages(
      std::span<const ByteView> messages, detail::Login login);

  asio::awaitable<util::Status> Authenticate(ClientConfig& config);
  void OnMessage(ByteView payload) override;
  void OnTransportClosed(const util::Error& reason) override;
  void OnGlobalRequest(Reader& r);
  void OnGlobalReply(bool ok, ByteView payload);
  void OnChannelOpen(Reader& r);
  void RouteRequest(RequestPtr request);
  void RouteOpen(NewChannelPtr incoming);
  util::Status OnChannelMessage(std::uint8_t type, Reader& r);
  std::uint32_t NextChannelId();

  std::shared_ptr<Transport> transport_;
  bool authenticated_ = false;
  Queue<Bytes> authMessages_;
  std::deque<std::shared_ptr<Queue<GlobalReply>>> pendingGlobal_;
  std::shared_ptr<ReplyOrder> replies_;  // to the server's global requests
  // A global request or a channel open that came before StartIncoming.
  struct Held {
    RequestPtr request;
    NewChannelPtr open;
  };
  bool incomingStarted_ = false;
  std::vector<Held> held_;
  std::map<std::string, std::weak_ptr<Queue<RequestPtr>>> requestRoutes_;
  std::weak_ptr<Queue<RequestPtr>> requestFallback_;
  std::map<std::string, std::weak_ptr<Queue<NewChannelPtr>>> openRoutes_;
  std::vector<Listener*> listeners_;
  std::unordered_map<std::uint32_t, std::shared_ptr<detail::ChannelCore>> channels_;
  std::uint32_t nextChannelId_ = 0;
  std::size_t maxChannels_ = ClientConfig{}.maxChannels;
};

// Remote forwarding on the server: forwarded connections arrive here in order.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<Client> client, std::string address, std::uint32_t port);
  ~Listener();

  const std::string& Address() const { return address_; }
  std::uint32_t Port() const { return port_; }

  // The next forwarded connection, already accepted. Fails with ErrClosed once the
  // listener or the connection is closed.
  asio::awaitable<util::Result<ForwardedConnection>> Accept();

  // Stops forwarding ("cancel-tcpip-forward"); queued connections are rejected.
  void Close();

  // Internal: the connection routes a forwarded channel here; false when full or closed.
  bool Offer(NewChannelPtr channel, std::string originAddress, std::uint32_t originPort);
  void OnConnectionClosed(const util::Error& reason);

 private:
  struct Pending {
    NewChannelPtr channel;
    std::string originAddress;
    std::uint32_t originPort;
  };
  std::weak_ptr<Client> client_;
  std::string address_;
  std::uint32_t port_;
  Queue<Pending> queue_;
  bool closed_ = false;
};

}  // namespace vorn::ssh
