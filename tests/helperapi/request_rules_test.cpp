/*
 * Page requests are checked in two stages here: JSON is decoded into a typed record, and the
 * record is then run through the validator. The rule tests build records directly and read the
 * result through Check, which flattens a validation error into plain strings. The decoding tests
 * start from JSON and pin which shapes are refused, how null, absent and empty values differ, and
 * where the size limits lie. Decoding does not demand required fields, so an empty record gets
 * through it and is stopped by validation. The exact error texts are part of what is tested.
 */
#include "helperapi/request_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/validation_error.h"
#include "validator/validate.h"

namespace vorn::helperapi {
namespace {

// A record that passes every rule, used as the base for the table below. Each case changes as
// little as possible, so a reported error can be traced to that change. The optional fields are
// left empty, which also shows that their format rules skip empty values.
TunnelCreateOptions ValidCreate() {
  return {.name = "site",
          .protocol = "http",
          .protocolHandler = "",
          .location = "ru",
          .localAddr = "8080",
          .portOrAlias = "",
          .subdomain = "",
          .domain = ""};
}

// Holds strings only, so that a default-constructed Outcome stands for success and compares equal
// to the empty expectations in the tables.
struct Outcome {
  std::string rule;  // "" when valid
  std::string param;
  std::string text;
};

// Turns the validator's status into an Outcome. A validation error gives its rule, parameter and
// description. Another kind of error gets a marker in place of the rule, so it cannot pass for a
// real rule or for success, and its text is kept for tests that expect it.
template <class R>
Outcome Check(const R& record) {
  util::Status s = validator::Validate(record);
  if (s) return {};
  const auto* v = util::As<api::ValidationError>(s.error());
  if (v == nullptr) return {"<not a ValidationError>", "", s.error().Text()};
  return {v->Rule, v->Param, v->ErrorDescription};
}

TEST(TunnelCreateRules, Fields) {
  // The change is a plain function pointer, so the lambdas in the table must not capture anything.
  struct Case {
    const char* label;
    void (*change)(TunnelCreateOptions&);
    const char* rule;
    const char* param;
    const char* text;
  };
  // Parameters are expected under their JSON names, such as local_addr for localAddr, because that
  // is what the error reports. An empty required field gives missing_required_field, even for
  // protocol, which also has an enum rule that an empty string would not match.
  const Case cases[] = {
      {"valid", [](TunnelCreateOptions&) {}, "", "", ""},
      {"empty name", [](TunnelCreateOptions& o) { o.name = ""; }, "missing_required_field", "name",
       "Missing required field 'name'"},
      {"empty protocol", [](TunnelCreateOptions& o) { o.protocol = ""; }, "missing_required_field",
       "protocol", "Missing required field 'protocol'"},
      {"ftp protocol", [](TunnelCreateOptions& o) { o.protocol = "ftp"; }, "invalid_enum_value",
       "protocol", "Invalid 'protocol': must be one of [http tcp ssh]"},
      {"empty location", [](TunnelCreateOptions& o) { o.location = ""; }, "missing_required_field",
       "location", "Missing required field 'location'"},
      {"empty local address", [](TunnelCreateOptions& o) { o.localAddr = ""; },
       "missing_required_field", "local_addr", "Missing required field 'local_addr'"},
      {"known handler", [](TunnelCreateOptions& o) { o.protocolHandler = "postgres"; }, "", "", ""},
      {"unknown handler", [](TunnelCreateOptions& o) { o.protocolHandler = "mongo"; },
       "invalid_enum_value", "protocol_handler",
       "Invalid 'protocol_handler': must be one of [postgres redis mysql kubernetes]"},
      {"subdomain label", [](TunnelCreateOptions& o) { o.subdomain = "my-app"; }, "", "", ""},
      {"subdomain with a dot", [](TunnelCreateOptions& o) { o.subdomain = "my.app"; },
       "invalid_dns_label", "subdomain",
       "Invalid 'subdomain': must conform to RFC-1035 DNS label format"},
      {"domain", [](TunnelCreateOptions& o) { o.domain = "app.xn--p1ai"; }, "", "", ""},
      {"single-label domain", [](TunnelCreateOptions& o) { o.domain = "localhost"; },
       "invalid_fqdn", "domain", "Invalid 'domain': not a valid FQDN (supports punycode)"},
      {"first failure wins",
       [](TunnelCreateOptions& o) {
         // Both values are invalid on their own, yet only protocol is reported, so validation
         // gives a single error and protocol is reached before domain.
         o.protocol = "ftp";
         o.domain = "x";
       },
       "invalid_enum_value", "protocol", "Invalid 'protocol': must be one of [http tcp ssh]"},
      {"port or alias is free text", [](TunnelCreateOptions& o) { o.portOrAlias = "any thing"; },
       "", "", ""},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one case's change from leaking into the next.
    TunnelCreateOptions o = ValidCreate();
    c.change(o);
    Outcome got = Check(o);
    EXPECT_EQ(got.rule, c.rule) << c.label;
    EXPECT_EQ(got.param, c.param) << c.label;
    EXPECT_EQ(got.text, c.text) << c.label;
  }
}

TEST(TunnelIDRules, IdRequired) {
  // Zero counts as missing for a required integer. A negative id passes, as the rule looks only
  // for the zero value and not for a range.
  EXPECT_EQ(Check(TunnelIDOptions{.tunnelID = 0}).text, "Missing required field 'tunnel_id'");
  EXPECT_EQ(Check(TunnelIDOptions{.tunnelID = 42}).rule, "");
  EXPECT_EQ(Check(TunnelIDOptions{.tunnelID = -1}).rule, "");
  EXPECT_EQ(Check(TunnelUpdateOptions{}).param, "tunnel_id");
  // An update needs only the id: an empty name and an absent icon are both accepted.
  EXPECT_EQ(Check(TunnelUpdateOptions{.tunnelID = 1, .name = "", .icon = std::nullopt}).rule, "");
  EXPECT_EQ(Check(ConfigUpdateRequest{}).rule, "");
  // A null record pointer must come back as an error instead of being dereferenced. This error is
  // not a ValidationError, so Check passes its text through from the fallback branch.
  const TunnelCreateOptions* none = nullptr;
  EXPECT_EQ(Check(none).text, "validator: (nil TunnelCreateOptions)");
}

TEST(RequestDecoding, ReadsThePagesRecords) {
  // The request leaves out subdomain and sends null for protocol_handler. A null for a plain
  // string field becomes an empty string, and the single space in domain survives because decoding
  // does not trim.
  auto create = DecodeRequest<TunnelCreateOptions>(nlohmann::json::parse(R"({
      "name": "db", "protocol": "tcp", "location": "ru", "local_addr": "5432",
      "port_or_alias": "", "domain": " ", "protocol_handler": null})"));
  ASSERT_TRUE(create) << create.error().Text();
  EXPECT_EQ(create->name, "db");
  EXPECT_EQ(create->protocol, "tcp");
  EXPECT_EQ(create->localAddr, "5432");
  EXPECT_EQ(create->domain, " ");
  EXPECT_EQ(create->protocolHandler, "");

  // For optional fields null means absent, so name becomes nullopt and not an empty string. The
  // caller can then tell "not sent" from "sent empty", which the next case covers.
  auto update = DecodeRequest<TunnelUpdateOptions>(
      nlohmann::json::parse(R"({"tunnel_id": 7, "name": null, "icon": "devicon-go-plain"})"));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->tunnelID, 7);
  EXPECT_EQ(update->name, std::nullopt);
  EXPECT_EQ(update->icon, "devicon-go-plain");

