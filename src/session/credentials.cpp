/*
 * Turns a token endpoint answer into a session record, and the record into JSON text and back.
 * Relative lifetimes become absolute instants when the record is built, so checking validity later
 * is a plain comparison with the clock. ToJson and FromJson use the same eight keys and must
 * change together.
 */
#include "session/credentials.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "api/record_fields.h"

namespace vorn::session {
namespace {

using namespace std::chrono;

// Lifetimes come from the network; a century is far beyond any real one and keeps the
// nanosecond arithmetic below from overflowing.
constexpr std::int64_t kMaxLifetimeSeconds = std::int64_t{100} * 366 * 24 * 3600;

system_clock::time_point AddSeconds(system_clock::time_point from, std::int64_t secs) {
  // Clamped before the conversion to nanoseconds: the bound is 3,162,240,000 s, about 3.2e18 ns,
  // which added to a present-day time still fits the 9.2e18 of a signed 64-bit count.
  secs = std::clamp(secs, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  return from + seconds(secs);
}

}  // namespace

bool Credentials::accessValid(nanoseconds skew) const {
  return accessValidAt(skew, system_clock::now());
}

bool Credentials::accessValidAt(nanoseconds skew, system_clock::time_point now) const {
  if (AccessToken.empty()) return false;
  // With a skew of 30 s and an expiry at 12:00:00, the token is valid at 11:59:29 and no longer at
  // 11:59:30.
  return now + skew < Expiry.ToSystem();
}

nlohmann::ordered_json Credentials::ToJson() const {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["access_token"] = AccessToken;
  j["expiry"] = Expiry.Format();
  j["refresh_token"] = RefreshToken;
  j["refresh_expiry"] = RefreshExpiry.Format();
  j["session_id"] = SessionID;
  j["client_type"] = ClientType;
  j["team_id"] = TeamID;
  j["hostname"] = Hostname;
  return j;
}

std::string Credentials::Encode() const {
  // Replace rather than throw on text that is not UTF-8: a record is always storable.
  return ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

util::Result<Credentials> Credentials::FromJson(const nlohmann::json& value) {
  Credentials c;
  api::fields::Reader r(value, "Credentials");
  r.String("access_token", c.AccessToken)
      .Time("expiry", c.Expiry)
      .String("refresh_token", c.RefreshToken)
      .Time("refresh_expiry", c.RefreshExpiry)
      .Int64("session_id", c.SessionID)
      .String("client_type", c.ClientType)
      .Int64("team_id", c.TeamID)
      .String("hostname", c.Hostname);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return c;
}

util::Result<Credentials> Credentials::Decode(std::string_view text) {
  // The parser's own message quotes the text around the fault, which may be a token.
  nlohmann::json json;
  // parse_error derives from exception, so its handler has to come first for the byte position to
  // be reported.
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return util::Fail(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    return util::Fail("invalid JSON");
  }
  return FromJson(json);
}

api::Time LocalTime(system_clock::time_point instant) {
  // Whole seconds are enough to look up the offset, which can change with daylight saving; the
  // instant itself is passed on unrounded.
  std::time_t t = system_clock::to_time_t(instant);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return api::Time::FromSystem(instant);
  return api::Time::FromSystem(instant, seconds(local.tm_gmtoff));
}

Credentials credentialsFromResponse(const api::ClientLoginTokenResponse& response,
                                    system_clock::time_point now) {
  Credentials c;
  c.AccessToken = response.AccessToken;
  c.Expiry = LocalTime(AddSeconds(now, response.ExpiresIn));
  c.RefreshToken = response.RefreshToken;
  // Zero or less leaves RefreshExpiry unset, meaning no limit. The access token has no such case:
  // an ExpiresIn of 0 gives an expiry of `now`.
  if (response.RefreshTokenExpiresIn > 0) {
    c.RefreshExpiry = LocalTime(AddSeconds(now, response.RefreshTokenExpiresIn));
  }
  if (response.Session) {
    c.SessionID = response.Session->ID;
    c.ClientType = response.Session->ClientType;
    c.TeamID = response.Session->TeamID;
    c.Hostname = response.Session->Hostname;
  }
  return c;
}

}  // namespace vorn::session
