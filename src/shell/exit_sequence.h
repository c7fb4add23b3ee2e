#pragma once

#include <chrono>
#include <thread>

#include "shell/call_dispatcher.h"
#include "shell/shell.h"

namespace vorn::shell {

// How long the end waits for the page calls that were running when it began.
inline constexpr std::chrono::seconds kCallsInFlightWait{1};

// Steps 1-5 of the program's end (see shell.h), in order, on the calling thread. `calls`
// is null without a window; `startup` is joined when it was started.
void RunExitSequence(const Options& options, CallDispatcher* calls, const ShellContextPtr& context,
                     std::thread& startup);

}  // namespace vorn::shell
