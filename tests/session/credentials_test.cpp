/*
 * Pins down how a login's credentials are stored, filled in and judged for validity. The JSON
 * tests fix the exact text that `Encode` writes and what `Decode` accepts or refuses; the next
 * group turns a token response with lifetimes in seconds into absolute expiry times; the last
 * table checks when an access token still counts as valid. Most tests pass the current time in, so
 * that their results are exact.
 */
#include "session/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace vorn::session {
namespace {

using namespace std::chrono;

// A helper that returns a value cannot use the ASSERT macros, so a bad literal is recorded as a
// failure and the test goes on with the zero time.
api::Time At(std::string_view text) {
  auto t = api::Time::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(api::Time());
}

// The whole text is compared, so key order counts as well as values. The fraction .120000000 must
// come out as .12, and fields left unset are written with their zero values rather than left out.
TEST(CredentialsJson, WritesEveryKeyInOrderWithZoneOffsetsAndTrimmedFractions) {
  Credentials c;
  c.AccessToken = "at";
  c.Expiry = At("2024-03-05T17:07:09.120000000+03:00");
  c.RefreshToken = "rt";
  c.SessionID = 42;
  c.ClientType = "desktop";
  c.TeamID = -7;
  c.Hostname = "box";
  EXPECT_EQ(c.Encode(),
            R"({"access_token":"at","expiry":"2024-03-05T17:07:09.12+03:00","refresh_token":"rt",)"
            R"("refresh_expiry":"0001-01-01T00:00:00Z","session_id":42,"client_type":"desktop",)"
            R"("team_id":-7,"hostname":"box"})");

  EXPECT_EQ(Credentials().Encode(),
            R"({"access_token":"","expiry":"0001-01-01T00:00:00Z","refresh_token":"",)"
            R"("refresh_expiry":"0001-01-01T00:00:00Z","session_id":0,"client_type":"",)"
            R"("team_id":0,"hostname":""})");
}

TEST(CredentialsJson, RoundTripKeepsInstantOffsetAndNanoseconds) {
  Credentials c;
  c.AccessToken = "a";
  c.Expiry = At("2030-12-31T23:59:59.999999999-05:30");
  c.RefreshExpiry = At("2031-01-01T00:00:00Z");
  auto back = Credentials::Decode(c.Encode());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);
  // The printed form shows the offset and all nine digits of the fraction, whatever the comparison
  // above takes into account.
  EXPECT_EQ(back->Expiry.Format(), "2030-12-31T23:59:59.999999999-05:30");
}

// Absent keys and a null leave a field at its default, and an unknown key is skipped along with
// its nested value.
TEST(CredentialsJson, ReadsLeniently) {
  auto c = Credentials::Decode(
      R"({"refresh_token":"r","session_id":9,"unknown":{"x":[1,2]},"hostname":null,)"
      R"("expiry":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->RefreshToken, "r");
  EXPECT_EQ(c->SessionID, 9);
  EXPECT_EQ(c->AccessToken, "");
  EXPECT_EQ(c->Hostname, "");
  EXPECT_TRUE(c->Expiry.IsZero());
  EXPECT_TRUE(c->RefreshExpiry.IsZero());
}

// Errors are matched by substring, mostly the name of the offending key. The first record breaks
// off inside the token, and its error must not repeat that token, since error texts tend to end up
// in logs.
TEST(CredentialsJson, RejectsMalformedRecordsWithoutQuotingThem) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"access_token":"at_secretvalue)", "invalid JSON"},
      {R"(["access_token"])", ""},
      {R"({"session_id":"12"})", "session_id"},
      {R"({"session_id":1.5})", "session_id"},
      {R"({"expiry":"yesterday"})", "expiry"},
      {R"({"access_token":5})", "access_token"},
      {"", "invalid JSON"},
  };
  for (const auto& tc : cases) {
    auto c = Credentials::Decode(tc.text);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_NE(c.error().Text().find(tc.want), std::string::npos) << c.error().Text();
    EXPECT_EQ(c.error().Text().find("secretvalue"), std::string::npos) << c.error().Text();
  }
}

TEST(CredentialsFromResponse, FillsLifetimesAndSession) {
  // The half second shows that the fraction survives: a lifetime of 3600 s must give 11:00:00.5,
  // not 11:00:00.
  const auto now = sys_days(year(2024) / 5 / 1) + 10h + 500ms;
  api::ClientLoginTokenResponse r;
  r.AccessToken = "at";
  r.ExpiresIn = 3600;
  r.RefreshToken = "rt";
  r.RefreshTokenExpiresIn = 86400;
  r.Session = api::ClientLoginSession{7, "desktop", "v0.5.0", "host", 3};

  Credentials c = credentialsFromResponse(r, now);
  EXPECT_EQ(c.AccessToken, "at");
  EXPECT_EQ(c.Expiry.ToSystem(), now + 1h);
  EXPECT_EQ(c.RefreshToken, "rt");
  EXPECT_EQ(c.RefreshExpiry.ToSystem(), now + 24h);
  EXPECT_EQ(c.SessionID, 7);
  EXPECT_EQ(c.ClientType, "desktop");
  EXPECT_EQ(c.TeamID, 3);
  EXPECT_EQ(c.Hostname, "host");
}

