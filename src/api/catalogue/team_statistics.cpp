/*
 * Works out how many seats to recommend for a team and converts its counts to and from JSON.
 * Decoding takes the recommendation as sent; it is replaced only when
 * `CalculateRecommendedSubscriptionSeats` is called, so call that after the counts are set.
 */
#include "api/catalogue/team_statistics.h"

#include "api/catalogue/saturating.h"
#include "api/record_fields.h"

namespace vorn::api::records {

void TeamStatistics::CalculateRecommendedSubscriptionSeats() {
  constexpr std::int64_t kMinimumSeats = 5;
  // With 12 active members the result is 17. With none active, 2 members and 1 invitation give 3,
  // which the minimum below raises to 5.
  RecommendedSubscriptionSeats = ActiveMembers != 0 ? SaturatingAdd(ActiveMembers, kMinimumSeats)
                                                    : SaturatingAdd(Members, Invites);
  // Also lifts a negative sum, should the counts be negative.
  if (RecommendedSubscriptionSeats < kMinimumSeats) RecommendedSubscriptionSeats = kMinimumSeats;
}

nlohmann::ordered_json TeamStatistics::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["members"] = Members;
  j["active_members"] = ActiveMembers;
  j["invites"] = Invites;
  j["tunnels"] = Tunnels;
  j["domains"] = Domains;
  j["endpoints"] = Endpoints;
  j["recommended_subscription_seats"] = RecommendedSubscriptionSeats;
  return j;
}

util::Result<TeamStatistics> TeamStatistics::FromJson(const nlohmann::json& value) {
  TeamStatistics s;
  fields::Reader r(value, "TeamStatistics");
  r.Int64("members", s.Members)
      .Int64("active_members", s.ActiveMembers)
      .Int64("invites", s.Invites)
      .Int64("tunnels", s.Tunnels)
      .Int64("domains", s.Domains)
      .Int64("endpoints", s.Endpoints)
      .Int64("recommended_subscription_seats", s.RecommendedSubscriptionSeats);
  // A failed read returns the error and no partial counts.
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return s;
}

}  // namespace vorn::api::records
