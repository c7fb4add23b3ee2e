#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "diagnose/diagnose.h"

namespace vorn::diagnose {

Report Diagnose::DoTCP() {
  // Labels first, so the report keeps the targets' order whichever check ends first.
  std::vector<Status> results(tcp_.size());
  // One deadline for all of them: the report takes about `Timeout` however many targets
  // the service lists.
  auto ctx = util::Context::WithTimeout(util::Context::Background(), Timeout);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < tcp_.size(); i = next++) {
      results[i] = tcpCheck(ctx, tcp_[i].second);
    }
  };
  std::vector<std::thread> workers;
  std::size_t count = std::min(tcpWorkers == 0 ? 1 : tcpWorkers, tcp_.size());
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();

  Report report;
  for (std::size_t i = 0; i < tcp_.size(); ++i) report.Set(tcp_[i].first, std::move(results[i]));
  return report;
}

Status Diagnose::tcpCheck(const util::ContextPtr& ctx, const std::string& target) const {
  auto started = std::chrono::steady_clock::now();
  auto conn = network.dial(ctx, "tcp", target);
  if (!conn) return Status{std::chrono::nanoseconds{0}, false, conn.error()};
  auto latency = std::chrono::steady_clock::now() - started;
  conn->Close();
  return Status{latency, true, std::nullopt};
}

}  // namespace vorn::diagnose
