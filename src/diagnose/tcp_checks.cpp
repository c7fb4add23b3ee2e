#include "diagnose/diagnose.h"
#include "diagnose/for_each_concurrently.h"

namespace vorn::diagnose {

Report Diagnose::DoTCP() const {
  // By position, so the report keeps the service's order whichever check ends first.
  std::vector<Status> results(tcp_.size());
  ForEachConcurrently(tcp_.size(), tcpAtOnce,
                      [&](std::size_t i) { results[i] = tcpCheck(tcp_[i].second); });
  Report report;
  for (std::size_t i = 0; i < tcp_.size(); ++i) report.Set(tcp_[i].first, std::move(results[i]));
  return report;
}

Status Diagnose::tcpCheck(const std::string& target) const {
  // The deadline starts with this check, not with the group: a target that waited for a
  // free slot still gets its full time, and none is failed without being tried.
  auto ctx = util::Context::WithTimeout(util::Context::Background(), Timeout);
  auto started = std::chrono::steady_clock::now();
  auto conn = network.dial(ctx, "tcp", target);
  if (!conn) return Status{std::chrono::nanoseconds{0}, false, conn.error()};
  auto latency = std::chrono::steady_clock::now() - started;
  conn->Close();
  return Status{latency, true, std::nullopt};
}

}  // namespace vorn::diagnose
