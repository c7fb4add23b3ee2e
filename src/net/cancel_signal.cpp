/*
 * Makes the end of a context visible to poll by writing to an eventfd, which is never read here
 * and so stays readable.
 */
#include "net/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vorn::net {

struct CancelSignal::Shared {
  int fd = -1;
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

CancelSignal::CancelSignal(util::ContextPtr ctx)
    : ctx_(ctx ? std::move(ctx) : util::Context::Background()),
      shared_(std::make_shared<Shared>()) {
  shared_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->fd < 0) return;
  // Captures the shared state, not `this`, so the descriptor stays open while a running callback
  // still needs it.
  callback_ = ctx_->OnDone([shared = shared_] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared->fd, &one, sizeof one);
  });
}

CancelSignal::~CancelSignal() {
  if (callback_ != 0) ctx_->RemoveOnDone(callback_);
}

int CancelSignal::Fd() const {
  return shared_->fd;
}

}  // namespace vorn::net
