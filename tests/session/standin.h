#pragma once

// The stand-in service for the sign-in and token tests, and how a browser reaches its
// portal page.
#include <httplib.h>

#include <chrono>
#include <string>

#include "support/standin_process.h"

namespace vorn::testing {

using Standin = StandinProcess;

// Splits "http://127.0.0.1:<port>/path?query" into what an httplib client needs.
struct LoopbackURL {
  int port = 0;
  std::string pathAndQuery;

  static LoopbackURL Parse(const std::string& url) {
    LoopbackURL u;
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return u;
    std::size_t slash = url.find('/', prefix.size());
    u.port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
    u.pathAndQuery = slash == std::string::npos ? "/" : url.substr(slash);
    return u;
  }
};

// One GET as a browser makes it, without following redirects.
inline httplib::Result BrowserGet(const std::string& url) {
  LoopbackURL u = LoopbackURL::Parse(url);
  httplib::Client c("127.0.0.1", u.port);
  c.set_follow_location(false);
  c.set_read_timeout(std::chrono::seconds(10));
  return c.Get(u.pathAndQuery.c_str());
}

}  // namespace vorn::testing