TEST(CredentialsFromResponse, NoRefreshLifetimeOrSessionLeavesZeroValues) {
  const auto now = system_clock::now();
  // Zero and a negative lifetime both have to mean "no expiry known". Added to `now` instead, they
  // would give a time at or before the present.
  for (std::int64_t refreshLifetime : {0, -5}) {
    api::ClientLoginTokenResponse r;
    r.AccessToken = "at";
    r.ExpiresIn = 60;
    r.RefreshTokenExpiresIn = refreshLifetime;
    Credentials c = credentialsFromResponse(r, now);
    EXPECT_TRUE(c.RefreshExpiry.IsZero());
    EXPECT_NE(c.Encode().find(R"("refresh_expiry":"0001-01-01T00:00:00Z")"), std::string::npos);
    auto back = Credentials::Decode(c.Encode());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->RefreshExpiry.IsZero());
    EXPECT_EQ(c.SessionID, 0);
    EXPECT_EQ(c.TeamID, 0);
    EXPECT_EQ(c.ClientType, "");
    EXPECT_EQ(c.Hostname, "");
  }
}

TEST(CredentialsFromResponse, WritesTheLocalZoneOffset) {
  // The expiry is 10:01 UTC, which is 13:01 at +03:00. `tzset` makes the C library take up the
  // changed TZ.
  testing::ScopedEnv tz("TZ", "Europe/Moscow");
  tzset();
  api::ClientLoginTokenResponse r;
  r.ExpiresIn = 60;
  Credentials c = credentialsFromResponse(r, sys_days(year(2024) / 5 / 1) + 10h);
  EXPECT_EQ(c.Expiry.Format(), "2024-05-01T13:01:00+03:00");
}

// Lifetimes this large do not fit in 64-bit nanoseconds. Wrapped around, INT64_MAX seconds would
// become one second before `now`, and INT64_MIN seconds would become `now` itself, so both
// comparisons catch a plain multiplication. The bound of 50 years is loose and leaves open which
// far date is chosen.
TEST(CredentialsFromResponse, AbsurdLifetimesDoNotOverflow) {
  const auto now = system_clock::now();
  api::ClientLoginTokenResponse r;
  r.AccessToken = "at";
  r.ExpiresIn = INT64_MAX;
  r.RefreshTokenExpiresIn = INT64_MAX;
  Credentials c = credentialsFromResponse(r, now);
  EXPECT_GT(c.Expiry.ToSystem(), now + 24h * 365 * 50);
  r.ExpiresIn = INT64_MIN;
  c = credentialsFromResponse(r, now);
  EXPECT_LT(c.Expiry.ToSystem(), now);
  EXPECT_FALSE(c.accessValid(0s));
}

TEST(CredentialsAccessValid, Table) {
  const auto now = sys_days(year(2024) / 1 / 1) + 12h;
  const struct {
    const char* name;
    std::string token;
    // Takes 5min + 1ns only where the system clock ticks in nanoseconds; with a coarser clock the
    // table would not compile.
    system_clock::duration expiresIn;
    nanoseconds skew;
    bool want;
  } cases[] = {
      {"empty token never valid", "", 10h, 0s, false},
      {"fresh", "at", 10min, 5min, true},
      {"inside the margin", "at", 4min, 5min, false},
      {"exactly at the margin", "at", 5min, 5min, false},
      {"just outside the margin", "at", 5min + 1ns, 5min, true},
      {"no skew, not yet expired", "at", 1s, 0s, true},
      {"no skew, expired", "at", -1s, 0s, false},
  };
  for (const auto& tc : cases) {
    Credentials c;
    c.AccessToken = tc.token;
    c.Expiry = api::Time::FromSystem(now + tc.expiresIn);
    // Valid means that the expiry lies strictly later than `now` plus the margin: with a margin of
    // 5 minutes, an expiry exactly 5 minutes away is refused and one a nanosecond later is
    // accepted.
    EXPECT_EQ(c.accessValidAt(tc.skew, now), tc.want) << tc.name;
  }
  Credentials unset;
  unset.AccessToken = "at";
  EXPECT_FALSE(unset.accessValidAt(0s, now)) << "an unset expiry lies in the past";
}

}  // namespace
}  // namespace vorn::session
