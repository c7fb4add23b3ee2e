/*
 * Compares the newest desktop version the service announces with the running one and wraps the
 * outcome in a JSON envelope for the page. The helper method is the way in: under a mutex it
 * answers from the cache if it can, and otherwise builds a config, calls the free function and
 * keeps the answer for 30 minutes. The free function takes its service address, version and
 * install detector from the config, so it depends on no helper state.
 */
#include "app/update_check.h"

#include <chrono>

#include "api/client.h"
#include "app/helper.h"
#include "app/response.h"
#include "util/build.h"
#include "util/log.h"
#include "util/semver.h"

namespace vorn::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 30s;
constexpr auto kResultLifetime = 30min;
constexpr std::string_view kCacheKey = "update_check_result";

}  // namespace

nlohmann::json isUpdateAvailable(const UpdateCheckConfig& config, const util::ContextPtr& ctx) {
  auto cli = api::Client::New(config.serviceAddr, {api::WithUserAgent(config.userAgent),
                                                   api::WithTimeout(kRequestTimeout)});
  if (!cli) return Error(kInternalServerError, cli.error());
  auto settings = (*cli)->InternalCli.GetSettings(ctx);
  if (!settings.status) return Error(kInternalServerError, settings.status.error());

  auto latest = util::ParseSemVer(settings.value->DesktopVersion);
  // An announced version that does not parse counts as no update, not as an error.
  if (!latest) return Success({{"update_available", false}});
  auto current = util::ParseSemVer(config.version);
  // If the running version does not parse, the comparison is skipped and the announced one is
  // offered. 1.4.0 against 1.4.0 compares as 0 and offers nothing.
  if (current && latest->Compare(*current) <= 0) return Success({{"update_available", false}});

  // Calling an empty std::function throws, so a config without a detector gets default install
  // details.
  auto install = config.detect ? config.detect() : installmethod::InstallInfo{};
  return Success({{"update_available", true},
                  {"current", config.version},
                  {"latest", latest->String()},
                  {"command", install.Command},
                  {"download_url", install.DownloadURL},
                  {"docs_url", install.DocsURL}});
}

nlohmann::json Helper::IsUpdateAvailable() {
  // However many screens ask at once, one request goes out; the others wait for it and
  // take its cached answer.
  std::lock_guard lock(updateCheckMu_);
  if (auto cached = cache_.Get(std::string(kCacheKey))) return *cached;
  UpdateCheckConfig config{settings_.serviceAddr, settings_.desktopUserAgent,
                           std::string(build::Version()),
                           [] { return installmethod::DetectDesktop("vorn-desktop"); }};
  auto result = isUpdateAvailable(config, lifetime_);
  if (!result.value("success", false)) {
    log::Entry().WithError(result["error"].value("error", "")).Warn("Update check failed");
  }
  cache_.Set(std::string(kCacheKey), result, kResultLifetime);
  return result;
}

}  // namespace vorn::app
