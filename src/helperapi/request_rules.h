#pragma once

#include <nlohmann/json.hpp>

#include "helperapi/tunnel_options.h"
#include "util/error.h"
#include "validator/field_value.h"

namespace vorn::helperapi {

// The request records' fields as the validator sees them (found by
// `validator::Validate` through argument-dependent lookup).
validator::RecordView ValidationView(const TunnelCreateOptions& r);
validator::RecordView ValidationView(const TunnelUpdateOptions& r);
validator::RecordView ValidationView(const TunnelIDOptions& r);
validator::RecordView ValidationView(const ConfigUpdateRequest& r);
validator::RecordView ValidationView(const LocalAddrCheckOptions& r);

// Reads a request the page sent. Null gives the empty record (which validation then
// rejects where a field is required); anything but an object, a field of the wrong
// type, a text over 64 KiB or a key the record does not have gives a ValidationError
// with code "BadRequest" and the rule "invalid_type", "too_long" or "unknown_field".
// Never throws.
util::Status DecodeJson(const nlohmann::json& request, TunnelCreateOptions& out);
util::Status DecodeJson(const nlohmann::json& request, TunnelUpdateOptions& out);
util::Status DecodeJson(const nlohmann::json& request, TunnelIDOptions& out);
util::Status DecodeJson(const nlohmann::json& request, ConfigUpdateRequest& out);
util::Status DecodeJson(const nlohmann::json& request, LocalAddrCheckOptions& out);

// `DecodeJson` into a fresh record.
template <class R>
util::Result<R> DecodeRequest(const nlohmann::json& request) {
  R record{};
  if (auto s = DecodeJson(request, record); !s) return util::Fail(s.error());
  return record;
}

}  // namespace vorn::helperapi
