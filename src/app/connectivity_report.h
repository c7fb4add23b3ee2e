#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "diagnose/diagnose.h"

namespace vorn::app {

// Runs the three groups of checks of `report` and answers with the page's envelope:
// {"http": [...], "tcp": [...], "dns": [...]}, a group without entries as null. When the
// service listed more targets or names than a report checks, that group ends with one
// line that counts them.
nlohmann::json ConnectivityReport(diagnose::Diagnose& report, const std::string& apiBaseURL);

}  // namespace vorn::app
