#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/notice.h"

namespace vorn::app {

// The desktop notification that goes with an event, for the events a user must not miss
// while the window is out of sight: a tunnel that failed for good, a sign-in session
// about to expire, a sign-in that ended. None for the others. `tunnelName` names a
// tunnel by id (empty when unknown). The texts are the page's own.
std::optional<shell::Notice> NoticeFor(
    std::string_view event, const nlohmann::json& payload,
    const std::function<std::string(std::int64_t tunnelID)>& tunnelName);

}  // namespace vorn::app
