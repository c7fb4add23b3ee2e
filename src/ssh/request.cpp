/*
 * Answers a server request at most once, through its ReplyOrder slot if global or directly on the
 * transport if it belongs to a channel. The weak pointers let a request outlive the connection, in
 * which case its reply is dropped.
 */
#include "ssh/request.h"

#include "ssh/messages.h"
#include "ssh/transport.h"

namespace vorn::ssh {

Request::Request(std::string type, bool wantReply, Bytes payload,
                 const std::shared_ptr<ReplyOrder>& order)
    : type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)), order_(order) {
  // The slot is taken here, so global requests must be constructed in the order they arrive.
  if (wantReply_) slot_ = order->Reserve();
}

Request::Request(std::string type, bool wantReply, Bytes payload,
                 std::weak_ptr<Transport> transport, std::uint32_t remoteChannel,
                 std::weak_ptr<const bool> channelOpen)
    : type_(std::move(type)),
      wantReply_(wantReply),
      payload_(std::move(payload)),
      transport_(std::move(transport)),
      remoteChannel_(remoteChannel),
      channelOpen_(std::move(channelOpen)) {}

Request::~Request() {
  Reply(false);
}

void Request::Reply(bool ok, ByteView payload) {
  if (replied_ || !wantReply_) return;
  replied_ = true;
  // Only the channel constructor sets remoteChannel_, and as an optional it keeps channel 0
  // distinct from a global request.
  if (!remoteChannel_) {
    if (auto order = order_.lock()) order->Answer(slot_, ok, payload);
    return;
  }
  auto transport = transport_.lock();
  if (!transport || transport->Closed() || channelOpen_.expired()) return;
  Writer w(ok ? msg::kChannelSuccess : msg::kChannelFailure);
  w.U32(*remoteChannel_);
  transport->Send(w.View());
}

}  // namespace vorn::ssh
