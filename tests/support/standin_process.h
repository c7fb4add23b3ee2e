#pragma once

// The stand-in service in a process of its own: its REST API, portal page, SSH nodes and
// control API on loopback ports. Tests that use it define VORN_STANDIN_BIN.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace vorn::testing {

class StandinProcess {
 public:
  // Extra command-line flags, e.g. {"--portal", "approve"}.
  explicit StandinProcess(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {VORN_STANDIN_BIN, "--listen", "127.0.0.1:0",
                                     "--exit-with-stdin"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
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
      baseURL_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
      port_ = std::stoi(baseURL_.substr(baseURL_.rfind(':') + 1));
    }
  }

  ~StandinProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  bool Running() const { return port_ > 0; }
  const std::string& BaseURL() const { return baseURL_; }
  int Port() const { return port_; }

  struct Answer {
    int status = 0;
    nlohmann::json body;
  };

  // A control API call, whatever its status.
  Answer Call(const std::string& method, const std::string& path,
              const nlohmann::json& body = nullptr) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(20));
    const std::string target = "/control/" + path;
    httplib::Result r = method == "GET" ? c.Get(target.c_str())
                        : method == "DELETE"
                            ? c.Delete(target.c_str())
                            : c.Post(target.c_str(), body.is_null() ? std::string() : body.dump(),
                                     "application/json");
    if (!r) return Answer{0, nullptr};
    return Answer{r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }

  // A control API call that must succeed; its decoded answer.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    Answer a = Call(method, path, body);
    if (a.status != 200)
      ADD_FAILURE() << "control " << method << " " << path << ": " << a.status << " " << a.body;
    return a.body;
  }

  nlohmann::json State() const { return Control("GET", "state"); }
  int Counter(const std::string& name) const {
    auto state = State();
    if (!state.is_object() || !state["counters"].contains(name)) return 0;
    return state["counters"][name].get<int>();
  }
  // The connect requests the service received, oldest first.
  nlohmann::json ConnectRequests() const { return Control("GET", "requests?path=v1/connect"); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string baseURL_;
  int port_ = 0;
};

}  // namespace vorn::testing
