#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorn::api {

// One per-item detail of a service error.
struct ServerErrorDetail {
  std::string Name;
  std::string Environment;  // empty: the item is not scoped to an environment
  std::string Message;

  bool operator==(const ServerErrorDetail&) const = default;

  // {"name", "environment" (only when set), "error"}.
  nlohmann::ordered_json ToJson() const;
  static util::Result<ServerErrorDetail> FromJson(const nlohmann::json& value);
};

// The error record of the service and of the bound methods.
struct ServerError {
  std::string ErrorCode;         // "BadRequest", "NotFound", ...
  std::string ErrorDescription;  // human-readable
  std::vector<ServerErrorDetail> Errors;
  std::string DocumentationURL;
  std::string RequestID;

  bool operator==(const ServerError&) const = default;

  // The description, one "  - name: message" line per detail, then the code,
  // documentation address and request id lines of those that are set.
  std::string Text() const;

  // Whether repeating the failed work cannot help.
  bool IsPermanent() const;

  // "code" and "error" always; "errors", "documentation_url", "request_id" when set.
  nlohmann::ordered_json ToJson() const;
  // Fills the record's keys into an existing object, in the record's key order.
  void WriteJson(nlohmann::ordered_json& out) const;

  // Accepts any JSON object: absent keys and nulls leave fields empty, unknown keys are
  // ignored, a value of the wrong type is an error.
  static util::Result<ServerError> FromJson(const nlohmann::json& value);
};

// True exactly for the codes "NotFound", "Forbidden", "BadRequest", "Unauthorized",
// "PaymentRequired" and "UpgradeRequired".
bool IsPermanentCode(std::string_view code);
inline bool IsPermanentError(const ServerError& err) {
  return err.IsPermanent();
}

}  // namespace vorn::api
