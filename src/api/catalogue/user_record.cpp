/*
 * Converts users to and from JSON, with or without resource counters. `WriteJson` and `Read`
 * handle the fields common to both records, and each `ToJson` and `FromJson` wraps them, so a new
 * common field belongs in those two. The counters are handled only by the `UserWithCounters`
 * methods.
 */
#include "api/catalogue/user_record.h"

#include "api/record_fields.h"

namespace vorn::api::records {

// Copies the shared fields into a `UserCli`, so both types print the same text.
std::string User::String() const {
  UserCli same{.ID = ID, .Name = Name, .Email = Email, .Subscription = Subscription, .Team = Team};
  return same.String();
}

// Adds to the object it is given, which lets the counters follow the common keys in the output.
void User::WriteJson(nlohmann::ordered_json& j) const {
  j["id"] = ID;
  j["name"] = Name;
  j["email"] = Email;
  j["avatar_url"] = AvatarURL;
  j["language"] = Language;
  // An absent subscription or team leaves its key out instead of writing null.
  if (Subscription) j["subscription"] = Subscription->ToJson();
  if (Team) j["team"] = Team->ToJson();
  j["created_at"] = fields::TimeJson(CreatedAt);
}

// `record` is the name given to the reader, so the caller decides which type the fields are read
// as. Fields may already be changed when this fails.
util::Status User::Read(const nlohmann::json& value, std::string_view record) {
  fields::Reader r(value, record);
  r.Int64("id", ID)
      .String("name", Name)
      .String("email", Email)
      .String("avatar_url", AvatarURL)
      .String("language", Language)
      .Record("subscription", Subscription)
      .Record("team", Team)
      .Time("created_at", CreatedAt);
  return r.Status();
}

nlohmann::ordered_json User::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  WriteJson(j);
  return j;
}

util::Result<User> User::FromJson(const nlohmann::json& value) {
  User u;
  if (auto st = u.Read(value, "User"); !st) return util::Fail(st.error());
  return u;
}

nlohmann::ordered_json UserWithCounters::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  WriteJson(j);
  j["tunnels_count"] = TunnelsCount;
  j["domains_count"] = DomainsCount;
  j["endpoints_count"] = EndpointsCount;
  j["api_keys_count"] = ApiKeysCount;
  return j;
}

util::Result<UserWithCounters> UserWithCounters::FromJson(const nlohmann::json& value) {
  UserWithCounters u;
  if (auto st = u.Read(value, "UserWithCounters"); !st) return util::Fail(st.error());
  // A second reader goes over the same object for the counters, after the common fields have been
  // read without error.
  fields::Reader r(value, "UserWithCounters");
  r.Int64("tunnels_count", u.TunnelsCount)
      .Int64("domains_count", u.DomainsCount)
      .Int64("endpoints_count", u.EndpointsCount)
      .Int64("api_keys_count", u.ApiKeysCount);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return u;
}

}  // namespace vorn::api::records
