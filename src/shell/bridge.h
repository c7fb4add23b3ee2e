#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/bound_object.h"
#include "util/error.h"

namespace vorn::shell {

// Routes the page's calls {token, object, method, args} to the bound methods. Calls
// without the launch's token are refused, so only the embedded page's own top frame,
// which alone receives the token, can reach the core.
class Bridge {
 public:
  Bridge(std::vector<BoundObject> objects, std::string token);

  util::Result<nlohmann::ordered_json> Dispatch(const nlohmann::json& message) const;
  // Whether `message` names a method its object lists as waiting on the network. Says
  // nothing about whether the call will be accepted.
  bool WaitsOnNetwork(const nlohmann::json& message) const;
  const std::string& Token() const { return token_; }

  // A fresh random token (hex).
  static std::string NewToken();
  // `window.__vornEvents.emit(name, args)` for the page, safe to evaluate as script.
  static std::string EventScript(const std::string& name, const std::vector<nlohmann::json>& args);
  // The script that hands the token to the page before its own scripts run.
  std::string TokenScript() const;

 private:
  const BoundObject* FindObject(const std::string& name) const;

  std::vector<BoundObject> objects_;
  std::string token_;
};

}  // namespace vorn::shell
