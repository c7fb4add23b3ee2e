#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/time.h"
#include "api/user_cli.h"
#include "util/error.h"

namespace vorn::api::records {

// A user account as the service describes it.
struct User {
  std::int64_t ID = 0;
  std::string Name;
  std::string Email;
  std::string AvatarURL;
  std::string Language;
  std::optional<SubscriptionShort> Subscription;
  std::optional<TeamShort> Team;
  Time CreatedAt;

  // "Jane (Free)", "Acme (Paid till 05.03.2025)", "Unnamed (Free)": the same text as the
  // signed-in user's.
  std::string String() const;

  bool operator==(const User&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<User> FromJson(const nlohmann::json& value);

 protected:
  void WriteJson(nlohmann::ordered_json& out) const;
  util::Status Read(const nlohmann::json& value, std::string_view record);
};

// A user with the counts of what the account holds, at the same level of the object.
struct UserWithCounters : User {
  std::int64_t TunnelsCount = 0;
  std::int64_t DomainsCount = 0;
  std::int64_t EndpointsCount = 0;
  std::int64_t ApiKeysCount = 0;

  bool operator==(const UserWithCounters&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<UserWithCounters> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api::records
