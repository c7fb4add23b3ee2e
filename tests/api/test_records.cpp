/*
 * Checks the API records without a network: how time stamps are parsed and printed, how a user is
 * shown as text, and how records are read from and written to JSON. Decoding returns either a
 * record or an error, and encoding decides for each field whether an unset value is left out,
 * written as null or written as zero. Where the exact text is compared, the key order is part of
 * what is checked.
 */
#include <gtest/gtest.h>

#include "api/client_login.h"
#include "api/connect.h"
#include "api/system_ips.h"
#include "api/system_settings.h"
#include "api/time.h"
#include "api/user_cli.h"

namespace vorn::api {
namespace {

using nlohmann::json;

TEST(Time, ParsesAndFormatsRfc3339) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  // Printing drops trailing zeros of the fraction (.500 becomes .5), cuts it after nine digits and
  // writes a zero offset as Z. Refused are impossible dates such as 30 February, hour 24, a
  // missing zone, an empty fraction, an offset without a colon and trailing text.
  const Case cases[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {"2024-03-05T14:07:09.500+03:00", "2024-03-05T14:07:09.5+03:00"},
      {"2024-03-05T14:07:09.123456789123-01:30", "2024-03-05T14:07:09.123456789-01:30"},
      {"2024-03-05T14:07:09+00:00", "2024-03-05T14:07:09Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-30T00:00:00Z", nullptr},
      {"2024-03-05 14:07:09Z", nullptr},
      {"2024-03-05T24:00:00Z", nullptr},
      {"2024-03-05T14:07:09", nullptr},
      {"2024-03-05T14:07:09.Z", nullptr},
      {"2024-03-05T14:07:09+0300", nullptr},
      {"2024-03-05T14:07:09Zjunk", nullptr},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(t->Format(), c.out);
    }
  }
  EXPECT_TRUE(Time().IsZero());
  // Equality compares the moment, not the written form: 17:07:09 at +03:00 is 14:07:09 in UTC.
  EXPECT_EQ(Time::Parse("2024-03-05T17:07:09+03:00"), Time::Parse("2024-03-05T14:07:09Z"));
}

