#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorn::shell {

// A method the page may call: it gets the call's arguments (a JSON array) and returns
// its result, whose objects reach the page with their keys in the order written. An
// error means the bridge could not make the call (for instance the arguments do not
// decode); the method's own failures travel inside its result.
using BoundMethod = std::function<util::Result<nlohmann::ordered_json>(const nlohmann::json& args)>;

struct BoundObject {
  std::string name;
  std::vector<std::pair<std::string, BoundMethod>> methods;
  // Methods that may wait on the network (sign-in, update check, diagnostics). The shell
  // runs them apart from the others, so a quick call such as a list never queues behind
  // them.
  std::set<std::string> waitsOnNetwork;
};

}  // namespace vorn::shell
