#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "installmethod/install_method.h"
#include "util/context.h"

namespace vorn::app {

struct UpdateCheckConfig {
  std::string serviceAddr;
  std::string userAgent;
  std::string version;  // the running program's
  std::function<installmethod::InstallInfo()> detect;
};

// Asks the service for the newest desktop version and answers with the envelope the page
// gets: {"update_available": false}, or true with "current", "latest", "command",
// "download_url" and "docs_url". A service that cannot be asked gives an
// "InternalServerError" envelope.
nlohmann::json isUpdateAvailable(const UpdateCheckConfig& config, const util::ContextPtr& ctx);

}  // namespace vorn::app
