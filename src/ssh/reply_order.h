#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "ssh/wire.h"

namespace vorn::ssh {

// Keeps the replies to the server's global requests in the order the requests came,
// as the protocol demands: an answer given early (a refusal of an unclaimed request,
// say) waits until every earlier request has its answer.
class ReplyOrder {
 public:
  // Sends one reply on the wire.
  using Sender = std::function<void(bool ok, ByteView payload)>;

  explicit ReplyOrder(Sender send) : send_(std::move(send)) {}

  // A place in line for a request that wants a reply.
  std::uint64_t Reserve();
  // Records the answer for `slot` and sends every answer that is now first in line.
  void Answer(std::uint64_t slot, bool ok, ByteView payload);

 private:
  struct Slot {
    bool answered = false;
    bool ok = false;
    Bytes payload;
  };
  Sender send_;
  std::deque<Slot> slots_;
  std::uint64_t first_ = 0;  // the slot number of slots_.front()
};

}  // namespace vorn::ssh
