/*
 * Judges from the environment alone, without connecting to a bus.
 */
#include "shell/session_bus.h"

#include <cstdlib>
#include <filesystem>

namespace vorn::shell {

bool SessionBusKnown() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // With an error code, exists returns false on failure instead of throwing.
  std::error_code ec;
  return runtime != nullptr && *runtime == '/' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace vorn::shell
