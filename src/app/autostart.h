#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vorn::app {

// Start at log-in, as the desktop's autostart entry
// `$XDG_CONFIG_HOME/autostart/Vorn.desktop`; enabled exactly when the entry exists.
class Autostart {
 public:
  // `program` is what the entry runs.
  explicit Autostart(std::string program) : program_(std::move(program)) {}

  // Writes the entry (whole or not at all).
  util::Status Enable() const;
  // Removes the entry; an entry that is not there is an error.
  util::Status Disable() const;
  bool IsEnabled() const;

  static util::Result<std::string> EntryPath();
  // The entry's text for `program`, which it starts with --hidden; refused for a path no
  // entry can carry.
  static util::Result<std::string> EntryText(std::string_view program);

 private:
  std::string program_;
};

}  // namespace vorn::app
