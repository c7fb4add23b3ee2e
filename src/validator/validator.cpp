/*
 * Checks a record's declared fields and turns the outcome into at most one error. Validate gives
 * the view to a Walker, which parses each field's rule string, looks its tags up in the rule map
 * and descends into nested records. Two outcomes stay apart on the way: a declaration fault is
 * returned as a Status and ends the walk, while a broken rule is stored in the walker and the walk
 * goes on. Both become a BadRequest ValidationError, and a fault wins over a stored failure.
 */
#include "validator/validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "api/validation_error.h"
#include "validator/builtin_rules.h"
#include "validator/rule_spec.h"
#include "validator/rule_table.h"

namespace vorn::validator {
namespace {

constexpr std::string_view kBadRequest = "BadRequest";

struct FieldFailure {
  std::string path;  // field path below the record, JSON names joined with "."
  std::string name;  // the failing field's own JSON name
  std::string tag;
  std::string param;
};

// Keeps a reference to the validator's rule map, so it must not outlive the validator. Validate
// makes a new one per call, which keeps concurrent calls from sharing the stored failure.
class Walker {
 public:
  explicit Walker(const std::map<std::string, RuleFunc, std::less<>>& rules) : rules_(rules) {}

  // Returns a declaration fault; records the first rule failure in `first`.
  util::Status Walk(const RecordView& record, const std::string& prefix) {
    // Fields after a failed one are still walked, so a faulty declaration further on is reported
    // even when an earlier field broke a rule.
    for (const FieldView& field : record.fields) {
      if (auto s = WalkField(record, field, prefix); !s) return s;
    }
    return util::Ok();
  }

  std::optional<FieldFailure> first;

 private:
  util::Status WalkField(const RecordView& record, const FieldView& field,
                         const std::string& prefix) {
    auto specs = ParseRules(field.rules);
    if (!specs) {
      return util::Fail(fmt::format("invalid rules on field '{}' of {}: {}", field.name,
                                    record.typeName, specs.error().Text()));
    }
    // Counts only as the first tag, and skips the whole field, nested record included.
    if (!specs->empty() && specs->front().tag == "-") return util::Ok();

    std::string name = FieldJsonName(field);
    // With prefix "db" a field "port" gets the path "db.port"; at the top level it is just "port".
    std::string path = prefix.empty() ? name : prefix + "." + name;

    std::size_t i = 0;
    // In front, this tag ends the field when it has no value, before its rules and before any
    // descent. Further back in the list it is passed over.
    if (!specs->empty() && specs->front().tag == "omitempty") {
      if (!field.value.HasValue()) return util::Ok();
      i = 1;
    }
    for (; i < specs->size(); ++i) {
      const RuleSpec& spec = (*specs)[i];
      if (spec.tag == "omitempty") continue;
      auto rule = rules_.find(spec.tag);
      if (rule == rules_.end()) {
        return util::Fail(
            fmt::format("Undefined validation function '{}' on field '{}'", spec.tag, field.name));
      }
      auto passed = rule->second(field.value, spec.param);
      if (!passed) {
        return util::Fail(fmt::format("cannot apply rule '{}' to field '{}' of {}: {}", spec.tag,
                                      field.name, record.typeName, passed.error().Text()));
      }
      if (!*passed) {
        // Later failures are dropped, so the depth-first field order decides which one is
        // reported.
        if (!first) first = FieldFailure{path, name, spec.tag, spec.param};
        return util::Ok();  // the field's remaining rules and nested fields are not run
      }
    }
    if (field.value.kind() == FieldValue::Kind::Record) {
      return Walk(field.value.AsRecord(), path);
    }
    return util::Ok();
  }

  const std::map<std::string, RuleFunc, std::less<>>& rules_;
};

api::ValidationError BadRequest(std::string description) {
  api::ValidationError v;
  v.ErrorCode = std::string(kBadRequest);
  v.ErrorDescription = std::move(description);
  return v;
}

api::ValidationError FromFailure(const FieldFailure& f) {
  const std::string& name = f.path.empty() ? f.name : f.path;
  api::ValidationError v;
  v.ErrorCode = std::string(kBadRequest);
  v.Param = name;
  // A tag without a message entry falls back to a generic text: tag "x" with parameter "3" on
  // field "a" reads "Invalid 'a': failed on match to x=3 rule".
  if (auto entry = LookupRuleMessage(f.tag)) {
    v.Rule = std::string(entry->code);
    v.ErrorDescription =
        FillFormat(entry->format, name,
                   f.param.empty() ? std::nullopt : std::optional<std::string_view>(f.param));
  } else {
    v.Rule = f.tag;
    std::string rule = f.tag;
    if (!f.param.empty()) rule += "=" + f.param;
    v.ErrorDescription = fmt::format("Invalid '{}': failed on match to {} rule", name, rule);
  }
  return v;
}

bool IsReservedTag(std::string_view tag) {
  return tag == "required" || tag == "omitempty" || tag == "-";
}

}  // namespace

Validator::Validator() {
  // Writes to the map directly, so the tag checks in RegisterRule do not apply to the built-in
  // rules.
  for (auto& [tag, rule] : BuiltinRules())
    rules_.insert_or_assign(std::string(tag), std::move(rule));
}

util::Status Validator::RegisterRule(std::string_view tag, RuleFunc rule) {
  if (tag.empty()) return util::Fail("function Key cannot be empty");
  if (!rule) return util::Fail("function cannot be empty");
  // Taking the byte as unsigned char keeps std::isspace defined for values above 127.
  bool badChar = std::any_of(tag.begin(), tag.end(), [](unsigned char c) {
    return c == ',' || c == '=' || c == '|' || std::isspace(c) || c < 0x20;
  });
  if (badChar || IsReservedTag(tag)) {
    return util::Fail(fmt::format(
        "Tag '{}' either contains restricted characters or is the same as a restricted tag "
        "needed for normal operation",
        tag));
  }
  rules_.insert_or_assign(std::string(tag), std::move(rule));
  return util::Ok();
}

bool Validator::HasRule(std::string_view tag) const {
  return rules_.contains(tag);
}

util::Status Validator::Validate(const RecordView& record) const {
  Walker walker(rules_);
  if (auto s = walker.Walk(record, ""); !s) {
    return util::Fail(util::Error::Of(BadRequest(s.error().Text())));
  }
  if (!walker.first) return util::Ok();
  return util::Fail(util::Error::Of(FromFailure(*walker.first)));
}

util::Error Validator::NilRecordError(std::string_view typeName) {
  std::string text = typeName.empty() ? std::string("validator: (nil)")
                                      : fmt::format("validator: (nil {})", typeName);
  return util::Error::Of(BadRequest(std::move(text)));
}

std::string FieldJsonName(const FieldView& field) {
  // Without a comma, find gives npos and the whole tag is taken. "name,omitempty" yields "name",
  // while ",omitempty" yields an empty tag and so the lower-cased field name.
  std::string_view tag = field.json.substr(0, field.json.find(','));
  if (!tag.empty() && tag != "-") return std::string(tag);
  std::string lower(field.name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace vorn::validator
