/*
 * Converts validation failures to and from flat JSON, and searches error chains for the service's
 * error. IsPermanentError relies on AsServerError, so both see the same, outermost match.
 */
#include "api/validation_error.h"

#include "api/json_fields.h"

namespace vorn::api {

nlohmann::ordered_json ValidationError::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  WriteJson(j);
  j["param"] = Param;
  j["rule"] = Rule;
  return j;
}

util::Result<ValidationError> ValidationError::FromJson(const nlohmann::json& value) {
  auto base = ServerError::FromJson(value);
  if (!base) return util::Fail(base.error());
  ValidationError v;
  // Assigns only the base part of v; Param and Rule are read from the same flat object next.
  static_cast<ServerError&>(v) = std::move(*base);
  if (auto s = ReadString(value, "param", v.Param); !s) return util::Fail(s.error());
  if (auto s = ReadString(value, "rule", v.Rule); !s) return util::Fail(s.error());
  return v;
}

const ServerError* AsServerError(const util::Error& err) {
  for (const util::Error* e = &err; e != nullptr; e = e->Cause()) {
    // Both payload types are tried on each link before moving to its cause.
    if (const auto* s = e->Payload<ServerError>()) return s;
    if (const auto* v = e->Payload<ValidationError>()) return v;
  }
  return nullptr;
}

bool IsPermanentError(const util::Error& err) {
  const ServerError* s = AsServerError(err);
  return s != nullptr && s->IsPermanent();
}

}  // namespace vorn::api
