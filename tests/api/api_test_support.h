#pragma once

// Test doubles and helpers shared by the API client tests.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api/token_source.h"
#include "util/log.h"

namespace vorn::api::testing {

// Hands out "token-1", "token-2", ...: a new one after each `Invalidate`.
class CountingTokenSource : public TokenSource, public TokenInvalidator {
 public:
  util::Result<OAuthToken> Token(const util::ContextPtr& ctx) override {
    ++tokenCalls;
    {
      std::lock_guard lock(mu);
      lastCtx = ctx;
    }
    if (failWith) return util::Fail(*failWith);
    return OAuthToken{.AccessToken = "token-" + std::to_string(generation.load())};
  }
  void Invalidate(const std::string& refused) override {
    ++invalidations;
    ++generation;
    std::lock_guard lock(mu);
    lastRefused = refused;
  }
  std::mutex mu;
  std::string lastRefused;
  util::ContextPtr lastCtx;  // what the last Token call was given
  std::atomic<int> generation{1};
  std::atomic<int> tokenCalls{0};
  std::atomic<int> invalidations{0};
  std::optional<util::Error> failWith;
};

// A token source that cannot be refreshed.
class FixedTokenSource : public TokenSource {
 public:
  util::Result<OAuthToken> Token(const util::ContextPtr&) override {
    return OAuthToken{.AccessToken = "fixed"};
  }
};

// Captures log lines at every level while alive.
class LogCapture {
 public:
  LogCapture() : previous_(log::GetLevel()) {
    log::SetLevel(log::Level::Trace);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::ResetSink();
    log::SetLevel(previous_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  log::Level previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vorn::api::testing
