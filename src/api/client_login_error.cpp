#include "api/client_login_error.h"

#include <fmt/format.h>

#include "api/json_fields.h"

namespace vorn::api {

std::string ClientLoginError::Text() const {
  if (ErrorDescription.empty()) return Code;
  return fmt::format("{}: {}", Code, ErrorDescription);
}

nlohmann::ordered_json ClientLoginError::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = Code;
  if (!ErrorDescription.empty()) j["error_description"] = ErrorDescription;
  return j;
}

util::Result<ClientLoginError> ClientLoginError::FromJson(const nlohmann::json& value) {
  if (!value.is_object()) {
    return util::Fail(
        fmt::format("cannot decode {} into a sign-in error record", JsonTypeName(value)));
  }
  ClientLoginError e;
  if (auto s = ReadString(value, "error", e.Code); !s) return util::Fail(s.error());
  if (auto s = ReadString(value, "error_description", e.ErrorDescription); !s) {
    return util::Fail(s.error());
  }
  return e;
}

}  // namespace vorn::api
