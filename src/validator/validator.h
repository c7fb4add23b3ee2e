#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/error.h"
#include "validator/field_value.h"

namespace vorn::validator {

// A rule: true when the value passes. An error means the rule cannot be applied at all
// (a malformed parameter, a field type the rule does not know) and is a fault in the
// record's declaration rather than in the request.
using RuleFunc = std::function<util::Result<bool>(const FieldValue& value, std::string_view param)>;

// A struct-tag style validator: records declare their fields with JSON names and rule
// strings, and `Validate` runs every rule in field order.
class Validator {
 public:
  // A validator that knows the built-in rules.
  Validator();

  // Adds or replaces a rule. Fails for an empty tag, a tag with "," "=" "|" or blanks,
  // the names with a meaning of their own ("required", "omitempty", "-") and an empty
  // function.
  util::Status RegisterRule(std::string_view tag, RuleFunc rule);
  bool HasRule(std::string_view tag) const;

  // None when every rule passes; otherwise a ValidationError (code "BadRequest") for the
  // first failing rule in field order, nested records included.
  util::Status Validate(const RecordView& record) const;

  // The error for a record that is not there: "validator: (nil)" or, when the type is
  // known, "validator: (nil <type>)".
  static util::Error NilRecordError(std::string_view typeName = {});

 private:
  std::map<std::string, RuleFunc, std::less<>> rules_;
};

// The name a field goes by in errors: its JSON tag up to the first ","; the field's own
// name in lower case when the tag is missing, empty or "-".
std::string FieldJsonName(const FieldView& field);

}  // namespace vorn::validator
