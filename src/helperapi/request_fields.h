#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "validator/field_value.h"

namespace vorn::helperapi {

// The page's request records are declared once, field by field: the field's own name,
// its JSON key, its validation rules and where it lives in the record. Decoding from
// the page's JSON and validation both read that one declaration.
template <class R>
struct FieldDecl {
  using Member = std::variant<std::string R::*, std::optional<std::string> R::*, std::int64_t R::*>;

  std::string_view name;
  std::string_view json;
  std::string_view rules;
  Member member;
};

// Longest text the page may send in one field.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;

template <class R>
validator::RecordView MakeRecordView(std::string_view typeName,
                                     std::span<const FieldDecl<R>> fields, const R& record) {
  validator::RecordView view{typeName, {}};
  view.fields.reserve(fields.size());
  for (const FieldDecl<R>& f : fields) {
    validator::FieldValue value = std::visit(
        [&](auto member) { return validator::FieldValue::Of(record.*member); }, f.member);
    view.fields.push_back({f.name, f.json, f.rules, std::move(value)});
  }
  return view;
}

// A ValidationError (code "BadRequest") for a request the page sent in the wrong shape.
util::Error DecodeError(std::string param, std::string rule, std::string description);

// Reads `value` into one field; a null leaves the field as it is.
util::Status DecodeField(std::string_view key, const nlohmann::json& value, std::string& out);
util::Status DecodeField(std::string_view key, const nlohmann::json& value,
                         std::optional<std::string>& out);
util::Status DecodeField(std::string_view key, const nlohmann::json& value, std::int64_t& out);

// The page's request must be a JSON object (or null, which leaves every field empty) with
// no keys other than the declared ones.
util::Status CheckRequestShape(const nlohmann::json& request,
                               std::span<const std::string_view> keys);

template <class R>
util::Status DecodeRecord(std::span<const FieldDecl<R>> fields, const nlohmann::json& request,
                          R& out) {
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const FieldDecl<R>& f : fields) keys.push_back(f.json);
  if (auto s = CheckRequestShape(request, keys); !s) return s;
  if (request.is_null()) return util::Ok();
  for (const FieldDecl<R>& f : fields) {
    auto it = request.find(f.json);
    if (it == request.end()) continue;
    util::Status s =
        std::visit([&](auto member) { return DecodeField(f.json, *it, out.*member); }, f.member);
    if (!s) return s;
  }
  return util::Ok();
}

}  // namespace vorn::helperapi
