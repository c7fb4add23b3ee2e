#include "app/connectivity_report.h"

#include <string_view>
#include <thread>

#include "app/response.h"
#include "util/duration.h"

namespace vorn::app {
namespace {

// Labels and errors quote what the service sent; the page gets no more than this of each.
constexpr std::size_t kMaxTextBytes = 512;

// At most kMaxTextBytes of `text`, cut at a character boundary.
std::string Bounded(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return std::string(text);
  std::size_t end = kMaxTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

nlohmann::json StatusLine(std::string_view name, const diagnose::Status& status) {
  return {{"name", Bounded(name)},
          {"available", status.Available},
          {"error", status.Error ? Bounded(status.Error->Text()) : ""},
          {"latency", util::FormatDuration(status.Latency)}};
}

nlohmann::json StatusList(const diagnose::Report& report) {
  nlohmann::json list = nullptr;
  for (const auto& [label, status] : report.Endpoints()) list.push_back(StatusLine(label, status));
  return list;
}

// "N more ... listed": what the service named beyond what one report checks.
std::string MoreListed(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " more " + std::string(count == 1 ? one : many) + " listed";
}

}  // namespace

nlohmann::json ConnectivityReport(diagnose::Diagnose& report, const std::string& apiBaseURL) {
  auto http = report.DoHTTPWithAPI(apiBaseURL);
  // Names and connections side by side: the report takes the longer of the two, not both.
  std::vector<diagnose::DNSStatus> dns;
  diagnose::Report tcp;
  {
    std::jthread names([&] { dns = report.DoDNS(); });
    tcp = report.DoTCP();
  }

  nlohmann::json tcpList = StatusList(tcp);
  if (std::size_t more = report.TcpTargetsNotChecked(); more > 0) {
    diagnose::Status skipped;
    skipped.Error =
        util::Error("not checked: a report tries at most " + std::to_string(report.maxTcpTargets));
    tcpList.push_back(StatusLine(MoreListed(more, "node or edge", "nodes and edges"), skipped));
  }
  nlohmann::json dnsList = nullptr;
  for (const auto& status : dns) {
    dnsList.push_back({{"name", Bounded(status.Host)},
                       {"available", !status.Error},
                       {"result", Bounded(status.String())}});
  }
  if (std::size_t more = report.HostsNotLookedUp(); more > 0) {
    diagnose::DNSStatus skipped;
    skipped.Error =
        util::Error("not checked: a report looks up at most " + std::to_string(report.maxDnsHosts));
    dnsList.push_back({{"name", MoreListed(more, "name", "names")},
                       {"available", false},
                       {"result", skipped.String()}});
  }
  nlohmann::ordered_json data;
  data["http"] = StatusList(http);
  data["tcp"] = tcpList;
  data["dns"] = dnsList;
  return Success(ToPlainJson(data));
}

}  // namespace vorn::app
