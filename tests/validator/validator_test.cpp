/*
 * Runs sample records through the validator and checks the exact error each one gives back. A
 * record reaches Validate through a ValidationView overload, which lists its fields in order with
 * a name, a json tag, a rule string and a value. The rule strings for Sample come from one mutable
 * global, so a test changes that global first and validates afterwards. The last two tests work on
 * rule registration instead, one on a local Validator and one on the process-wide instance.
 */
#include "validator/validator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/validation_error.h"
#include "util/log.h"
#include "validator/own_rules.h"
#include "validator/validate.h"

namespace vorn::validator {
namespace {

// A small record with nested parts, declared the way request records are.
struct Address {
  std::string host;
  std::int64_t port = 0;
};

struct Sample {
  std::string code;
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::string kind;
  std::optional<Address> address;
  std::string hidden;
};

RecordView ValidationView(const Address& a) {
  return {"Address",
          {{"Host", "host", "required,hostname", FieldValue::Of(a.host)},
           {"Port", "port,omitempty", "gte=1,lte=65535", FieldValue::Of(a.port)}}};
}

// Rules can be swapped per test through this table.
struct SampleRules {
  std::string code = "omitempty,len=3";
  std::string note = "omitempty,min=2";
  std::string count = "gte=0";
  std::string kind = "omitempty,oneof=a b 'c d'";
  std::string address = "";
};
// Shared by every test in the process and read each time a Sample view is built, so a change takes
// effect at the next Validate call.
SampleRules g_rules;

RecordView ValidationView(const Sample& s) {
  RecordView view{"Sample",
                  {{"Code", "code", g_rules.code, FieldValue::Of(s.code)},
                   {"Note", "", g_rules.note, FieldValue::Of(s.note)},
                   {"Count", "-", g_rules.count, FieldValue::Of(s.count)},
                   {"Kind", "kind,omitempty", g_rules.kind, FieldValue::Of(s.kind)},
                   {"Address", "address", g_rules.address, FieldValue()},
                   {"Hidden", "hidden", "-", FieldValue::Of(s.hidden)}}};
  // Index 4 is the Address entry in the list above, so the two must move together if fields are
  // added or reordered. An absent address keeps the empty FieldValue.
  if (s.address) view.fields[4].value = FieldValue::OfRecord(ValidationView(*s.address));
  return view;
}

class ValidateTest : public ::testing::Test {
 protected:
  // Restoring the defaults on both sides keeps one test's rules from leaking into another.
  void SetUp() override { g_rules = SampleRules{}; }
  void TearDown() override { g_rules = SampleRules{}; }

