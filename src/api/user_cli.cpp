/*
 * Converts the signed-in user's record and its nested parts between JSON and structs, and builds
 * the one-line label for that user. UserCli delegates each part it holds to the part's own ToJson,
 * while MemberShort writes into an object its caller owns, so that MemberSelf stays flat. Reading
 * fills a local struct through one chained fields::Reader and returns it only if the reader's
 * status is good. The key names must match in both directions, since nothing else ties writing to
 * reading.
 */
#include "api/user_cli.h"

#include "api/record_fields.h"

namespace vorn::api {

nlohmann::ordered_json SubscriptionShort::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["active"] = Active;
  j["expired"] = Expired;
  j["in_grace_period"] = InGracePeriod;
  j["expired_at"] = fields::TimeJson(ExpiredAt);
  return j;
}

util::Result<SubscriptionShort> SubscriptionShort::FromJson(const nlohmann::json& value) {
  SubscriptionShort s;
  fields::Reader r(value, "SubscriptionShort");
  r.Int64("id", s.ID)
      .Bool("active", s.Active)
      .Bool("expired", s.Expired)
      .Bool("in_grace_period", s.InGracePeriod)
      .Time("expired_at", s.ExpiredAt);
  // One check covers the whole chain above; on failure the partly filled local is dropped, so a
  // caller gets a full record or an error.
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return s;
}

nlohmann::ordered_json TeamShort::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["slug"] = Slug;
  j["type"] = Type;
  return j;
}

util::Result<TeamShort> TeamShort::FromJson(const nlohmann::json& value) {
  TeamShort t;
  fields::Reader r(value, "TeamShort");
  r.Int64("id", t.ID).String("name", t.Name).String("slug", t.Slug).String("type", t.Type);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return t;
}

// Adds to the caller's object and leaves its other keys alone, but overwrites any of these six
// that are already there.
void MemberShort::WriteJson(nlohmann::ordered_json& j) const {
  j["id"] = ID;
  j["role"] = Role;
  j["active"] = Active;
  j["name"] = Name;
  j["email"] = Email;
  j["avatar_url"] = AvatarURL;
}

util::Result<MemberShort> MemberShort::FromJson(const nlohmann::json& value) {
  MemberShort m;
  fields::Reader r(value, "MemberShort");
  r.Int64("id", m.ID)
      .String("role", m.Role)
      .Bool("active", m.Active)
      .String("name", m.Name)
      .String("email", m.Email)
      .String("avatar_url", m.AvatarURL);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return m;
}

nlohmann::ordered_json MemberSelf::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Comes first because ordered_json keeps insertion order: the member keys precede the flags.
  // Without a Member they are left out, not written as defaults, so FromJson gives an empty Member
  // again.
  if (Member) Member->WriteJson(j);
  j["is_ssh_user_keys_allowed"] = IsSSHUserKeysAllowed;
  j["is_ssh_team_keys_allowed"] = IsSSHTeamKeysAllowed;
  j["is_desktop_app_banner_viewed"] = IsDesktopAppBannerViewed;
  j["is_gift_card_banner_viewed"] = IsGiftCardBannerViewed;
  j["is_gta_banner_viewed"] = IsGTABannerViewed;
  return j;
}

util::Result<MemberSelf> MemberSelf::FromJson(const nlohmann::json& value) {
  MemberSelf m;
  fields::Reader r(value, "MemberSelf");
  r.Bool("is_ssh_user_keys_allowed", m.IsSSHUserKeysAllowed)
      .Bool("is_ssh_team_keys_allowed", m.IsSSHTeamKeysAllowed)
      .Bool("is_desktop_app_banner_viewed", m.IsDesktopAppBannerViewed)
      .Bool("is_gift_card_banner_viewed", m.IsGiftCardBannerViewed)
      .Bool("is_gta_banner_viewed", m.IsGTABannerViewed);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  // The member part exists when any of its keys was sent.
  for (const char* key : {"id", "role", "active", "name", "email", "avatar_url"}) {
    // Tests presence, not value: {"role": "x"} misses on "id" and matches on "role". One match is
    // enough, because MemberShort::FromJson gets the whole object and picks out its own keys.
    if (value.contains(key)) {
      auto member = MemberShort::FromJson(value);
      if (!member) return util::Fail(member.error());
      m.Member = std::move(*member);
      break;
    }
  }
  return m;
}

std::string UserCli::String() const {
  std::string name = Name.empty() ? Email : Name;
  // Must run before the "Unnamed" fallback, which then also covers a team with an empty name.
  if (Team && Team->Type != "personal") name = Team->Name;
  if (name.empty()) name = "Unnamed";
  std::string plan = "Free";
  // An id of 0, the default, counts as no subscription; the plan text depends on the id alone, not
  // on the Active or Expired flags.
  if (Subscription && Subscription->ID != 0) {
    plan = "Paid till " + Subscription->ExpiredAt.FormatDayMonthYear();
  }
  return name + " (" + plan + ")";
}

nlohmann::ordered_json UserCli::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["email"] = Email;
  // An empty optional leaves its key out instead of writing null.
  if (Subscription) j["subscription"] = Subscription->ToJson();
  if (Team) j["team"] = Team->ToJson();
  if (Member) j["member"] = Member->ToJson();
  return j;
}

util::Result<UserCli> UserCli::FromJson(const nlohmann::json& value) {
  UserCli u;
  fields::Reader r(value, "UserCli");
  r.Int64("id", u.ID)
      .String("name", u.Name)
      .String("email", u.Email)
      .Record("subscription", u.Subscription)
      .Record("team", u.Team)
      .Record("member", u.Member);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return u;
}

}  // namespace vorn::api
