#pragma once

#include <string>

namespace vorn::shell {

// Shows why the program cannot start in a dialog and returns once the user has closed
// it. Returns at once when there is no display to show it on.
void ShowStartupError(const std::string& text);

}  // namespace vorn::shell