  auto emptyName =
      DecodeRequest<TunnelUpdateOptions>(nlohmann::json::parse(R"({"tunnel_id": 7, "name": ""})"));
  ASSERT_TRUE(emptyName);
  EXPECT_EQ(emptyName->name, "");  // present but empty: the caller keeps the old name

  // The token keeps the same distinction: null gives nullopt, while an empty string is a value in
  // its own right.
  auto config = DecodeRequest<ConfigUpdateRequest>(nlohmann::json::parse(R"({"token": null})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->token, std::nullopt);
  auto configEmpty = DecodeRequest<ConfigUpdateRequest>(nlohmann::json::parse(R"({"token": ""})"));
  ASSERT_TRUE(configEmpty);
  EXPECT_EQ(configEmpty->token, "");

  // Null or an empty object decodes to the empty record, which validation then refuses.
  for (const char* text : {"null", "{}"}) {
    auto id = DecodeRequest<TunnelIDOptions>(nlohmann::json::parse(text));
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(Check(*id).text, "Missing required field 'tunnel_id'") << text;
  }
}

// Each case must fail in decoding itself, before validation, and still produce the same error type
// that validation gives. A caller can therefore handle both stages in one way.
TEST(RequestDecoding, UntrustedShapesGiveValidationErrors) {
  struct Case {
    const char* label;
    nlohmann::json request;
    const char* param;
    const char* rule;
    const char* text;
  };
  // A wrong top-level type has no field to blame, so its parameter is empty. The out-of-range id
  // is 2^64 - 1, above what a signed 64-bit integer can hold. The huge name is 64 * 1024 + 1 =
  // 65537 bytes, one over the limit.
  const Case cases[] = {
      {"array", nlohmann::json::array({1}), "", "invalid_type",
       "Invalid request: expected an object, got array"},
      {"text", "tunnel", "", "invalid_type", "Invalid request: expected an object, got string"},
      {"number", 5, "", "invalid_type", "Invalid request: expected an object, got number"},
      {"id as text",
       {{"tunnel_id", "5"}},
       "tunnel_id",
       "invalid_type",
       "Invalid 'tunnel_id': expected integer, got string"},
      {"id with a fraction",
       {{"tunnel_id", 1.5}},
       "tunnel_id",
       "invalid_type",
       "Invalid 'tunnel_id': expected integer, got number"},
      {"id out of range",
       {{"tunnel_id", 18446744073709551615ull}},
       "tunnel_id",
       "invalid_type",
       "Invalid 'tunnel_id': number out of range"},
      {"id as object",
       {{"tunnel_id", {{"a", 1}}}},
       "tunnel_id",
       "invalid_type",
       "Invalid 'tunnel_id': expected integer, got object"},
      {"name as number",
       {{"tunnel_id", 1}, {"name", 5}},
       "name",
       "invalid_type",
       "Invalid 'name': expected string, got number"},
      {"icon as bool",
       {{"tunnel_id", 1}, {"icon", true}},
       "icon",
       "invalid_type",
       "Invalid 'icon': expected string, got boolean"},
      {"unknown key",
       {{"tunnel_id", 1}, {"colour", "red"}},
       "colour",
       "unknown_field",
       "Invalid request: unknown field 'colour'"},
      {"huge name",
       {{"tunnel_id", 1}, {"name", std::string(64 * 1024 + 1, 'x')}},
       "name",
       "too_long",
       "Invalid 'name': longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRequest<TunnelUpdateOptions>(c.request);
    ASSERT_FALSE(r) << c.label;
    const auto* v = util::As<api::ValidationError>(r.error());
    // Stops the test before the pointer is dereferenced if the error has another type.
    ASSERT_NE(v, nullptr) << c.label;
    EXPECT_EQ(v->ErrorCode, "BadRequest") << c.label;
    EXPECT_EQ(v->Param, c.param) << c.label;
    EXPECT_EQ(v->Rule, c.rule) << c.label;
    EXPECT_EQ(v->ErrorDescription, c.text) << c.label;
  }

  // A long unknown key is shortened at a character boundary, so the error stays valid UTF-8.
  std::string key = std::string(63, 'k') + "ключ";
  // The key is 63 one-byte letters followed by four two-byte Cyrillic letters, 71 bytes in all. A
  // cut after 64 bytes would fall inside the first Cyrillic letter, so the shortened name keeps 63
  // bytes and then adds the dots.
  auto r = DecodeRequest<TunnelIDOptions>(nlohmann::json{{key, 1}});
  ASSERT_FALSE(r);
  // The default dump throws on invalid UTF-8, so it serves as the check that no half character was
  // left behind.
  EXPECT_NO_THROW((void)util::As<api::ValidationError>(r.error())->ToJson().dump());
  EXPECT_EQ(util::As<api::ValidationError>(r.error())->Param, std::string(63, 'k') + "...");

  // Exactly 65536 bytes is still accepted, which fixes the limit as inclusive. The record decodes
  // although its other required fields are absent.
  std::string exactly(64 * 1024, 'x');
  auto longest = DecodeRequest<TunnelCreateOptions>(nlohmann::json{{"name", exactly}});
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->name.size(), exactly.size());
}

}  // namespace
}  // namespace vorn::helperapi
