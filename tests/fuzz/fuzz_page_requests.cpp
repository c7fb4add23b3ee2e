// The records the page sends to bound methods: JSON of any shape decoded into each
// request record, then validated, as a bound method does before anything else.
// Input: [record selector][JSON text].

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "helperapi/request_rules.h"
#include "validator/validate.h"

namespace {

using namespace vorn::helperapi;

template <class R>
void DecodeAndValidate(const nlohmann::json& request) {
  auto record = DecodeRequest<R>(request);
  if (!record) return;
  (void)vorn::validator::Validate(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto request = nlohmann::json::parse(data + 1, data + size, nullptr, false);
  if (request.is_discarded()) return 0;
  switch (data[0] % 5) {
    case 0:
      DecodeAndValidate<TunnelCreateOptions>(request);
      break;
    case 1:
      DecodeAndValidate<TunnelUpdateOptions>(request);
      break;
    case 2:
      DecodeAndValidate<TunnelIDOptions>(request);
      break;
    case 3:
      DecodeAndValidate<ConfigUpdateRequest>(request);
      break;
    default:
      DecodeAndValidate<LocalAddrCheckOptions>(request);
      break;
  }
  return 0;
}
