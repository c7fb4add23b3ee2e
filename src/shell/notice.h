#pragma once

#include <string>

namespace vorn::shell {

// Something the user must learn about even while the window is hidden or behind others.
struct Notice {
  std::string title;
  std::string body;
};

}  // namespace vorn::shell
