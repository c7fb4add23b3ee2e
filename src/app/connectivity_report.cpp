#include "app/connectivity_report.h"

#include "app/response.h"
#include "util/duration.h"

namespace vorn::app {
namespace {

nlohmann::json StatusList(const diagnose::Report& report) {
  nlohmann::json list = nullptr;
  for (const auto& [label, status] : report.Endpoints()) {
    list.push_back({{"name", label},
                    {"available", status.Available},
                    {"error", status.Error ? status.Error->Text() : ""},
                    {"latency", util::FormatDuration(status.Latency)}});
  }
  return list;
}

}  // namespace

nlohmann::json ConnectivityReport(diagnose::Diagnose& report, const std::string& apiBaseURL) {
  auto http = report.DoHTTPWithAPI(apiBaseURL);
  auto dns = report.DoDNS();
  auto tcp = report.DoTCP();

  nlohmann::json dnsList = nullptr;
  for (const auto& status : dns) {
    dnsList.push_back(
        {{"name", status.Host}, {"available", !status.Error}, {"result", status.String()}});
  }
  nlohmann::ordered_json data;
  data["http"] = StatusList(http);
  data["tcp"] = StatusList(tcp);
  data["dns"] = dnsList;
  return Success(ToPlainJson(data));
}

}  // namespace vorn::app
