#pragma once

// The stand-in service in a process of its own: its REST API, portal page, SSH nodes and
// control API on loopback ports. Tests that use it define VORN_STANDIN_BIN.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/listening_process.h"

namespace vorn::testing {

class StandinProcess {
 public:
  // Extra command-line flags, e.g. {"--portal", "approve"}.
  explicit StandinProcess(std::vector<std::string> flags = {})
      : process_("the stand-in service", [&] {
          std::vector<std::string> args = {VORN_STANDIN_BIN, "--listen", "127.0.0.1:0",
                                           "--exit-with-stdin"};
          args.insert(args.end(), flags.begin(), flags.end());
          return args;
        }()) {}

  bool Running() const { return process_.Running(); }
  const std::string& BaseURL() const { return process_.Address(); }
  int Port() const { return process_.Port(); }

  struct Answer {
    int status = 0;
    nlohmann::json body;
  };

  // A control API call, whatever its status.
  Answer Call(const std::string& method, const std::string& path,
              const nlohmann::json& body = nullptr) const {
    httplib::Client c("127.0.0.1", Port());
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
  ListeningProcess process_;
};

}  // namespace vorn::testing
