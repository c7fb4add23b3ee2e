/*
 * Pins how the API's error records read as text, travel as JSON and classify as permanent or not.
 * The records are tested both bare and inside util::Error, with and without wrapping, because
 * callers find them again by type. The JSON tests compare whole dumps, so key order and left-out
 * keys are part of what is checked. The last test covers the JSON parser, which must refuse bad
 * input with an error result.
 */
#include "api/server_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/client_login_error.h"
#include "api/json_fields.h"
#include "api/validation_error.h"
#include "util/error.h"

namespace vorn::api {
namespace {

// Each line after the description brings its own leading line break. That is why an error with
// only a code starts with "\n", while one with no fields set gives an empty text.
TEST(ServerErrorText, LinesInOrder) {
  struct Case {
    const char* label;
    ServerError err;
    std::string want;
  };
  const Case cases[] = {
      {"description only", {.ErrorDescription = "Tunnel not found"}, "Tunnel not found"},
      {"empty description with code", {.ErrorCode = "Unauthorized"}, "\n  Code: Unauthorized"},
      {"everything",
       {.ErrorCode = "BadRequest",
        .ErrorDescription = "Invalid request",
        .Errors = {{.Name = "name", .Message = "too long"},
                   {.Name = "DB_URL", .Environment = "prod", .Message = "missing"}},
        .DocumentationURL = "https://docs.test/errors",
        .RequestID = "req-1"},
       "Invalid request\n"
       "  - name: too long\n"
       "  - DB_URL: missing (environment prod)\n"
       "  Code: BadRequest\n"
       "  Details: https://docs.test/errors\n"
       "  Request ID: req-1"},
      {"all empty", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want) << c.label;
  }
}

// The match is exact: "notfound" in lower case and "NotFound " with a trailing blank are not
// permanent, and neither is an empty code.
TEST(ServerErrorPermanence, Codes) {
  const std::pair<const char*, bool> cases[] = {
      {"NotFound", true},
      {"Forbidden", true},
      {"BadRequest", true},
      {"Unauthorized", true},
      {"PaymentRequired", true},
      {"UpgradeRequired", true},
      {"notfound", false},
      {"Conflict", false},
      {"", false},
      {"InternalServerError", false},
      {"NotFound ", false},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(ServerError{.ErrorCode = code}.IsPermanent(), want) << code;
    // The same code must give the same answer by three routes: the record itself, the record
    // inside a util::Error, and a ValidationError inside one.
    EXPECT_EQ(IsPermanentError(util::Error::Of(ServerError{.ErrorCode = code})), want) << code;
    ValidationError v;
    v.ErrorCode = code;
    EXPECT_EQ(IsPermanentError(util::Error::Of(v)), want) << code;
  }
}

TEST(ServerErrorPermanence, LooksThroughWrapping) {
  util::Error inner =
      util::Error::Of(ServerError{.ErrorCode = "Forbidden", .ErrorDescription = "no"});
  // Each wrap puts its text and ": " in front, so two of them give "connect: tunnel: " before the
  // record's own text, and the record can still be found by type.
  util::Error wrapped = util::Error::Wrap("connect", util::Error::Wrap("tunnel", inner));
  EXPECT_TRUE(IsPermanentError(wrapped));
  EXPECT_EQ(wrapped.Text(), "connect: tunnel: no\n  Code: Forbidden");
  ASSERT_NE(util::As<ServerError>(wrapped), nullptr);
  EXPECT_EQ(util::As<ServerError>(wrapped)->ErrorDescription, "no");

  // The code of a record decides, not the wording: a plain error that merely reads "NotFound" is
  // not permanent.
  EXPECT_FALSE(IsPermanentError(util::Error("NotFound")));
  EXPECT_FALSE(IsPermanentError(
      util::Error::Wrap("x", util::Error::Of(ServerError{.ErrorCode = "InternalServerError"}))));
}

// A lookup by type matches the exact record type, so As<ServerError> misses a ValidationError.
// AsServerError finds it all the same, and the permanence check works for it too.
TEST(ValidationErrorRecord, FoundByTypeAndAsServerError) {
  ValidationError v;
  v.ErrorCode = "BadRequest";
  v.ErrorDescription = "Missing required field 'name'";
  v.Param = "name";
  v.Rule = "missing_required_field";
  util::Error err = util::Error::Wrap("add tunnel", util::Error::Of(v));

  EXPECT_EQ(err.Text(), "add tunnel: Missing required field 'name'\n  Code: BadRequest");
  // The ASSERT form ends the test on a null pointer, so the next line can dereference it.
  ASSERT_NE(util::As<ValidationError>(err), nullptr);
  EXPECT_EQ(util::As<ValidationError>(err)->Rule, "missing_required_field");
  EXPECT_EQ(util::As<ServerError>(err), nullptr);  // a different type
  ASSERT_NE(AsServerError(err), nullptr);
  EXPECT_EQ(AsServerError(err)->ErrorCode, "BadRequest");
  EXPECT_TRUE(IsPermanentError(err));
}

TEST(ErrorJson, KeyOrderAndOmission) {
  struct Case {
    const char* label;
    // ordered_json keeps the order of insertion, which lets the dump be compared as text; plain
    // nlohmann::json would sort the keys.
    nlohmann::ordered_json got;
    const char* want;
  };
  ValidationError flat;
  flat.ErrorCode = "BadRequest";
  flat.ErrorDescription = "Invalid 'protocol': must be one of [http tcp ssh]";
  flat.Param = "protocol";
  flat.Rule = "invalid_enum_value";
  // Differs from flat only in the optional keys, which must then appear between "error" and
  // "param".
  ValidationError full = flat;
  full.Errors = {{.Name = "a", .Message = "b"}};
  full.DocumentationURL = "https://d.test";
  full.RequestID = "r";

  const Case cases[] = {
      {"empty server error", ServerError{}.ToJson(), R"({"code":"","error":""})"},
      {"server error with everything",
       ServerError{.ErrorCode = "NotFound",
                   .ErrorDescription = "gone",
                   .Errors = {{.Name = "n", .Environment = "dev", .Message = "m"},
                              {.Name = "k", .Message = "v"}},
                   .DocumentationURL = "https://d.test",
                   .RequestID = "r1"}
           .ToJson(),
       R"({"code":"NotFound","error":"gone","errors":[{"name":"n","environment":"dev","error":"m"},)"
       R"({"name":"k","error":"v"}],"documentation_url":"https://d.test","request_id":"r1"})"},
      {"flat validation error", flat.ToJson(),
       R"({"code":"BadRequest","error":"Invalid 'protocol': must be one of [http tcp ssh]",)"
       R"("param":"protocol","rule":"invalid_enum_value"})"},
      {"validation error with optional keys", full.ToJson(),
       R"({"code":"BadRequest","error":"Invalid 'protocol': must be one of [http tcp ssh]",)"
       R"("errors":[{"name":"a","error":"b"}],"documentation_url":"https://d.test",)"
       R"("request_id":"r","param":"protocol","rule":"invalid_enum_value"})"},
      {"login error without description", ClientLoginError{.Code = "invalid_grant"}.ToJson(),
       R"({"error":"invalid_grant"})"},
      {"login error with description",
       ClientLoginError{.Code = "invalid_grant", .ErrorDescription = "expired"}.ToJson(),
       R"({"error":"invalid_grant","error_description":"expired"})"},
  };
  // "code" and "error" are written even when empty, as the first case shows, whereas empty
  // optional keys are left out, also inside the entries of "errors".
  for (const Case& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.label;
}

TEST(ErrorJson, DecodesRoundTripAndRejectsWrongShapes) {
  ServerError full{.ErrorCode = "NotFound",
                   .ErrorDescription = "gone",
                   .Errors = {{.Name = "n", .Environment = "dev", .Message = "m"}},
                   .DocumentationURL = "https://d.test",
                   .RequestID = "r1"};
  // Goes through text and back into plain json, which sorts its keys, so decoding must not depend
  // on their order.
  auto back = ServerError::FromJson(nlohmann::json::parse(full.ToJson().dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, full);

  // Missing keys, nulls and unknown keys are tolerated.
  auto loose = ServerError::FromJson(
      nlohmann::json::parse(R"({"code":"NotFound","error":null,"errors":null,"extra":[1,2]})"));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->ErrorCode, "NotFound");
  // A null value reads like a missing key and leaves the field empty.
  EXPECT_EQ(loose->ErrorDescription, "");

  // Null is accepted as the value of a key but not as the whole document, which must be an object.
  // A value of the wrong type is refused at each level, down to the name inside an entry of
  // "errors".
  const char* bad[] = {
      R"([])",
      R"("text")",
      R"(null)",
      R"({"code":5})",
      R"({"error":{"a":1}})",
      R"({"errors":{}})",
      R"({"errors":["x"]})",
      R"({"errors":[{"name":1}]})",
      R"({"request_id":true})",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ServerError::FromJson(nlohmann::json::parse(text))) << text;
  }

  auto v = ValidationError::FromJson(nlohmann::json::parse(
      R"({"code":"BadRequest","error":"e","param":"name","rule":"missing_required_field"})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Param, "name");
  EXPECT_EQ(v->Rule, "missing_required_field");
  // The fields that ValidationError adds are type-checked as well.
  EXPECT_FALSE(ValidationError::FromJson(nlohmann::json::parse(R"({"param":[]})")));

  auto login = ClientLoginError::FromJson(
      nlohmann::json::parse(R"({"error":"invalid_grant","error_description":"expired"})"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Text(), "invalid_grant: expired");
  EXPECT_FALSE(ClientLoginError::FromJson(nlohmann::json::parse(R"({"error":1})")));
}

TEST(ClientLoginErrorText, CodeAloneOrWithDescription) {
  EXPECT_EQ(ClientLoginError{.Code = "invalid_grant"}.Text(), "invalid_grant");
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the comma inside the braces.
  EXPECT_EQ((ClientLoginError{.Code = "invalid_grant", .ErrorDescription = "expired"}.Text()),
            "invalid_grant: expired");
  util::Error err =
      util::Error::Wrap("refresh", util::Error::Of(ClientLoginError{.Code = "invalid_grant"}));
  ASSERT_NE(util::As<ClientLoginError>(err), nullptr);
  // Ties the constant to the text used in the JSON, "invalid_grant".
  EXPECT_EQ(util::As<ClientLoginError>(err)->Code, kInvalidGrant);
}

TEST(JsonFields, ParseNeverThrows) {
  EXPECT_FALSE(ParseJson("{"));
  // Well-formed JSON, but the number is too large for a double.
  EXPECT_FALSE(ParseJson("1e999"));
  // The byte 0xff cannot occur in valid UTF-8.
  EXPECT_FALSE(ParseJson("\"\xff\""));
  // Nested deeper than the limit: refused, since copying such a value recurses per level.
  EXPECT_FALSE(ParseJson(std::string(100000, '[') + std::string(100000, ']')));
  // Nesting of exactly the limit still parses.
  EXPECT_TRUE(ParseJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  std::string objects;
  // The loop includes its upper bound, so it opens one object more than the limit allows. Objects
  // therefore count towards the depth just as arrays do.
  for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_FALSE(ParseJson(objects));
  // Brackets inside texts do not count.
  EXPECT_TRUE(ParseJson("[\"" + std::string(1000, '[') + "\\\"{\"]"));
}

}  // namespace
}  // namespace vorn::api
