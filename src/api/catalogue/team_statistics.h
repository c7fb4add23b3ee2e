#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "util/error.h"

namespace vorn::api::records {

// Counts of a team's members and resources.
struct TeamStatistics {
  std::int64_t Members = 0;
  std::int64_t ActiveMembers = 0;
  std::int64_t Invites = 0;
  std::int64_t Tunnels = 0;
  std::int64_t Domains = 0;
  std::int64_t Endpoints = 0;
  std::int64_t RecommendedSubscriptionSeats = 0;

  // Five seats above the active members, or the members and open invitations when no
  // member is active yet; at least five. Sums stop at the largest count.
  void CalculateRecommendedSubscriptionSeats();

  bool operator==(const TeamStatistics&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<TeamStatistics> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api::records
