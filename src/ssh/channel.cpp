/*
 * Carries SSH channels: flow control both ways, requests with their replies, and the closing
 * handshake. The peer's messages come in through the On... methods, which update the core's state
 * and fire `changed_`; waiting coroutines then test that state again, because one signal serves
 * several kinds of change. Arriving bytes are charged to `localWindow_` and credited back through
 * `consumed_`, while sent bytes are charged to `remoteWindow_`. Channel and NewChannel are thin
 * handles over a shared core, which asks the client to release it once a close has gone both ways.
 */
#include <algorithm>
#include <cstring>

#include "ssh/channel_core.h"
#include "ssh/client.h"
#include "ssh/errors.h"
#include "ssh/messages.h"

namespace vorn::ssh {

namespace detail {

namespace {
// Bytes of requests queued on a channel that nobody reads before new ones are
// dropped: room for tens of thousands of audit events in a burst.
constexpr std::size_t kMaxQueuedRequestBytes = 4 * 1024 * 1024;
// What a queued request costs beyond its type and payload.
constexpr std::size_t kRequestOverhead = 128;

// Charged on queueing and given back by Dequeued. A 12-byte type with a 100-byte payload costs
// 240. The overhead also bounds requests with no payload: at 128 bytes or more apiece, at most
// 32768 fit in the limit.
std::size_t QueuedCost(const Request& request) {
  return request.Type().size() + request.Payload().size() + kRequestOverhead;
}
}  // namespace

// `changed_` reads the executor from the member, because the parameter has been moved from by
// then; `transport_` must therefore stay declared before `changed_`. The client is held weakly, so
// a channel does not keep it alive.
ChannelCore::ChannelCore(std::shared_ptr<Transport> transport, std::weak_ptr<Client> client,
                         std::string type, Bytes extra, std::uint32_t localId)
    : transport_(std::move(transport)),
      client_(std::move(client)),
      type_(std::move(type)),
      extra_(std::move(extra)),
      localId_(localId),
      changed_(transport_->Executor()) {}

// A peer's maximum of 0 is raised to 1. With 0, Write and SendNow would cut pieces of no bytes and
// loop without end.
void ChannelCore::SetRemote(std::uint32_t remoteId, std::uint32_t window, std::uint32_t maxPacket) {
  remoteId_ = remoteId;
  remoteWindow_ = window;
  // Leave room for the message header inside the largest packet either side takes.
  remoteMaxPacket_ = std::clamp<std::uint32_t>(maxPacket, 1, kMaxPacketLength - 1024);
}

void ChannelCore::SendOpenConfirmation() {
  openState_ = OpenState::Opened;
  Writer w(msg::kChannelOpenConfirmation);
  w.U32(remoteId_).U32(localId_).U32(kChannelWindow).U32(kChannelMaxPacket);
  transport_->Send(w.View());
}

void ChannelCore::SendOpenFailure(std::uint32_t reason, std::string_view message) {
  Writer w(msg::kChannelOpenFailure);
  w.U32(remoteId_).U32(reason).String(message).String(std::string_view(""));
  transport_->Send(w.View());
  // A refused channel exchanges no close messages, so both flags are set by hand to let
  // MaybeRelease treat it as finished.
  closeSent_ = closeReceived_ = true;
  MaybeRelease();
}

void ChannelCore::OnOpenResult(util::Status result) {
  if (result) {
    openState_ = OpenState::Opened;
  } else {
    // The error is stored rather than handed over, so a WaitOpen that begins later still gets it.
    openFailure_ = std::make_unique<const util::Error>(result.error());
    openState_ = OpenState::Failed;
  }
  changed_.NotifyAll();
}

// An answer already received wins over a connection that ended afterwards, since the connection is
// looked at only while the open is pending. `self` keeps the core alive while the coroutine is
// suspended.
asio::awaitable<util::Status> ChannelCore::WaitOpen() {
  auto self = shared_from_this();
  while (openState_ == OpenState::Pending) {
    if (connectionClosed_) co_return util::Fail(*closeReason_);
    const bool woke = co_await changed_.Wait();
    if (!woke) co_return util::Fail(ErrCanceled());
  }
  if (openState_ == OpenState::Failed) co_return util::Fail(*openFailure_);
  co_return util::Ok();
}

util::Status ChannelCore::OnData(ByteView data, bool extended) {
  if (data.size() > localWindow_)
    return util::Fail(ProtocolError("ssh: channel data exceeds the window"));
  if (data.size() > kChannelMaxPacket) {
    return util::Fail(ProtocolError("ssh: channel data exceeds the maximum packet size"));
  }
  // The whole packet is charged before it is known who takes it. Until Close, `localWindow_`,
  // `consumed_` and the size of `received_` keep a constant sum, so no byte is credited twice or
  // lost.
  localWindow_ -= static_cast<std::uint32_t>(data.size());
  if (extended || closeSent_ || eofReceived_ || closeReceived_) {
    // Nobody reads it: it is consumed at once so the window stays open.
    consumed_ += static_cast<std::uint32_t>(data.size());
    MaybeAdjustWindow();
    return util::Ok();
  }
  // With nothing queued ahead of it, the data may go straight to its consumer from the
  // connection's read buffer; only what it does not take is queued.
  if (sink_ != nullptr && received_.Empty() && !viewLent_) {
    // The cap guards the `subspan` below against a sink that reports more than it was given. If a
    // sink takes 600 of 1000 bytes, 600 are credited here and the other 400 are queued, waking the
    // readers.
    const std::size_t taken = std::min(sink_->TakeData(data), data.size());
    if (taken > 0) {
      consumed_ += static_cast<std::uint32_t>(taken);
      MaybeAdjustWindow();
      data = data.subspan(taken);
    }
    if (data.empty()) return util::Ok();
  }
  received_.Append(data);
  changed_.NotifyAll();
  return util::Ok();
}

// The threshold counts bytes not yet credited, including those still unread, but only `consumed_`
// is given back. A reader that stops therefore lets the window run out, which halts the peer. With
// much data queued, even a small Consume can send a credit at once.
void ChannelCore::MaybeAdjustWindow() {
  if (closeSent_ || closeReceived_ || connectionClosed_ || consumed_ == 0) return;
  // The rule OpenSSH follows: top up once a third of the window in packets, or half
  // of it, has been used, so that bulk senders never stall on small adjustments.
  if (kChannelWindow - localWindow_ > kChannelMaxPacket * 3 || localWindow_ < kChannelWindow / 2) {
    Writer w(msg::kChannelWindowAdjust);
    w.U32(remoteId_).U32(consumed_);
    transport_->Send(w.View());
    localWindow_ += consumed_;
    consumed_ = 0;
  }
}

void ChannelCore::OnWindowAdjust(std::uint32_t n) {
  remoteWindow_ = std::min<std::uint64_t>(remoteWindow_ + n, 0xffffffffu);
  changed_.NotifyAll();
}

// Data queued before the EOF stays readable, as Poll looks at the buffer first; data arriving
// after it is discarded by OnData.
void ChannelCore::OnEof() {
  eofReceived_ = true;
  changed_.NotifyAll();
}

// Answers the peer's close with our own unless that has gone out already. MaybeRelease comes last,
// after the waiters are woken, because the client may let go of this channel there.
void ChannelCore::OnClose() {
  closeReceived_ = true;
  if (!closeSent_) SendClose();
  openToken_.reset();
  CloseRequests(ErrChannelClosed());
  changed_.NotifyAll();
  MaybeRelease();
}

void ChannelCore::OnRequest(std::string type, bool wantReply, Bytes payload) {
  // Made for the first request rather than at the open: most channels never get one.
  if (!openToken_ && Open() && !Closed()) openToken_ = std::make_shared<const bool>(true);
  auto request = std::make_shared<Request>(std::move(type), wantReply, std::move(payload),
                                           transport_, remoteId_, openToken_);
  if (discardRequests_) return;  // refused on drop
  auto& queued = requests();
  // Worked out before the push, which moves the request away.
  const std::size_t cost = QueuedCost(*request);
  // At the limit the newcomer is dropped, not the oldest, so those already queued keep their
  // order.
  if (queued.queuedBytes + cost > kMaxQueuedRequestBytes) {
    ++queued.dropped;
    return;
  }
  // Push fails on a closed queue; such a request is not charged, because Dequeued will never see
  // it.
  if (queued.queue.Push(std::move(request))) queued.queuedBytes += cost;
}

RequestPtr ChannelCore::Dequeued(RequestPtr request) {
  auto& queued = requests();
  queued.queuedBytes -= std::min(queued.queuedBytes, QueuedCost(*request));
  return request;
}

// SSH replies carry no request number, so they are matched by order: with requests A and B
// outstanding, the first reply is A's. A reply with no request outstanding is a protocol error.
util::Status ChannelCore::OnRequestReply(bool ok) {
  if (!requests_ || requests_->pendingReplies.empty())
    return util::Fail(ProtocolError("ssh: unexpected channel request reply"));
  auto slot = std::move(requests_->pendingReplies.front());
  requests_->pendingReplies.pop_front();
  slot->Push(ok);
  return util::Ok();
}

// Creates the queue and the reply list on first use. CloseRequests and OnRequestReply test
// `requests_` directly, so they don't create them just to find them empty.
ChannelCore::Requests& ChannelCore::requests() {
  if (!requests_) {
    requests_ = std::make_unique<Requests>(transport_->Executor());
    // Made after the end, it is as closed as it would have been.
    if (closeReceived_ || connectionClosed_) requests_->queue.Close(ErrChannelClosed());
  }
  return *requests_;
}

// Requests already queued can still be popped afterwards, since a closed Queue drains before it
// fails. Coroutines waiting for a reply are woken with `replyReason`.
void ChannelCore::CloseRequests(const util::Error& replyReason) {
  if (!requests_) return;
  requests_->queue.Close(ErrChannelClosed());
  requests_->pendingReplies.ForEach([&](auto& reply) { reply->Close(replyReason); });
  requests_->pendingReplies.clear();
}

void ChannelCore::OnConnectionClosed(const util::Error& reason) {
  connectionClosed_ = true;
  // Must be set together with the flag: the other methods dereference `closeReason_` whenever
  // `connectionClosed_` is true.
  closeReason_ = std::make_unique<const util::Error>(reason);
  openToken_.reset();
  CloseRequests(reason);
  changed_.NotifyAll();
}

// An empty view means the end of the stream, not a lack of data. Each view that is returned should
// be given back with Consume, even if nothing was used.
asio::awaitable<util::Result<ByteView>> ChannelCore::Peek() {
  auto self = shared_from_this();
  while (true) {
    auto polled = Poll();
    if (!polled) co_return util::Fail(polled.error());
    if (*polled) co_return **polled;
    const bool woke = co_await changed_.Wait();
    if (!woke) co_return util::Fail(ErrCanceled());
  }
}

// Gives no value when there is nothing yet, an empty view at the end, and bytes otherwise. The
// order matters: queued bytes come before the end, and an EOF or close that has arrived hides a
// later connection failure.
util::Result<std::optional<ByteView>> ChannelCore::Poll() {
  if (closedHere_) return ByteView{};
  if (!received_.Empty()) {
    // Keeps Close from clearing the buffer under the view; Consume ends the loan.
    viewLent_ = true;
    return received_.Front();
  }
  if (eofReceived_ || closeReceived_) return ByteView{};
  if (connectionClosed_) return util::Fail(*closeReason_);
  return std::nullopt;
}

void ChannelCore::Consume(std::size_t n) {
  viewLent_ = false;
  if (closedHere_) {
    received_.Clear();  // held back by Close for the view just given back
    return;
  }
  n = std::min(n, received_.Size());
  received_.Consume(n);
  consumed_ += static_cast<std::uint32_t>(n);
  MaybeAdjustWindow();
}

// `data` is only a view, so its bytes must stay valid until this completes. With 100000 bytes, a
// window of 50000 and packets of 32768, it sends 32768 and 17232, then waits for the peer to widen
// the window. Empty data succeeds even on a closed channel.
asio::awaitable<util::Status> ChannelCore::Write(ByteView data) {
  auto self = shared_from_this();
  while (!data.empty()) {
    auto room = SendRoom();
    if (!room) co_return util::Fail(room.error());
    // No room has two causes with different signals: an empty window is reopened by the peer, a
    // full send queue by the transport. After either wait SendRoom is asked again, since the
    // channel may have closed meanwhile.
    if (*room == 0) {
      if (remoteWindow_ == 0) {
        const bool woke = co_await changed_.Wait();
        if (!woke) co_return util::Fail(ErrCanceled());
      } else {
        auto sendable = co_await transport_->WaitSendable();
        if (!sendable) co_return sendable;
      }
      continue;
    }
    const std::size_t n = std::min<std::size_t>({data.size(), *room, remoteMaxPacket_});
    SendPacket(data.first(n));
    data = data.subspan(n);
  }
  co_return util::Ok();
}

util::Result<std::size_t> ChannelCore::SendRoom() const {
  if (connectionClosed_) return util::Fail(*closeReason_);
  if (transport_->Closed()) return util::Fail(transport_->CloseReason());
  if (eofSent_ || closeSent_ || closeReceived_) return util::Fail(ErrChannelClosed());
  // Zero means "wait", not failure, even when the window itself is open.
  if (!transport_->Sendable()) return 0;
  return static_cast<std::size_t>(remoteWindow_);
}

// Never waits, and bytes beyond the window are left out without notice, so the caller sizes `data`
// by SendRoom first.
void ChannelCore::SendNow(ByteView data) {
  data = data.first(std::min<std::size_t>(data.size(), remoteWindow_));
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), remoteMaxPacket_);
    SendPacket(data.first(n));
    data = data.subspan(n);
  }
}

