#pragma once

// A test binary that links net_namespace.cpp runs in a network namespace of its own,
// made before main and so before any thread: its tests (and the processes they start)
// change links, addresses and routes without touching the machine's. Making one needs
// root; where it cannot be made the tests that need it skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vorn::testing {

// Empty when the binary runs in its own namespace; otherwise why it does not.
const std::string& NetNamespaceProblem();

// Runs a shell command inside the namespace; its exit status (0: success).
inline int Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

#define VORN_REQUIRE_NET_NAMESPACE()                                                 \
  do {                                                                               \
    if (!::vorn::testing::NetNamespaceProblem().empty())                             \
      GTEST_SKIP() << "needs a network namespace of its own (root and unshare -n): " \
                   << ::vorn::testing::NetNamespaceProblem();                        \
  } while (false)

}  // namespace vorn::testing
