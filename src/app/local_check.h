#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vorn::app {

// How long the form's check of a local address may take in all.
inline constexpr std::chrono::milliseconds kLocalCheckTimeout{3000};

// Whether the application behind a local address answers, as the tunnel form shows it.
struct LocalCheck {
  std::string address;  // what was tried: "host:port" as typed, or "unix://" + path
  bool reachable = false;
  long httpStatus = 0;  // the status of the answer to HEAD (http only)
  std::string error;    // why it did not answer: the system's text where there is one
  nlohmann::json ToJson() const;
};

// One TCP connect for "tcp", one HEAD request for "http", to the host the user typed
// (no proxy, no redirects, no IPv4 fallback). Sends nothing else. The result is an error
// only when the address does not parse; an application that does not answer is a
// LocalCheck with `reachable` false.
util::Result<LocalCheck> CheckLocalAddress(std::string_view protocol, std::string_view localAddr,
                                           std::chrono::milliseconds timeout = kLocalCheckTimeout);

}  // namespace vorn::app