// The header is 9 bytes: one for the type, four for the channel and four for the length. Callers
// keep `data` within `remoteWindow_`, or the subtraction at the end would wrap.
void ChannelCore::SendPacket(ByteView data) {
  std::uint8_t header[9];
  header[0] = msg::kChannelData;
  PutU32(header + 1, remoteId_);
  PutU32(header + 5, static_cast<std::uint32_t>(data.size()));
  const ByteView parts[2] = {ByteView(header, 9), data};
  transport_->Send(parts);
  remoteWindow_ -= data.size();
}

void ChannelCore::OnWritable(std::function<void()> wake) {
  // The channel wakes on a window adjustment and on every kind of close; the send queue
  // on each write that drains it and on the connection's end.
  if (remoteWindow_ == 0 || Closed()) {
    // Either way the wake is only a hint: the window may open while the send queue is full, so
    // SendRoom has to be asked again.
    changed_.OnNotify(std::move(wake));
  } else {
    transport_->OnSendable(std::move(wake));
  }
}

asio::awaitable<util::Result<bool>> ChannelCore::SendRequest(std::string_view type, bool wantReply,
                                                             ByteView payload) {
  auto self = shared_from_this();
  if (connectionClosed_) co_return util::Fail(*closeReason_);
  if (closeSent_ || closeReceived_) co_return util::Fail(ErrChannelClosed());
  Writer w(msg::kChannelRequest);
  w.U32(remoteId_).String(type).Bool(wantReply).Raw(payload);
  transport_->Send(w.View());
  // Here true means only that the request was handed to the transport, not that the peer agreed.
  if (!wantReply) co_return true;
  auto slot = std::make_shared<Queue<bool>>(transport_->Executor());
  // Nothing suspends between the send and this line, so slots stand in sending order. The list
  // shares ownership of the slot: if the waiter is cancelled, its reply still lands there and
  // later replies stay matched.
  requests().pendingReplies.push_back(slot);
  auto reply = co_await slot->Pop();
  if (!reply) co_return util::Fail(reply.error());
  co_return *reply;
}

