#pragma once

namespace vorn::util {

// Raises this process's soft limit on open files to its hard limit: every forwarded
// connection holds two sockets, and the usual soft limit of 1024 would fail a busy
// tunnel's sockets long before the machine runs short. Failure leaves the limit as it
// was (logged).
void RaiseOpenFileLimit();

}  // namespace vorn::util
