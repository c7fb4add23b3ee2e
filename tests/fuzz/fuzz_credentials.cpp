// The stored session record as read back from the keyring or the database: any text.
// A record that decodes must encode to JSON that decodes to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/json_fields.h"
#include "session/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = vorn::api::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto creds = vorn::session::Credentials::FromJson(*json);
  if (!creds) return 0;
  (void)creds->accessValid(std::chrono::minutes(5));
  auto again = vorn::api::ParseJson(
      creds->ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!again) std::abort();
  auto decoded = vorn::session::Credentials::FromJson(*again);
  if (!decoded || !(*decoded == *creds)) std::abort();
  return 0;
}