  // Gives null both for success and for an error of another type, so a non-null result proves the
  // failure is a ValidationError. Callers keep the Status in a local while they use the pointer.
  static const api::ValidationError* Failure(const util::Status& s) {
    if (s) return nullptr;
    return util::As<api::ValidationError>(s.error());
  }
};

TEST_F(ValidateTest, ValidRecordPasses) {
  // Values sit on the edges of their rules: "abc" has exactly 3 characters, "hi" just meets min=2,
  // and "c d" matches the quoted choice that contains a space.
  Sample s{.code = "abc",
           .note = "hi",
           .count = 2,
           .kind = "c d",
           .address = Address{.host = "db.test", .port = 5432},
           .hidden = "anything"};
  EXPECT_TRUE(Validate(s));
  EXPECT_TRUE(Validate(Sample{}));  // every rule there is skipped or passes on zero values
}

TEST_F(ValidateTest, FirstFailureInFieldOrderWithTableOrFallbackText) {
  struct Case {
    const char* label;
    Sample sample;
    const char* param;
    const char* rule;
    const char* text;
  };
  // Members left out keep their defaults, which pass for Sample's own fields. In the nested host
  // cases the port stays 0, outside gte=1, yet the host is expected because it is listed first.
  const Case cases[] = {
      {"fallback with parameter",
       {.code = "ab"},
       "code",
       "len",
       "Invalid 'code': failed on match to len=3 rule"},
      {"first of two failures",
       {.code = "ab", .count = -1},
       "code",
       "len",
       "Invalid 'code': failed on match to len=3 rule"},
      {"name from the own name in lower case when the json tag is empty",
       {.note = "x"},
       "note",
       "below_minimum",
       "Invalid 'note': value below minimum 2"},
      {"own name when the json tag is -",
       {.count = -5},
       "count",
       "must_be_greater_or_equal",
       "Invalid 'count': must be greater than or equal to 0"},
      {"oneof lists its parameter",
       {.kind = "z"},
       "kind",
       "invalid_enum_value",
       "Invalid 'kind': must be one of [a b 'c d']"},
      {"nested path",
       {.address = Address{.host = "-bad"}},
       "address.host",
       "invalid_hostname",
       "Invalid 'address.host': not a valid hostname"},
      {"nested required",
       {.address = Address{}},
       "address.host",
       "missing_required_field",
       "Missing required field 'address.host'"},
      {"nested lte",
       {.address = Address{.host = "h", .port = 70000}},
       "address.port",
       "must_be_less_or_equal",
       "Invalid 'address.port': must be less than or equal to 65535"},
  };
  for (const Case& c : cases) {
    util::Status s = Validate(c.sample);
    const api::ValidationError* v = Failure(s);
    // Stops the test here on null, since the following lines dereference the pointer.
    ASSERT_NE(v, nullptr) << c.label;
    EXPECT_EQ(v->ErrorCode, "BadRequest") << c.label;
    EXPECT_EQ(v->Param, c.param) << c.label;
    EXPECT_EQ(v->Rule, c.rule) << c.label;
    EXPECT_EQ(v->ErrorDescription, c.text) << c.label;
    EXPECT_TRUE(api::IsPermanentError(s.error())) << c.label;
  }
}

TEST_F(ValidateTest, OptionalCountsAsSetWhenPresent) {
  // Only the note can fail here: the empty code and kind are skipped by omitempty, and a count of
  // 0 meets gte=0.
  g_rules.note = "required";
  EXPECT_FALSE(Validate(Sample{}));
  EXPECT_TRUE(Validate(Sample{.note = ""}));  // present, though empty

  g_rules.note = "omitempty,min=2";
  EXPECT_TRUE(Validate(Sample{.note = std::nullopt}));
  EXPECT_FALSE(Validate(Sample{.note = ""}));  // present, so min runs
}

TEST_F(ValidateTest, AbsentNestedRecordIsSkippedUnlessRequired) {
  EXPECT_TRUE(Validate(Sample{}));
  // The path is "address" and not "address.host": with no record present, the rules on its inner
  // fields are never reached.
  g_rules.address = "required";
  util::Status s = Validate(Sample{});
  const api::ValidationError* v = Failure(s);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Param, "address");
  EXPECT_EQ(v->ErrorDescription, "Missing required field 'address'");
}

TEST_F(ValidateTest, DeclarationFaultsBecomeBadRequestWithTheirText) {
  struct Case {
    const char* label;
    std::string SampleRules::*field;
    const char* rules;
    const char* text;
  };
  const Case cases[] = {
      {"unknown tag", &SampleRules::code, "frobnicate",
       "Undefined validation function 'frobnicate' on field 'Code'"},
      {"bad parameter", &SampleRules::count, "gte=x",
       "cannot apply rule 'gte' to field 'Count' of Sample: bad parameter 'x'"},
      {"empty rule", &SampleRules::code, "required,,len=1",
       "invalid rules on field 'Code' of Sample: empty rule in 'required,,len=1'"},
  };
  for (const Case& c : cases) {
    // SetUp runs once per test, not once per case, so the previous case's broken rule has to be
    // cleared here.
    g_rules = SampleRules{};
    g_rules.*(c.field) = c.rules;
    // The code "abc" satisfies the default len=3, which lets validation get past Code to the bad
    // parameter on Count.
    util::Status s = Validate(Sample{.code = "abc"});
    const api::ValidationError* v = Failure(s);
    ASSERT_NE(v, nullptr) << c.label;
    EXPECT_EQ(v->ErrorCode, "BadRequest") << c.label;
    EXPECT_EQ(v->ErrorDescription, c.text) << c.label;
    // Param and Rule stay empty because the fault lies in the declaration, not in a submitted
    // value.
    EXPECT_EQ(v->Param, "") << c.label;
    EXPECT_EQ(v->Rule, "") << c.label;
  }
}

TEST_F(ValidateTest, NilForms) {
  // A typed null pointer still carries its record type, so the message can name Sample; a bare
  // nullptr cannot.
  const Sample* none = nullptr;
  util::Status typedStatus = Validate(none);
  const api::ValidationError* typed = Failure(typedStatus);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->ErrorDescription, "validator: (nil Sample)");
  EXPECT_EQ(typed->ErrorCode, "BadRequest");
  EXPECT_EQ(typed->Param, "");

  util::Status untypedStatus = Validate(nullptr);
  const api::ValidationError* untyped = Failure(untypedStatus);
  ASSERT_NE(untyped, nullptr);
  EXPECT_EQ(untyped->ErrorDescription, "validator: (nil)");

  Sample ok{.code = "abc"};
  EXPECT_TRUE(Validate(&ok));
}

TEST(ValidatorRegistration, RefusesReservedAndMalformedTagsAndLogsOwnRuleFailures) {
  Validator v;
  auto pass = [](const FieldValue&, std::string_view) -> util::Result<bool> { return true; };
  EXPECT_TRUE(v.RegisterRule("my_rule", pass));
  EXPECT_TRUE(v.HasRule("my_rule"));
  // Covers the empty tag, the reserved words, and characters with a meaning in rule strings, such
  // as the comma between rules and the equals sign before a parameter.
  for (const char* tag : {"", "required", "omitempty", "-", "a,b", "a=b", "a|b", "a b"}) {
    EXPECT_FALSE(v.RegisterRule(tag, pass)) << tag;
  }
  // The tag itself is acceptable, so the refusal comes from the null function.
  EXPECT_FALSE(v.RegisterRule("empty_function", nullptr));

  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  RegisterLogged(v, "required", pass);
  // The sink holds a reference to the local vector, so it is removed before the assertion below,
  // which can return early.
  log::ResetSink();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to register required validator: Tag 'required' either "
                          "contains restricted characters"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("error"), std::string::npos) << lines[0];
}

TEST(ValidatorRegistration, ProcessWideInstanceHasTheOwnRules) {
  // "required" is found here even though RegisterRule refuses it as a reserved tag.
  for (const char* tag : {"fqdn_with_punycode", "json_primitives_map", "http_url_noport", "cron",
                          "hostname_or_ip", "slug", "required", "email", "hostname_port"}) {
    EXPECT_TRUE(Default().HasRule(tag)) << tag;
  }
}

}  // namespace
}  // namespace vorn::validator
