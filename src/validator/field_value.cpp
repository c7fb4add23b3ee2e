/*
 * Turns JSON values and list lengths into field values and tells whether a field counts as set.
 * Null JSON and empty lists become absent here, so rules treat them like missing fields.
 */
#include "validator/field_value.h"

namespace vorn::validator {

// Keeps the address of `v`, not a copy, so `v` must outlive the result.
FieldValue FieldValue::OfMap(const nlohmann::json& v) {
  if (v.is_null()) return FieldValue();
  return FieldValue(Kind::Map, Map(&v));
}

FieldValue FieldValue::OfMap(const nlohmann::ordered_json& v) {
  if (v.is_null()) return FieldValue();
  return FieldValue(Kind::Map, Map(&v));
}

FieldValue FieldValue::OfList(std::size_t length) {
  if (length == 0) return FieldValue();
  return FieldValue(Kind::List, ListSize{length});
}

bool FieldValue::HasValue() const {
  // Checked first so that an optional holding 0, false or "" still counts as set.
  if (present_) return true;
  switch (kind_) {
    case Kind::Absent:
      return false;
    case Kind::Bool:
      return AsBool();
    case Kind::Int:
      return AsInt() != 0;
    case Kind::Uint:
      return AsUint() != 0;
    case Kind::Float:
      return AsFloat() != 0;
    case Kind::String:
      return !AsString().empty();
    // Null maps and empty lists are already absent, but an empty object {} counts as a value.
    case Kind::Map:
    case Kind::List:
    case Kind::Record:
      return true;
  }
  return false;
}

std::string_view FieldValue::KindName() const {
  switch (kind_) {
    case Kind::Absent:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int64";
    case Kind::Uint:
      return "uint64";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::Map:
      return "map";
    case Kind::List:
      return "list";
    case Kind::Record:
      return "record";
  }
  return "unknown";
}

}  // namespace vorn::validator
