#pragma once

// Shared state of one channel, owned by the connection's channel table and by the
// user's handle; internal to the ssh library.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ssh/async.h"
#include "ssh/channel.h"
#include "ssh/chunk_queue.h"
#include "ssh/request.h"
#include "ssh/transport.h"

namespace vorn::ssh {
class Client;
}

namespace vorn::ssh::detail {

class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  ChannelCore(std::shared_ptr<Transport> transport, std::weak_ptr<Client> client, std::string type,
              Bytes extra, std::uint32_t localId);

  // Incoming messages for this channel (from the connection's reader).
  util::Status OnData(ByteView data, bool extended);
  void OnWindowAdjust(std::uint32_t n);
  void OnEof();
  void OnClose();
  void OnRequest(std::string type, bool wantReply, Bytes payload);
  util::Status OnRequestReply(bool ok);
  // The connection ended.
  void OnConnectionClosed(const util::Error& reason);

  // Remote side's parameters, set when the channel opens.
  void SetRemote(std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket);
  // Result of an open this side started.
  void OnOpenResult(util::Status result);
  asio::awaitable<util::Status> WaitOpen();
  // This side sent the open; only a confirmation or a failure may come first.
  void ExpectOpenResult() { awaitingOpen_ = true; }
  bool AwaitingOpen() const { return awaitingOpen_ && openState_ == OpenState::Pending; }
  // Confirmed, by either side; messages about the channel are welcome.
  bool Open() const { return openState_ == OpenState::Opened; }

  asio::awaitable<util::Result<ByteView>> Peek();
  util::Result<std::optional<ByteView>> Poll();
  void OnReadable(std::function<void()> wake) { changed_.OnNotify(std::move(wake)); }
  void SetSink(ChannelSink* sink) { sink_ = sink; }
  void Consume(std::size_t n);
  asio::awaitable<util::Status> Write(ByteView data);
  util::Result<std::size_t> SendRoom() const;
  void SendNow(ByteView data);
  void OnWritable(std::function<void()> wake);
  asio::awaitable<util::Result<bool>> SendRequest(std::string_view type, bool wantReply,
                                                  ByteView payload);
  asio::awaitable<util::Result<RequestPtr>> NextRequest();
  asio::awaitable<util::Result<std::vector<RequestPtr>>> NextRequests(std::size_t max);
  std::uint64_t DroppedRequests() const { return requests_ ? requests_->dropped : 0; }
  void CloseWrite();
  void Close();

  // Answers to an open the server started.
  void SendOpenConfirmation();
  void SendOpenFailure(std::uint32_t reason, std::string_view message);

  const std::string& Type() const { return type_; }
  const Bytes& Extra() const { return extra_; }
  std::uint32_t LocalId() const { return localId_; }
  bool Closed() const { return closeSent_ || closeReceived_ || connectionClosed_; }
  bool EofReceived() const { return eofReceived_; }
  void SetDiscardRequests() { discardRequests_ = true; }

 private:
  void MaybeRelease();
  void MaybeAdjustWindow();
  void SendClose();
  void SendPacket(ByteView data);
  RequestPtr Dequeued(RequestPtr request);

  std::shared_ptr<Transport> transport_;
  std::weak_ptr<Client> client_;
  std::string type_;
  Bytes extra_;
  std::uint32_t localId_;
  std::uint32_t remoteId_ = 0;
  std::uint64_t remoteWindow_ = 0;
  std::uint32_t remoteMaxPacket_ = 0;
  std::uint32_t localWindow_ = kChannelWindow;
  std::uint32_t consumed_ = 0;

  ChunkQueue received_;
  ChannelSink* sink_ = nullptr;
  // A reader holds a view of received_ (from Peek, until Consume): Close leaves the
  // bytes in place until then, since a socket write may still be reading them.
  bool viewLent_ = false;
  bool closedHere_ = false;  // Close was called: nothing more is read
  bool eofReceived_ = false;
  bool eofSent_ = false;
  bool closeReceived_ = false;
  bool closeSent_ = false;
  bool connectionClosed_ = false;
  bool discardRequests_ = false;
  bool awaitingOpen_ = false;
  // Errors are kept out of line: thousands of channels carry none.
  std::unique_ptr<const util::Error> closeReason_;  // why the connection ended, once it has
  enum class OpenState : std::uint8_t { Pending, Opened, Failed };
  OpenState openState_ = OpenState::Pending;
  std::unique_ptr<const util::Error> openFailure_;
  std::shared_ptr<const bool> openToken_;  // Requests hold a weak reference for replies

  // Wakes whoever waits for data, for window or for the open, on any of them; each
  // re-checks its own condition. One timer per channel instead of two.
  Notifier changed_;
  // Channel requests and the replies awaited for ours. Forwarded connections, the
  // many channels, never see one, so this is made on first use.
  struct Requests {
    explicit Requests(const asio::any_io_executor& ex) : queue(ex) {}
    Queue<RequestPtr> queue;
    std::size_t queuedBytes = 0;
    std::uint64_t dropped = 0;
    Fifo<std::shared_ptr<Queue<bool>>> pendingReplies;
  };
  Requests& requests();
  void CloseRequests(const util::Error& replyReason);
  std::unique_ptr<Requests> requests_;
};

}  // namespace vorn::ssh::detail