asio::awaitable<util::Result<RequestPtr>> ChannelCore::NextRequest() {
  auto self = shared_from_this();
  auto result = co_await requests().queue.Pop();
  if (!result) co_return util::Fail(result.error());
  co_return Dequeued(std::move(*result));
}

// Waits only for the first request, then takes what is already queued. With three queued and `max`
// 10 it returns three; a `max` of 0 still returns one.
asio::awaitable<util::Result<std::vector<RequestPtr>>> ChannelCore::NextRequests(std::size_t max) {
  auto self = shared_from_this();
  auto first = co_await NextRequest();
  if (!first) co_return util::Fail(first.error());
  std::vector<RequestPtr> batch{std::move(*first)};
  while (batch.size() < max) {
    auto more = requests().queue.TryPop();
    if (!more) break;
    batch.push_back(Dequeued(std::move(*more)));
  }
  co_return batch;
}

// Ends only the sending side; reading goes on. No EOF may follow a close, hence the tests.
void ChannelCore::CloseWrite() {
  if (eofSent_ || closeSent_ || closeReceived_ || connectionClosed_) return;
  eofSent_ = true;
  Writer w(msg::kChannelEof);
  w.U32(remoteId_);
  transport_->Send(w.View());
}

void ChannelCore::SendClose() {
  // Set even when the connection is gone and nothing can be sent, so a repeated Close stops early.
  closeSent_ = true;
  if (connectionClosed_) return;
  Writer w(msg::kChannelClose);
  w.U32(remoteId_);
  transport_->Send(w.View());
}

