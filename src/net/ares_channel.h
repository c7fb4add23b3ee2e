#pragma once

#include <ares.h>

#include <functional>
#include <string>

#include "net/cancel_signal.h"
#include "net/socket_connect.h"
#include "util/error.h"

namespace vorn::net {

// One c-ares channel whose queries run on the calling thread: nothing is left behind
// when the caller gives up.
class AresChannel {
 public:
  AresChannel() = default;
  ~AresChannel();
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;

  // `servers` ("ip:port,ip:port"): only these are asked, with no search list and no hosts
  // file; empty: the system's configuration. `timeoutMs` bounds each try.
  util::Status Init(const std::string& servers, int timeoutMs, int tries);

  ares_channel get() const { return channel_; }

  enum class Outcome { Done, TimedOut, Cancelled, Failed };
  // Processes the channel's sockets until `done` holds, the deadline passes or the
  // context ends; pending queries are cancelled (their callbacks run) unless done.
  Outcome Run(const CancelSignal& cancel, SteadyClock::time_point deadline,
              const std::function<bool()>& done);

 private:
  ares_channel channel_ = nullptr;
};

// The resolver's answer in the words users know: "no such host", "i/o timeout", ...
std::string AresStatusText(int status);

}  // namespace vorn::net
