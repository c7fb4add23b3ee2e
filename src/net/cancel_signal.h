#pragma once

#include <memory>

#include "util/context.h"

namespace vorn::net {

// A descriptor that becomes readable when a context ends, so that poll(2) loops can
// wait for I/O and cancellation together. Lives on the stack of the waiting call.
class CancelSignal {
 public:
  explicit CancelSignal(util::ContextPtr ctx);
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Readable (POLLIN) once the context is done; -1 when no descriptor could be made,
  // in which case callers must poll in short slices and ask `Done`.
  int Fd() const;
  bool Done() const { return ctx_->Done(); }
  const util::ContextPtr& Context() const { return ctx_; }

 private:
  struct Shared;
  util::ContextPtr ctx_;
  std::shared_ptr<Shared> shared_;  // also held by the context's callback while it runs
  util::Context::CallbackId callback_ = 0;
};

}  // namespace vorn::net