TEST(UserCli, DisplayText) {
  auto paidTill = *Time::Parse("2025-03-05T23:30:00-02:00");  // 06.03 in UTC
  struct Case {
    const char* label;
    UserCli user;
    const char* want;
  };
  // A pro team's name comes before the user's own, while a personal team's name is ignored.
  // Without a user name the email is used, and if the chosen source gives nothing the text is
  // "Unnamed", even when the user has a name but the pro team has none. The suffix is "Free"
  // unless the subscription has a nonzero id.
  const Case cases[] = {
      {"name, personal team, no subscription",
       {.Name = "Jane",
        .Email = "jane@vorn.test",
        .Team = TeamShort{.Name = "x", .Type = "personal"}},
       "Jane (Free)"},
      {"email when no name", {.Email = "jane@vorn.test"}, "jane@vorn.test (Free)"},
      {"pro team name wins",
       {.Name = "Jane", .Team = TeamShort{.Name = "Acme", .Type = "pro"}},
       "Acme (Free)"},
      {"team without a name", {.Name = "Jane", .Team = TeamShort{.Type = "pro"}}, "Unnamed (Free)"},
      {"nothing at all", {}, "Unnamed (Free)"},
      {"subscription with id 0 is none",
       {.Name = "Jane", .Subscription = SubscriptionShort{.ID = 0, .ExpiredAt = paidTill}},
       "Jane (Free)"},
      {"paid, date in the stamp's own zone",
       {.Name = "Jane", .Subscription = SubscriptionShort{.ID = 3, .ExpiredAt = paidTill}},
       "Jane (Paid till 05.03.2025)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.user.String(), c.want) << c.label;
}

// The member data has two levels in memory, an outer part with the flags and an optional inner
// part with id and role, but a single flat object in JSON.
TEST(UserCli, JsonRoundTripAndOmissions) {
  auto decoded = UserCli::FromJson(json::parse(R"({
    "id": 5, "name": "Jane", "email": "j@vorn.test",
    "subscription": {"id": 1, "active": true, "expired": false, "in_grace_period": true,
                     "expired_at": "2025-01-01T00:00:00Z"},
    "team": {"id": 2, "name": "Acme", "slug": "acme", "type": "pro"},
    "member": {"id": 9, "role": "owner", "active": true, "name": "J", "email": "j@vorn.test",
               "avatar_url": "", "is_ssh_user_keys_allowed": true,
               "is_gta_banner_viewed": true}})"));
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_TRUE(decoded->Member && decoded->Member->Member);
  EXPECT_EQ(decoded->Member->Member->Role, "owner");
  EXPECT_TRUE(decoded->Member->IsSSHUserKeysAllowed);
  // Goes through text and back, so anything that encoding loses or changes breaks the equality
  // below.
  auto again = UserCli::FromJson(json::parse(decoded->ToJson().dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *decoded);
  // Flags that were missing from the input are written as false, so the output has more keys than
  // the input.
  EXPECT_EQ(decoded->ToJson()["member"].dump(),
            R"({"id":9,"role":"owner","active":true,"name":"J","email":"j@vorn.test",)"
            R"("avatar_url":"","is_ssh_user_keys_allowed":true,"is_ssh_team_keys_allowed":false,)"
            R"("is_desktop_app_banner_viewed":false,"is_gift_card_banner_viewed":false,)"
            R"("is_gta_banner_viewed":true})");

  // Absent parts stay absent and are left out again.
  auto bare = UserCli::FromJson(json::parse(
      R"({"id":1,"name":"A","email":"","subscription":null,"member":{"is_gta_banner_viewed":true}})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Subscription);
  ASSERT_TRUE(bare->Member);
  // Only a flag was given, so the outer part exists and the inner one does not; encoding then
  // writes the flags without id, role or name.
  EXPECT_FALSE(bare->Member->Member);
  EXPECT_EQ(bare->ToJson().dump(),
            R"({"id":1,"name":"A","email":"","member":{"is_ssh_user_keys_allowed":false,)"
            R"("is_ssh_team_keys_allowed":false,"is_desktop_app_banner_viewed":false,)"
            R"("is_gift_card_banner_viewed":false,"is_gta_banner_viewed":true}})");
}

TEST(Records, DecodingRefusesWrongShapes) {
  // Reports only whether decoding succeeded. The text itself must be valid JSON, because
  // json::parse throws on malformed input before the record is reached.
  auto check = [](const char* text) -> bool {
    auto j = json::parse(text);
    return Connect::FromJson(j).has_value();
  };
  // The port is an unsigned 32-bit number: 4294967295 is 2^32 - 1 and fits, while one more is
  // refused instead of wrapping to 0.
  EXPECT_TRUE(check(R"({"endpoint_port": 4294967295})"));
  EXPECT_FALSE(check(R"({"endpoint_port": 4294967296})"));
  EXPECT_FALSE(check(R"({"endpoint_port": -1})"));
  EXPECT_FALSE(check(R"({"session_duration": 1.5})"));
  EXPECT_FALSE(check(R"({"token_expires_at": "yesterday"})"));
  EXPECT_FALSE(check(R"({"host_keys": [{"id": "1"}]})"));
  EXPECT_FALSE(check(R"({"host_keys": {}})"));
  EXPECT_FALSE(check(R"([])"));
  // Null is accepted for a list or a string, unlike a value of another type such as the {} above.
  EXPECT_TRUE(check(R"({"host_keys": null, "banner": null})"));
  // 256 is one more than eight bits can hold, so it is refused rather than cut to 0.
  EXPECT_FALSE(ConnectOptions::FromJson(json::parse(R"({"client_version": 256})")));
  EXPECT_FALSE(SystemSettings::FromJson(json::parse(R"({"auth_providers": {"github": "yes"}})")));
  EXPECT_FALSE(SystemSettings::FromJson(json::parse(R"({"locations": ["eu", 1]})")));
}

TEST(Records, OmissionRulesOnEncoding) {
  ConnectOptions options;
  options.TunnelSessionID = "";  // sent even when empty once known
  options.AppName = "app";
  auto o = options.ToJson();
  EXPECT_TRUE(o.contains("tunnel_session_id"));
  EXPECT_FALSE(o.contains("tunnel_id"));
  EXPECT_FALSE(o.contains("hostname"));
  EXPECT_EQ(o["app_name"], "app");
  // Empty address-range lists are null, not [].
  EXPECT_TRUE(o["cidr_allow_list"].is_null());
  EXPECT_TRUE(o["cidr_deny_list"].is_null());
  options.CidrAllowList = {"10.0.0.0/8"};
  EXPECT_EQ(options.ToJson()["cidr_allow_list"].dump(), R"(["10.0.0.0/8"])");

  Connect connect;
  auto c = connect.ToJson();
  EXPECT_FALSE(c.contains("tunnel_session_id"));
  EXPECT_FALSE(c.contains("public_url"));
  // An unset stamp is still written, as the zero time, and the unset duration as 0, whereas the
  // unset session id and public URL are left out.
  EXPECT_EQ(c["token_expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(c["session_duration"], 0);

  auto node = SystemIPsNode{.Address = "n:22"}.ToJson();
  EXPECT_EQ(node.dump(), R"({"address":"n:22"})");

  ClientLoginTokenResponse token;
  auto t = token.ToJson();
  // Two kinds of absence in one record: a missing session is written as null, but a missing
  // background token has no key.
  EXPECT_TRUE(t["session"].is_null());
  EXPECT_FALSE(t.contains("background_service_token"));
  // The zero id is left out, yet the zero team id is written.
  EXPECT_EQ(ClientLoginSession{}.ToJson().dump(),
            R"({"client_type":"","client_version":"","hostname":"","team_id":0})");

  TemporalUserToken temporal;
  temporal.LastUsedAt = *Time::Parse("2024-01-01T00:00:00Z");
  auto u = temporal.ToJson();
  // An unset expiry is written as null, and the round trip below requires it to read back as
  // unset.
  EXPECT_TRUE(u["expired_at"].is_null());
  EXPECT_EQ(u["last_used_at"], "2024-01-01T00:00:00Z");
  EXPECT_FALSE(u.contains("service_name"));
  auto back = TemporalUserToken::FromJson(json::parse(u.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, temporal);
}

}  // namespace
}  // namespace vorn::api
