#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/validation_error.h"
#include "validator/validate.h"

namespace vorn::validator {
namespace {

// Runs `rules` on one field holding `value` through the process-wide validator.
// Returns the failed rule's code, "" when it passes; a declaration fault fails the test.
std::string Check(std::string_view rules, FieldValue value) {
  RecordView view{"Probe", {{"Field", "field", rules, std::move(value)}}};
  util::Status s = Default().Validate(view);
  if (s) return "";
  const auto* v = util::As<api::ValidationError>(s.error());
  EXPECT_NE(v, nullptr);
  if (v == nullptr) return "?";
  EXPECT_FALSE(v->Rule.empty()) << "declaration fault: " << v->ErrorDescription;
  return v->Rule;
}

struct TextCase {
  const char* text;
  bool valid;
};

void ExpectText(std::string_view rule, std::initializer_list<TextCase> cases) {
  for (const TextCase& c : cases) {
    EXPECT_EQ(Check(rule, FieldValue::Of(std::string_view(c.text))).empty(), c.valid)
        << rule << " on \"" << c.text << "\"";
  }
}

TEST(OwnRules, FqdnWithPunycode) {
  ExpectText("fqdn_with_punycode", {
                                       {"app.test", true},
                                       {"app.test.", true},
                                       {"app.xn--p1ai", true},
                                       {"a.b.c.example", true},
                                       {"my-app.test", true},
                                       {"localhost", false},
                                       {"-app.test", false},
                                       {"app.1test", false},
                                       {"app..test", false},
                                       {"", false},
                                       {"app.test..", false},
                                       {"app .test", false},
                                   });
  std::string label63(63, 'a');
  std::string label64(64, 'a');
  EXPECT_EQ(Check("fqdn_with_punycode", FieldValue::Of(label63 + ".test")), "");
  EXPECT_EQ(Check("fqdn_with_punycode", FieldValue::Of(label64 + ".test")), "invalid_fqdn");
  EXPECT_EQ(Check("fqdn_with_punycode", FieldValue::Of(std::int64_t{5})), "invalid_fqdn");
}

TEST(OwnRules, Slug) {
  ExpectText("slug", {
                         {"my-team-1", true},
                         {"a", true},
                         {"1", true},
                         {"-team", false},
                         {"team-", false},
                         {"Team", false},
                         {"", false},
                         {"my_team", false},
                     });
}

TEST(OwnRules, HttpUrlNoPort) {
  ExpectText("http_url_noport", {
                                    {"https://app.test", true},
                                    {"http://app.test/path?q=1", true},
                                    {"https://app.test:/x", true},
                                    {"HTTPS://app.test", true},
                                    {"https://[::1]/x", true},
                                    {"https://app.test:8443", false},
                                    {"https://[::1]:8443", false},
                                    {"ftp://app.test", false},
                                    {"app.test", false},
                                    {"/relative/path", false},
                                    {"https://", false},
                                    {"", false},
                                    {"https://app test", false},
                                    {"http://app.test/\x01", false},
                                });
}

TEST(OwnRules, Cron) {
  ExpectText("cron", {{"*/5 * * * *", true}, {"@daily", true}, {"", false}, {"* * *", false}});
}

TEST(OwnRules, HostnameOrIP) {
  ExpectText("hostname_or_ip", {
                                   {"db.test", true},
                                   {"localhost", true},
                                   {"10.0.0.1", true},
                                   {"::1", true},
                                   {"2001:db8::1", true},
                                   {"1db.test", false},
                                   {"db_test", false},
                                   {"256.1.1.1", false},
                                   {"", false},
                               });
}

TEST(OwnRules, JsonPrimitivesMap) {
  struct Case {
    const char* label;
    nlohmann::json value;
    bool valid;
  };
  const Case cases[] = {
      {"null", nullptr, true},
      {"empty", nlohmann::json::object(), true},
      {"primitives",
       nlohmann::json{{"a", nullptr},
                      {"b", true},
                      {"c", 1},
                      {"d", -2.5},
                      {"e", "x"},
                      {"f", 18446744073709551615ull}},
       true},
      {"nested object", nlohmann::json{{"a", {{"b", 1}}}}, false},
      {"array value", nlohmann::json{{"a", {1, 2}}}, false},
      {"not a map", nlohmann::json::array({1}), false},
      {"text", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check("json_primitives_map", FieldValue::OfMap(c.value)).empty(), c.valid) << c.label;
  }
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", "b"}};
  EXPECT_EQ(Check("json_primitives_map", FieldValue::OfMap(ordered)), "");
  EXPECT_EQ(Check("json_primitives_map", FieldValue::Of(std::string("x"))), "json_primitives_map");
}

TEST(BuiltinRules, TextFormats) {
  ExpectText("email", {{"user@example.test", true},
                       {"first.last+tag@mail.example.test", true},
                       {"user@localhost", false},
                       {"user@@example.test", false},
                       {"@example.test", false},
                       {"user@-example.test", false},
                       {"", false}});
  ExpectText("uuid", {{"123e4567-e89b-12d3-a456-426614174000", true},
                      {"123E4567-E89B-12D3-A456-426614174000", true},
                      {"123e4567e89b12d3a456426614174000", false},
                      {"123e4567-e89b-12d3-a456-42661417400g", false}});
  ExpectText("hostname", {{"app", true},
                          {"app.test", true},
                          {"a-b.c-d", true},
                          {"1app", false},
                          {"app-", false},
                          {"app..test", false}});
  ExpectText("hostname_port", {{"db.test:5432", true},
                               {":8080", true},
                               {"1db:80", true},
                               {"db.test", false},
                               {"db.test:0", false},
                               {"db.test:65536", false},
                               {"db.test:http", false},
                               {"[::1]:80", false}});
  ExpectText("dns_rfc1035_label", {{"my-app", true},
                                   {"a", true},
                                   {"a1", true},
                                   {"1app", false},
                                   {"my-app-", false},
                                   {"My-app", false},
                                   {"my.app", false}});
  ExpectText("base64", {{"aGVsbG8=", true},
                        {"aGVsbA==", true},
                        {"aGVs", true},
                        {"aGVsbG8", false},
                        {"", false},
                        {"a===", false}});
}

TEST(BuiltinRules, ComparisonsByKind) {
  const nlohmann::json oneEntry = {{"a", 1}};
  struct Case {
    const char* rules;
    FieldValue value;
    const char* want;  // "" passes
  };
  const Case cases[] = {
      {"min=3", FieldValue::Of("ab"), "below_minimum"},
      {"min=3", FieldValue::Of("абв"), ""},  // characters, not bytes
      {"max=2", FieldValue::Of("абв"), "above_maximum"},
      {"len=2", FieldValue::Of("ab"), ""},
      {"min=1", FieldValue::Of(std::int64_t{0}), "below_minimum"},
      {"max=10", FieldValue::Of(std::int64_t{11}), "above_maximum"},
      {"gt=0", FieldValue::Of(std::int64_t{0}), "must_be_greater"},
      {"gt=0", FieldValue::Of(std::int64_t{1}), ""},
      {"gte=1", FieldValue::Of(std::uint64_t{1}), ""},
      {"lte=1.5", FieldValue::Of(1.6), "must_be_less_or_equal"},
      {"lt=2", FieldValue::Of(std::int64_t{2}), "lt"},
      {"eq=x", FieldValue::Of("x"), ""},
      {"ne=x", FieldValue::Of("x"), "ne"},
      {"max=1", FieldValue::OfList(2), "above_maximum"},
      {"min=1", FieldValue::OfMap(oneEntry), ""},
      {"oneof=1 2 3", FieldValue::Of(std::int64_t{2}), ""},
      {"oneof=1 2 3", FieldValue::Of(std::int64_t{4}), "invalid_enum_value"},
      {"oneof=http tcp", FieldValue::Of("HTTP"), "invalid_enum_value"},
      {"required", FieldValue::Of(std::int64_t{0}), "missing_required_field"},
      {"required", FieldValue::Of(false), "missing_required_field"},
      {"required", FieldValue(), "missing_required_field"},
      {"required", FieldValue::Of(std::optional<std::int64_t>(0)), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.rules, c.value), c.want) << c.rules;
  }
}

TEST(BuiltinRules, UntrustedTextNeverBreaksRules) {
  std::string huge = std::string(1 << 20, 'a') + "_";
  std::string binary("a\0b\xff\xfe.test", 10);
  for (const char* rule :
       {"fqdn_with_punycode", "slug", "http_url_noport", "cron", "hostname_or_ip", "email", "uuid",
        "hostname", "hostname_port", "dns_rfc1035_label", "base64", "ip", "oneof=a b"}) {
    EXPECT_NE(Check(rule, FieldValue::Of(binary)), "") << rule;
    EXPECT_NE(Check(rule, FieldValue::Of(huge)), "") << rule;
  }
  EXPECT_EQ(Check("slug", FieldValue::Of(std::string(1 << 20, 'a'))), "");
  EXPECT_EQ(Check("hostname_or_ip", FieldValue::Of(std::string("10.0.0.1\0x", 10))),
            "invalid_hostname_or_ip");
}

}  // namespace
}  // namespace vorn::validator