void ChannelCore::Close() {
  // Set before the `closeSent_` test, because OnClose may have sent our close already; reads must
  // still end from here on. Waiters on requests and replies are not ended here but by the peer's
  // close or the end of the connection.
  closedHere_ = true;
  if (!viewLent_) received_.Clear();
  if (closeSent_) return;
  SendClose();
  openToken_.reset();
  changed_.NotifyAll();
  MaybeRelease();
}

// Whichever side closes second gets past this test.
void ChannelCore::MaybeRelease() {
  if (closeSent_ && closeReceived_) {
    if (auto client = client_.lock()) client->ReleaseChannel(localId_);
  }
}

}  // namespace detail

// Coroutines still running on the core hold their own reference, so they outlive this handle and
// see the close.
Channel::~Channel() {
  core_->Close();
}
const std::string& Channel::Type() const {
  return core_->Type();
}
const Bytes& Channel::ExtraData() const {
  return core_->Extra();
}

asio::awaitable<util::Result<std::size_t>> Channel::Read(std::span<std::uint8_t> out) {
  // The handle may be destroyed during the wait, so the coroutine keeps the core itself.
  auto core = core_;
  auto view = co_await core->Peek();
  if (!view) co_return util::Fail(view.error());
  const std::size_t n = std::min(out.size(), view->size());
  if (n > 0) std::memcpy(out.data(), view->data(), n);
  // Called even for 0 bytes, to give the view back. A result of 0 means the end of the stream, or
  // that `out` was empty.
  core->Consume(n);
  co_return n;
}

