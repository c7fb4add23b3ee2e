#pragma once

#include <fmt/format.h>

#include <string_view>

namespace vorn::api {

// Writes the retrying client's printf-style lines into the process-wide logger: a
// format that begins with "[ERR]" at error level (without its "[ERR] " prefix), every
// other one at trace level as it is.
class TransportLogger {
 public:
  void VPrintf(std::string_view format, fmt::format_args args) const;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    fmt::string_view text = format;
    VPrintf(std::string_view(text.data(), text.size()), fmt::make_format_args(args...));
  }
};

}  // namespace vorn::api
