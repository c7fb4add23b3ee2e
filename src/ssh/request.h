#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ssh/reply_order.h"
#include "ssh/wire.h"

namespace vorn::ssh {

class Transport;

// A request from the server: a global request (RFC 4254 section 4) or a channel
// request (section 5.4). Reply once; a request that wants a reply and is dropped
// without one is refused, so the server never waits for an answer nobody gives.
class Request {
 public:
  // A global request; its reply takes its place in `order`.
  Request(std::string type, bool wantReply, Bytes payload,
          const std::shared_ptr<ReplyOrder>& order);
  // A request on the channel the server knows as `remoteChannel`.
  Request(std::string type, bool wantReply, Bytes payload, std::weak_ptr<Transport> transport,
          std::uint32_t remoteChannel, std::weak_ptr<const bool> channelOpen);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Type() const { return type_; }
  bool WantReply() const { return wantReply_; }
  const Bytes& Payload() const { return payload_; }

  // Sends the reply when one is wanted; later calls do nothing. Channel replies
  // carry no payload (the protocol has no room for one).
  void Reply(bool ok, ByteView payload = {});

 private:
  std::string type_;
  bool wantReply_;
  Bytes payload_;
  // Global requests.
  std::weak_ptr<ReplyOrder> order_;
  std::uint64_t slot_ = 0;
  // Channel requests.
  std::weak_ptr<Transport> transport_;
  std::optional<std::uint32_t> remoteChannel_;
  std::weak_ptr<const bool> channelOpen_;  // expires once the channel is closed
  bool replied_ = false;
};

using RequestPtr = std::shared_ptr<Request>;

}  // namespace vorn::ssh
