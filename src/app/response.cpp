/*
 * Builds the JSON answers of bound methods; failures pass through api::ServerError, so its ToJson
 * alone decides the shape of `error`.
 */
#include "app/response.h"

#include "api/server_error.h"

namespace vorn::app {

Envelope Success() {
  return nlohmann::ordered_json{{"success", true}};
}

Envelope Success(nlohmann::ordered_json data) {
  return nlohmann::ordered_json{{"success", true}, {"data", std::move(data)}};
}

Envelope Error(std::string_view code, const util::Error& err) {
  api::ServerError record;
  record.ErrorCode = std::string(code);
  record.ErrorDescription = err.Text();
  return nlohmann::ordered_json{{"success", false}, {"error", record.ToJson()}};
}

nlohmann::json ToPlainJson(const nlohmann::ordered_json& value) {
  // Plain json keeps objects in a sorted map, which drops the written order.
  return nlohmann::json(value);
}

}  // namespace vorn::app
