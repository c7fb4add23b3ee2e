/*
 * Picks the level from the start of the format text and builds the message only if that level is
 * enabled, so silenced lines cost no formatting.
 */
#include "api/transport_logger.h"

#include "util/log.h"

namespace vorn::api {

void TransportLogger::VPrintf(std::string_view format, fmt::format_args args) const {
  if (format.starts_with("[ERR]")) {
    if (format.starts_with("[ERR] ")) format.remove_prefix(6);
    if (log::IsEnabled(log::Level::Error)) {
      log::Entry().Log(log::Level::Error, fmt::vformat(format, args));
    }
    return;
  }
  if (log::IsEnabled(log::Level::Trace)) {
    log::Entry().Log(log::Level::Trace, fmt::vformat(format, args));
  }
}

}  // namespace vorn::api
