#pragma once

// A helper program in a process of its own that prints "listening <address>" on its
// standard output once it accepts connections and exits when its standard input closes
// (the stand-in service, the Go test servers). A program that was not built fails the
// test with a message that says so, rather than leaving it to a time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "listening ";
    if (line.rfind(prefix, 0) == 0) {
      address_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
      port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    } else {
      ADD_FAILURE() << what << " did not start: " << line;
    }
  }

  ~ListeningProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  ListeningProcess(const ListeningProcess&) = delete;
  ListeningProcess& operator=(const ListeningProcess&) = delete;

  bool Running() const { return port_ > 0; }
  // What followed "listening ": "127.0.0.1:<port>" or a URL.
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string address_;
  int port_ = 0;
};

}  // namespace vorn::testing
