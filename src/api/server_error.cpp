/*
 * Turns service error records into JSON and readable text, and reads them back. `ToJson` starts an
 * empty object and leaves the keys to `WriteJson`, which can also add them to an object that
 * already has others. Reading goes the opposite way, handing each entry of "errors" to the
 * detail's own `FromJson`. The first failure ends the read and is returned in place of a partly
 * filled record.
 */
#include "api/server_error.h"

#include <fmt/format.h>

#include <array>

#include "api/json_fields.h"

namespace vorn::api {

nlohmann::ordered_json ServerErrorDetail::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = Name;
  // Left out when empty; reading it back then leaves the field empty, so the detail still compares
  // equal.
  if (!Environment.empty()) j["environment"] = Environment;
  j["error"] = Message;
  return j;
}

util::Result<ServerErrorDetail> ServerErrorDetail::FromJson(const nlohmann::json& value) {
  if (!value.is_object()) {
    return util::Fail(fmt::format("cannot decode {} into an error detail", JsonTypeName(value)));
  }
  ServerErrorDetail d;
  if (auto s = ReadString(value, "name", d.Name); !s) return util::Fail(s.error());
  if (auto s = ReadString(value, "environment", d.Environment); !s) return util::Fail(s.error());
  if (auto s = ReadString(value, "error", d.Message); !s) return util::Fail(s.error());
  return d;
}

// Every optional part brings its own leading newline, so the text never ends in one. A detail with
// Name "a", Message "bad" and Environment "e" adds "  - a: bad (environment e)".
std::string ServerError::Text() const {
  std::string text = ErrorDescription;
  for (const ServerErrorDetail& d : Errors) {
    text += fmt::format("\n  - {}: {}", d.Name, d.Message);
    if (!d.Environment.empty()) text += fmt::format(" (environment {})", d.Environment);
  }
  if (!ErrorCode.empty()) text += fmt::format("\n  Code: {}", ErrorCode);
  if (!DocumentationURL.empty()) text += fmt::format("\n  Details: {}", DocumentationURL);
  if (!RequestID.empty()) text += fmt::format("\n  Request ID: {}", RequestID);
  return text;
}

// The comparison is exact and case-sensitive. An empty or unknown code is not permanent, so
// callers treat it as worth repeating.
bool IsPermanentCode(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kPermanent = {
      "NotFound", "Forbidden", "BadRequest", "Unauthorized", "PaymentRequired", "UpgradeRequired"};
  for (std::string_view c : kPermanent) {
    if (c == code) return true;
  }
  return false;
}

bool ServerError::IsPermanent() const {
  return IsPermanentCode(ErrorCode);
}

// `j` must be an object or null, since a string key on another JSON type throws. Keys already
// present are overwritten in place; optional ones that are unset here are not removed from `j`.
void ServerError::WriteJson(nlohmann::ordered_json& j) const {
  j["code"] = ErrorCode;
  j["error"] = ErrorDescription;
  if (!Errors.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ServerErrorDetail& d : Errors) list.push_back(d.ToJson());
    j["errors"] = std::move(list);
  }
  if (!DocumentationURL.empty()) j["documentation_url"] = DocumentationURL;
  if (!RequestID.empty()) j["request_id"] = RequestID;
}

nlohmann::ordered_json ServerError::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  WriteJson(j);
  return j;
}

util::Result<ServerError> ServerError::FromJson(const nlohmann::json& value) {
  if (!value.is_object()) {
    return util::Fail(fmt::format("cannot decode {} into an error record", JsonTypeName(value)));
  }
  ServerError e;
  if (auto s = ReadString(value, "code", e.ErrorCode); !s) return util::Fail(s.error());
  if (auto s = ReadString(value, "error", e.ErrorDescription); !s) return util::Fail(s.error());
  // A missing or null list means no details; any other type than an array is an error.
  if (auto it = value.find("errors"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) {
      return util::Fail(
          fmt::format("cannot decode {} into field 'errors' of type list", JsonTypeName(*it)));
    }
    // One bad entry fails the whole record, so details are not dropped silently.
    for (const nlohmann::json& item : *it) {
      auto detail = ServerErrorDetail::FromJson(item);
      if (!detail) return util::Fail(detail.error());
      e.Errors.push_back(std::move(*detail));
    }
  }
  if (auto s = ReadString(value, "documentation_url", e.DocumentationURL); !s) {
    return util::Fail(s.error());
  }
  if (auto s = ReadString(value, "request_id", e.RequestID); !s) return util::Fail(s.error());
  return e;
}

}  // namespace vorn::api
