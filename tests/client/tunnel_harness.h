#pragma once

// One tunnel client against the stand-in service, with its callbacks recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/client.h"
#include "client/client.h"
#include "client/loopback.h"
#include "support/standin_process.h"
#include "support/log_capture.h"

namespace vorn::testing {

inline constexpr const char* kApiKey = "test-key";

// The JSON log lines with this message (and level, when given).
inline std::vector<nlohmann::json> LinesWith(const LogCapture& logs, const std::string& msg,
                                             const std::string& level = "") {
  std::vector<nlohmann::json> found;
  for (const auto& line : logs.Lines()) {
    // With exceptions off, a line that is not JSON becomes a discarded value, which is_object()
    // rejects, so plain text in the log is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("msg", "") != msg) continue;
    if (!level.empty() && j.value("level", "") != level) continue;
    found.push_back(j);
  }
  return found;
}

inline bool HasLine(const LogCapture& logs, const std::string& msg, const std::string& level = "") {
  return !LinesWith(logs, msg, level).empty();
}

class TunnelHarness {
 public:
  explicit TunnelHarness(const StandinProcess& standin) : standin_(standin) {}
  // The callbacks capture `this`, so the run is stopped before the mutex and lists they write to
  // are destroyed.
  ~TunnelHarness() { StopRun(); }

  // Options for a tunnel to `local`, signed in with the stand-in's API key, every
  // callback recorded.
  client::Options Options(const std::string& protocol, const std::string& local) {
    auto api = api::Client::New(standin_.BaseURL(), {api::WithUserToken(kApiKey)});
    EXPECT_TRUE(api);
    client::Options o;
    o.ServerCli = api.value_or(nullptr);
    o.VornToken = kApiKey;
    o.Protocol = protocol;
    o.LocalAddress = local;
    o.Name = "test tunnel";
    o.ConnStats = stats;
    o.ReconnectNotify = [this](const std::string& url) {
      std::lock_guard g(mu);
      reconnects.push_back(url);
    };
    o.TerminationNotify = [this](const std::string& reason, const std::string& message) {
      std::lock_guard g(mu);
      terminations.emplace_back(reason, message);
    };
    o.SessionExpiringNotify = [this](std::chrono::nanoseconds d) {
      std::lock_guard g(mu);
      expiring.push_back(d);
    };
    return o;
  }

  // Makes the client and runs it until the first connected report.
  void Connect(client::Options o) {
    auto made = client::NewClient(std::move(o));
    // A fatal failure returns from Connect only; the calling test carries on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(made) << made.error().Text();
    cli = *made;
    RunUntilConnected();
  }

  void RunUntilConnected() {
    ctx = util::Context::WithCancel(util::Context::Background());
    reports = cli->Run(ctx);
    // The 30 s limit sits on a separate context, so its expiry ends this wait without cancelling
    // the run, which uses `ctx`.
    auto wait = util::Context::WithTimeout(util::Context::Background(), std::chrono::seconds(30));
    auto report = reports->Next(wait);
    ASSERT_TRUE(report) << "no report within 30 s";
    ASSERT_EQ(report->kind, client::RunReports::Kind::Connected)
        << (report->error ? report->error->Text() : std::string("loop ended"));
  }

  void StopRun() {
    if (!reports) return;
    cli->Stop();
    EXPECT_TRUE(reports->WaitDoneFor(std::chrono::seconds(20)));
    // Clearing `reports` makes a second StopRun, such as the destructor's, return at once.
    reports.reset();
  }

  std::string PublicURL() const { return cli->GetStatus().publicURL; }
  int PublicPort() const { return PortOf(PublicURL()); }

  template <class T>
  std::vector<T> Recorded(const std::vector<T>& list) {
    // Copies under the lock, because a callback may append while the test reads.
    std::lock_guard g(mu);
    return list;
  }

  std::shared_ptr<client::ConnStats> stats = std::make_shared<client::ConnStats>();
  std::shared_ptr<client::Client> cli;
  util::ContextPtr ctx;
  std::unique_ptr<client::RunReports> reports;

  std::mutex mu;
  std::vector<std::string> reconnects;
  std::vector<std::pair<std::string, std::string>> terminations;
  std::vector<std::chrono::nanoseconds> expiring;

 private:
  const StandinProcess& standin_;
};

}  // namespace vorn::testing