asio::awaitable<util::Result<ByteView>> Channel::Peek() {
  return core_->Peek();
}
util::Result<std::optional<ByteView>> Channel::Poll() {
  return core_->Poll();
}
void Channel::OnReadable(std::function<void()> wake) {
  core_->OnReadable(std::move(wake));
}
// OnData calls the sink through a plain pointer, so it must stay alive for as long as it is set.
void Channel::SetSink(ChannelSink* sink) {
  core_->SetSink(sink);
}
void Channel::Consume(std::size_t n) {
  core_->Consume(n);
}
util::Result<std::size_t> Channel::SendRoom() const {
  return core_->SendRoom();
}
void Channel::SendNow(ByteView data) {
  core_->SendNow(data);
}
void Channel::OnWritable(std::function<void()> wake) {
  core_->OnWritable(std::move(wake));
}
asio::awaitable<util::Status> Channel::Write(ByteView data) {
  return core_->Write(data);
}
asio::awaitable<util::Result<bool>> Channel::SendRequest(std::string_view type, bool wantReply,
                                                         ByteView payload) {
  return core_->SendRequest(type, wantReply, payload);
}
asio::awaitable<util::Result<RequestPtr>> Channel::NextRequest() {
  return core_->NextRequest();
}
asio::awaitable<util::Result<std::vector<RequestPtr>>> Channel::NextRequests(std::size_t max) {
  return core_->NextRequests(max);
}
std::uint64_t Channel::DroppedRequests() const {
  return core_->DroppedRequests();
}
void Channel::CloseWrite() {
  core_->CloseWrite();
}
void Channel::Close() {
  core_->Close();
}
bool Channel::Closed() const {
  return core_->Closed();
}
bool Channel::EofReceived() const {
  return core_->EofReceived();
}

// A request to open that is simply dropped still gets an answer, so the peer is not left waiting.
NewChannel::~NewChannel() {
  if (!answered_) Reject(msg::kConnectFailed, "channel not accepted");
}
const std::string& NewChannel::Type() const {
  return core_->Type();
}
const Bytes& NewChannel::ExtraData() const {
  return core_->Extra();
}

util::Result<ChannelPtr> NewChannel::Accept() {
  if (answered_) return util::Fail("ssh: channel already answered");
  // Set before the closed test, so a failed Accept is final and the destructor sends no refusal
  // after it.
  answered_ = true;
  if (core_->Closed()) return util::Fail(ErrChannelClosed());
  core_->SendOpenConfirmation();
  // From here the handle's destructor closes the channel, so the caller must keep the pointer for
  // as long as the channel is needed.
  return std::make_shared<Channel>(core_);
}

void NewChannel::Reject(std::uint32_t reason, std::string_view message) {
  if (answered_) return;
  answered_ = true;
  if (!core_->Closed()) core_->SendOpenFailure(reason, message);
}

}  // namespace vorn::ssh
