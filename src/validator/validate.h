#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "util/error.h"
#include "validator/field_value.h"
#include "validator/validator.h"

namespace vorn::validator {

// The process-wide validator: the built-in rules plus the system's own, made on first
// use and read-only afterwards, so any thread may use it.
const Validator& Default();

// A record declares its fields for validation with a function found by argument-dependent
// lookup in the record's namespace:
//   validator::RecordView ValidationView(const MyRecord& r);
template <class T>
concept Validatable = requires(const T& r) {
  { ValidationView(r) } -> std::same_as<RecordView>;
};

// None, or a ValidationError for the first failing rule.
template <Validatable T>
util::Status Validate(const T& record) {
  return Default().Validate(ValidationView(record));
}

// A missing record fails with "validator: (nil <type>)".
template <Validatable T>
util::Status Validate(const T* record) {
  if (record == nullptr) {
    static_assert(std::is_default_constructible_v<T>);
    return util::Fail(Validator::NilRecordError(ValidationView(T{}).typeName));
  }
  return Validate(*record);
}

// Nothing to validate at all: "validator: (nil)".
inline util::Status Validate(std::nullptr_t) {
  return util::Fail(Validator::NilRecordError());
}

}  // namespace vorn::validator
