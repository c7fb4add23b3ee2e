/*
 * Queues answers in numbered slots and sends from the front, so a late answer also releases those
 * waiting behind it.
 */
#include "ssh/reply_order.h"

namespace vorn::ssh {

std::uint64_t ReplyOrder::Reserve() {
  slots_.emplace_back();
  return first_ + slots_.size() - 1;
}

void ReplyOrder::Answer(std::uint64_t slot, bool ok, ByteView payload) {
  if (slot < first_ || slot - first_ >= slots_.size()) return;
  Slot& s = slots_[slot - first_];
  if (s.answered) return;
  s.answered = true;
  s.ok = ok;
  if (ok) s.payload.assign(payload.begin(), payload.end());
  while (!slots_.empty() && slots_.front().answered) {
    // Taken off the queue before sending, so slots_ and first_ agree if send_ calls back in.
    Slot front = std::move(slots_.front());
    slots_.pop_front();
    ++first_;
    send_(front.ok, front.payload);
  }
}

}  // namespace vorn::ssh
