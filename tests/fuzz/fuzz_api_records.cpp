// The service's JSON answers decoded into the API's records, and the sign-in error
// record. Input: [record selector][JSON text]. A record that decodes must encode to JSON
// that decodes to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/client_login.h"
#include "api/client_login_error.h"
#include "api/client_settings.h"
#include "api/connect.h"
#include "api/json_fields.h"
#include "api/server_error.h"
#include "api/system_ips.h"
#include "api/system_settings.h"
#include "api/user_cli.h"
#include "api/validation_error.h"

namespace {

// Checks at compile time whether a record has a const ToJson. RoundTrip uses the answer to skip
// the encoding half, so a record without ToJson is still fuzzed through FromJson alone.
template <class T>
concept Encodable = requires(const T& r) {
  r.ToJson();
};

template <class T>
void RoundTrip(const nlohmann::json& json) {
  auto record = T::FromJson(json);
  if (!record) return;
  if constexpr (Encodable<T>) {
    // The replace handler matters: the default dump throws on invalid UTF-8, while this one writes
    // replacement characters, so such text cannot end the run with an exception.
    auto again = vorn::api::ParseJson(
        record->ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    if (!again) std::abort();
    auto decoded = T::FromJson(*again);
    if (!decoded || !(*decoded == *record)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::api;
  // The selector byte must exist before size - 1 is taken, since with size 0 the unsigned
  // subtraction would wrap to a huge length.
  if (size < 1) return 0;
  auto json = ParseJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!json) return 0;
  // The remainder maps any byte to a record: 10 % 9 is 1, so byte 10 picks Connect. Remainder 8
  // reaches default, so a new case needs a larger divisor too.
  switch (data[0] % 9) {
    case 0:
      RoundTrip<UserCli>(*json);
      break;
    case 1:
      RoundTrip<Connect>(*json);
      break;
    case 2:
      RoundTrip<ClientSettings>(*json);
      break;
    case 3:
      RoundTrip<SystemSettings>(*json);
      break;
    case 4:
      RoundTrip<SystemIPs>(*json);
      break;
    case 5:
      RoundTrip<ClientLoginTokenResponse>(*json);
      break;
    case 6:
      RoundTrip<ServerError>(*json);
      break;
    case 7:
      RoundTrip<ClientLoginError>(*json);
      break;
    default:
      RoundTrip<ValidationError>(*json);
      break;
  }
  return 0;
}
