#pragma once

// A helper program in a process of its own that prints "listening <address>" on its
// standard output once it accepts connections and exits when its standard input closes
// (the stand-in service, the Go test servers). A program that was not built fails the
// test with a message that says so, rather than leaving it to a time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/piped_process.h"

namespace vorn::testing {

class ListeningProcess {
 public:
  // `what` names the program in failures ("the stand-in service").
  ListeningProcess(const std::string& what, std::vector<std::string> args) {
    if (args.empty() || access(args[0].c_str(), X_OK) != 0) {
      ADD_FAILURE() << what << " is missing (" << (args.empty() ? "" : args[0])
                    << "): it is built from Go sources with Debian's golang-go; run "
                       "scripts/setup.sh, then build again";
      return;
    }
    process_ = std::make_unique<PipedProcess>(std::move(args), SIGTERM, true);
    const std::string line = process_->Line(std::chrono::seconds(30));
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) == 0) {
      address_ = line.substr(prefix.size());
      port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    } else {
      ADD_FAILURE() << what << " did not start: " << line;
    }
  }

  ListeningProcess(const ListeningProcess&) = delete;
  ListeningProcess& operator=(const ListeningProcess&) = delete;

  bool Running() const { return port_ > 0; }
  // What followed "listening ": "127.0.0.1:<port>" or a URL.
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

 private:
  std::unique_ptr<PipedProcess> process_;
  std::string address_;
  int port_ = 0;
};

}  // namespace vorn::testing
