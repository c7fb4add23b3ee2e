#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/server_error.h"
#include "util/error.h"

namespace vorn::api {

// A request that failed a validation rule: a ServerError with code "BadRequest" plus the
// offending field's JSON name and the rule's machine code.
struct ValidationError : ServerError {
  std::string Param;
  std::string Rule;

  bool operator==(const ValidationError&) const = default;

  // The ServerError text; Param and Rule stay out of it.
  std::string Text() const { return ServerError::Text(); }

  // One flat object: the ServerError keys, then "param" and "rule".
  nlohmann::ordered_json ToJson() const;
  static util::Result<ValidationError> FromJson(const nlohmann::json& value);
};

// The ServerError inside `err` (or inside a ValidationError in it), looking through
// wrapping; null when there is none.
const ServerError* AsServerError(const util::Error& err);

// True when `err` or an error it wraps is a ServerError or ValidationError with a
// permanent code.
bool IsPermanentError(const util::Error& err);

}  // namespace vorn::api
