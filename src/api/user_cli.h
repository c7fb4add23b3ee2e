#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/time.h"
#include "util/error.h"

namespace vorn::api {

struct SubscriptionShort {
  std::int64_t ID = 0;
  bool Active = false;
  bool Expired = false;
  bool InGracePeriod = false;
  Time ExpiredAt;

  bool operator==(const SubscriptionShort&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<SubscriptionShort> FromJson(const nlohmann::json& value);
};

struct TeamShort {
  std::int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Type;  // "personal" for a user's own team, "pro" for a paid one

  bool operator==(const TeamShort&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<TeamShort> FromJson(const nlohmann::json& value);
};

struct MemberShort {
  std::int64_t ID = 0;
  std::string Role;
  bool Active = false;
  std::string Name;
  std::string Email;
  std::string AvatarURL;

  bool operator==(const MemberShort&) const = default;
  void WriteJson(nlohmann::ordered_json& out) const;
  static util::Result<MemberShort> FromJson(const nlohmann::json& value);
};

// The member record of the signed-in user: the `MemberShort` keys (when present) at the
// same level as the banner flags.
struct MemberSelf {
  std::optional<MemberShort> Member;
  bool IsSSHUserKeysAllowed = false;
  bool IsSSHTeamKeysAllowed = false;
  bool IsDesktopAppBannerViewed = false;
  bool IsGiftCardBannerViewed = false;
  bool IsGTABannerViewed = false;

  bool operator==(const MemberSelf&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<MemberSelf> FromJson(const nlohmann::json& value);
};

// The signed-in user as the service describes it.
struct UserCli {
  std::int64_t ID = 0;
  std::string Name;
  std::string Email;
  std::optional<SubscriptionShort> Subscription;
  std::optional<TeamShort> Team;
  std::optional<MemberSelf> Member;

  bool operator==(const UserCli&) const = default;

  // "Jane (Free)", "Acme (Paid till 05.03.2025)", "Unnamed (Free)".
  std::string String() const;

  nlohmann::ordered_json ToJson() const;
  static util::Result<UserCli> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api
