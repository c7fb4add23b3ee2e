/*
 * Checks how the catalogue's records are read from JSON, written back, and turned into display
 * texts and seat counts. The tests build a record directly or through FromJson and compare the
 * results, with no client or server involved. FromJson returns a result that must be tested before
 * its value is used, and it refuses values of the wrong type. Option records and plain records
 * share Set and ToJson but differ in whether empty values are written.
 */
#include <gtest/gtest.h>

#include <limits>

#include "api/catalogue/records.h"
#include "api/catalogue/saturating.h"

namespace vorn::api::records {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(SessionRecord, DisplayTexts) {
  struct Case {
    Session session;
    std::string browser, system, display;
    bool client;
  };
  // Missing parts take their separators with them: no hostname means no " on ", and "Safari"
  // without a version has no trailing space. The type "web" is not a client, so such a session is
  // named by its browser.
  const Case cases[] = {
      {{.ClientType = "desktop", .ClientVersion = "v0.5.0", .Hostname = "laptop"},
       " ",
       " ",
       "Vorn Desktop v0.5.0 on laptop",
       true},
      {{.ClientType = "cli"}, " ", " ", "Vorn CLI", true},
      {{.ClientType = "cli", .Hostname = "srv"}, " ", " ", "Vorn CLI on srv", true},
      {{.Browser = "Firefox",
        .BrowserVersion = "128",
        .OperatingSystem = "Ubuntu",
        .OperatingSystemVersion = "24.04"},
       "Firefox 128",
       "Ubuntu 24.04",
       "Firefox 128 on Ubuntu 24.04",
       false},
      {{.ClientType = "web", .Browser = "Safari", .OperatingSystem = "macOS"},
       "Safari",
       "macOS",
       "Safari on macOS",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.session.IsClient(), c.client);
    // For client sessions the two columns are blank placeholders and are not compared.
    if (!c.client) {
      EXPECT_EQ(c.session.GetBrowser(), c.browser);
      EXPECT_EQ(c.session.GetOperatingSystem(), c.system);
    }
    EXPECT_EQ(c.session.DisplayName(), c.display);
  }
}

TEST(SessionRecord, ReadsTheServiceRecord) {
  // A null time leaves the optional unset and an unknown key is ignored, but an id given as text
  // is refused and not converted.
  auto s = Session::FromJson(nlohmann::json::parse(
      R"({"id": 5, "client_type": "desktop", "hostname": "h", "current": true,
          "created_at": "2025-01-02T03:04:05Z", "last_used_at": null, "unknown": 1})"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->ID, 5);
  EXPECT_TRUE(s->Current);
  EXPECT_FALSE(s->LastUsedAt);
  EXPECT_FALSE(Session::FromJson(nlohmann::json::parse(R"({"id": "5"})")));
}

TEST(TeamStatisticsRecord, RecommendedSeats) {
  struct Case {
    std::int64_t members, active, invites, seats;
  };
  // The expected seats are the larger of active + 5 and members + invites, and never below 5. In
  // the first row both give 12: 7 + 5 and 10 + 2. In the last row the sum is held at kMin, so 5
  // wins.
  const Case cases[] = {
      {10, 7, 2, 12},      // active members and five more
      {3, 0, 1, 5},        // members and invitations, at least five
      {6, 0, 4, 10},       // members and invitations
      {0, 0, 0, 5},        // an empty team
      {0, -20, 0, 5},      // a negative count is raised to five
      {0, kMax, 0, kMax},  // held at the largest count instead of wrapping
      {kMax, 0, kMax, kMax}, {kMin, 0, kMin, 5},
  };
  for (const auto& c : cases) {
    TeamStatistics s{.Members = c.members, .ActiveMembers = c.active, .Invites = c.invites};
    s.CalculateRecommendedSubscriptionSeats();
    EXPECT_EQ(s.RecommendedSubscriptionSeats, c.seats)
        << c.members << " " << c.active << " " << c.invites;
  }
  // Checked at compile time, where a signed overflow inside SaturatingAdd would itself be an
  // error.
  static_assert(SaturatingAdd(kMax, 1) == kMax && SaturatingAdd(kMin, -1) == kMin);
  static_assert(SaturatingAdd(2, 3) == 5);
}

TEST(UserRecord, DisplaysLikeTheSignedInUser) {
  // The name is empty and the team is personal, so the email is shown. A subscription with id 0
  // counts as none, hence "Free".
  auto user = User::FromJson(nlohmann::json::parse(
      R"({"id": 1, "name": "", "email": "jane@example.com",
          "team": {"id": 2, "name": "Acme", "type": "personal"},
          "subscription": {"id": 0}})"));
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->String(), "jane@example.com (Free)");

  // With a team of type "pro" the team's name takes precedence over "Jane", and the expiry is
  // shown as day, month and year.
  auto counted = UserWithCounters::FromJson(nlohmann::json::parse(
      R"({"id": 1, "name": "Jane", "team": {"name": "Acme", "type": "pro"},
          "subscription": {"id": 4, "expired_at": "2025-03-05T23:30:00+03:00"},
          "tunnels_count": 3})"));
  ASSERT_TRUE(counted) << counted.error().Text();
  EXPECT_EQ(counted->String(), "Acme (Paid till 05.03.2025)");
  EXPECT_EQ(counted->TunnelsCount, 3);
  EXPECT_EQ(counted->ToJson()["tunnels_count"], 3);
  EXPECT_EQ(UserWithCounters{}.String(), "Unnamed (Free)");
}

// Option records drop empty texts, zeros, false, null and empty lists when written, so an option
// cannot be used to send a zero or false. A plain record such as Domain keeps its zero. Keys are
// written in alphabetical order, whatever the order of the Set calls.
TEST(JsonRecords, OptionsLeaveOutEmptyFields) {
  DomainAddOptions options;
  options.Set("name", "example.com");
  options.Set("empty_text", "");
  options.Set("zero", 0);
  options.Set("off", false);
  options.Set("none", nullptr);
  options.Set("no_list", nlohmann::json::array());
  options.Set("on", true);
  options.Set("list", {1});
  EXPECT_EQ(options.ToJson().dump(), R"({"list":[1],"name":"example.com","on":true})");

  Domain plain;
  plain.Set("zero", 0);
  EXPECT_EQ(plain.ToJson().dump(), R"({"zero":0})");
}

// A missing field reads as null instead of failing, and a JSON null decodes into a record. Other
// shapes are refused with an error that names both the shape and the record.
TEST(JsonRecords, DecodeObjectsOnly) {
  auto ok = Domain::FromJson(nlohmann::json::parse(R"({"id": 1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Get("id"), 1);
  EXPECT_TRUE(ok->Get("missing").is_null());
  EXPECT_TRUE(Domain::FromJson(nullptr));
  auto bad = Domain::FromJson(nlohmann::json::parse("[1]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cannot decode array into Domain");
}

}  // namespace
}  // namespace vorn::api::records
