#include "support/net_namespace.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vorn::testing {
namespace {

std::string Enter() {
  if (::geteuid() != 0) return "not running as root";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Only what a test sets up: no IPv6 addresses appearing on their own on new links.
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
  if (Sh("ip link set lo up") != 0) return "cannot bring the loopback link up (is iproute2 there?)";
  return "";
}

// Before main, while the process has one thread.
const std::string problem = Enter();

}  // namespace

const std::string& NetNamespaceProblem() {
  return problem;
}

}  // namespace vorn::testing
