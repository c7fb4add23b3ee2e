#pragma once

#include <chrono>
#include <string>

namespace vorn::util {

// The system's duration text: "5m0s", "1h0m0s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vorn::util
