#pragma once

// Lets a test show a file of its own where the system keeps one (the system's
// certificate bundle, say) to code that reads it on one thread, without touching the
// machine: that thread gets a mount namespace of its own with the test's file bound over
// the system's; the rest of the process, and every other process, still see the real one.
// Making one needs root.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace vorn::testing {

// Runs `body` on a thread that sees `replacement` at `target`. Empty once `body` has run;
// otherwise why it could not run.
inline std::string RunWithFileInPlace(const std::string& target, const std::string& replacement,
                                      const std::function<void()>& body) {
  std::string problem;
  std::thread([&] {
    auto fail = [&](const char* what) {
      problem = std::string(what) + ": " + std::strerror(errno);
    };
    if (::geteuid() != 0) {
      problem = "not running as root";
      return;
    }
    // A namespace belongs to the calling thread alone (its file-system information is
    // unshared with it); the mounts made in it must not spread back to the machine's.
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount");
    if (::mount(replacement.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail(("bind over " + target).c_str());
    }
    body();
  }).join();
  return problem;
}

}  // namespace vorn::testing
