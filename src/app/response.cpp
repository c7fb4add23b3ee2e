#include "app/response.h"

#include "api/server_error.h"

namespace vorn::app {

nlohmann::json Success() {
  return nlohmann::json{{"success", true}};
}

nlohmann::json Success(nlohmann::json data) {
  return nlohmann::json{{"success", true}, {"data", std::move(data)}};
}

nlohmann::json Error(std::string_view code, const util::Error& err) {
  api::ServerError record;
  record.ErrorCode = std::string(code);
  record.ErrorDescription = err.Text();
  return nlohmann::json{{"success", false}, {"error", ToPlainJson(record.ToJson())}};
}

nlohmann::json ToPlainJson(const nlohmann::ordered_json& value) {
  return nlohmann::json(value);
}

}  // namespace vorn::app
