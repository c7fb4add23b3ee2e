/*
 * Turns the core's event structs into the JSON objects sent to the page; keys are written
 * unconditionally, so an empty string or a zero goes out as a value, not as a missing key.
 */
#include "app/events.h"

#include "app/response.h"

namespace vorn::app {

nlohmann::json UserLogin::ToJson() const {
  return {{"user", ToPlainJson(user.ToJson())},
          {"notify", notify},
          {"insecure_storage", insecureStorage}};
}

nlohmann::json LoginFailed::ToJson() const {
  return {{"error", error}};
}

nlohmann::json TunnelStatus::ToJson() const {
  return {{"status", status},
          {"tunnel_id", tunnelID},
          {"remote_addr", remoteAddr},
          {"last_error", lastError}};
}

nlohmann::json SessionExpiring::ToJson() const {
  // Nanoseconds become fractional seconds: 1,500,000,000 ns is sent as 1.5.
  return {{"tunnel_id", tunnelID},
          {"expires_in", std::chrono::duration<double>(expiresIn).count()},
          {"message", message}};
}

nlohmann::json TunnelActivity::ToJson() const {
  // Byte counts stay integers and rates go out as unrounded doubles.
  return {{"tunnel_id", tunnelID},
          {"open", open},
          {"total", total},
          {"bytes_in", bytesIn},
          {"bytes_out", bytesOut},
          {"rate_in", rateIn},
          {"rate_out", rateOut},
          {"local_error", localError},
          {"local_error_at", localErrorAt}};
}

}  // namespace vorn::app
