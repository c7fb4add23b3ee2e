/*
 * Ties each enumeration to the texts used for it outside the program, and adds a few small lookups
 * keyed by such values or by plain strings and numbers. The macro specialises a table per
 * enumeration; `Text` indexes that table by the member's number and `FromText` searches it for the
 * position, so the two are inverse for members in the table. Everything is constexpr and keeps no
 * state. A value that is not known gives an empty view, an empty optional or false, never an
 * error.
 */
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vorn::api {

// The service's small closed vocabularies. Each enumeration's member n has the text in
// position n of its table; texts compare exactly. The tables are constants, so they may be
// read from any thread.

template <class E>
struct EnumTexts;  // specialised below: `static constexpr std::array texts`

// The array's length is deduced from the texts, so a forgotten text still compiles: the last
// member then has no entry and `Text` gives "" for it. Insert a member and its text at the same
// position.
#define VORN_ENUM_TEXTS(Enum, ...)                                                      \
  template <>                                                                           \
  struct EnumTexts<Enum> {                                                              \
    static constexpr std::array texts = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// Unknown is number 0, so a value-initialised Location reads as "unknown" rather than as a real
// place.
enum class Location : std::int32_t { Unknown, Ru, Nl, Global };
VORN_ENUM_TEXTS(Location, "unknown", "ru", "nl", "global");

enum class BannerPosition : std::int32_t { None, CliTop, WebTop, Olmar };
VORN_ENUM_TEXTS(BannerPosition, "none", "cli_top", "web_top", "olmar");

enum class DomainType : std::int32_t { Dynamic, Static, External, Free };
VORN_ENUM_TEXTS(DomainType, "dynamic", "static", "external", "free");

// These texts are capitalised, unlike most tables here: "russia" finds no member.
enum class ShopCountry : std::int32_t { Russia, Armenia };
VORN_ENUM_TEXTS(ShopCountry, "Russia", "Armenia");

// Numbers fall as the role grows, from PrimaryOwner at 0 to Member at 3, the reverse of
// SecretsAccessLevel.
enum class TeamRole : std::int32_t { PrimaryOwner, Owner, Admin, Member };
VORN_ENUM_TEXTS(TeamRole, "primary_owner", "owner", "admin", "member");

enum class TeamType : std::int32_t { Personal, Pro };
VORN_ENUM_TEXTS(TeamType, "personal", "pro");

enum class OrganizationStatus : std::int32_t { ReviewRequired, Review, Verified, Declined };
VORN_ENUM_TEXTS(OrganizationStatus, "review_required", "review", "verified", "declined");

// Shares the texts "dynamic" and "static" with DomainType but is a type of its own.
enum class EndpointType : std::int32_t { Dynamic, Static };
VORN_ENUM_TEXTS(EndpointType, "dynamic", "static");

enum class NotificationType : std::int32_t { SidebarUsersWithoutSubscription };
VORN_ENUM_TEXTS(NotificationType, "sidebar_users_without_subscription");

// Static is 0 here but 1 in DomainType and EndpointType, so convert between these types by text,
// not by number.
enum class UserTokenType : std::int32_t { Static, Temporal };
VORN_ENUM_TEXTS(UserTokenType, "static", "temporal");

// Upper-case texts: "pending" is found in CertificateRequestStage but not here.
enum class AbuseReportStatus : std::int32_t { Pending, Processed, PartiallyProcessed };
VORN_ENUM_TEXTS(AbuseReportStatus, "PENDING", "PROCESSED", "PARTIALLY_PROCESSED");

enum class AbuseReportHostnameStatus : std::int32_t { Pending, Banned, Unbanned, Ignore };
VORN_ENUM_TEXTS(AbuseReportHostnameStatus, "PENDING", "BANNED", "UNBANNED", "IGNORE");

// DnsVerified (3) and Verified (4) are separate states; a test for one does not cover the other.
enum class DomainZoneStatus : std::int32_t { Unknown, DnsCheck, DnsFailed, DnsVerified, Verified };
VORN_ENUM_TEXTS(DomainZoneStatus, "unknown", "dns_check", "dns_failed", "dns_verified", "verified");

enum class IpRuleAction : std::int32_t { Allow, Deny };
VORN_ENUM_TEXTS(IpRuleAction, "allow", "deny");

enum class SessionPermissionType : std::int32_t { Passwords };
VORN_ENUM_TEXTS(SessionPermissionType, "passwords");

enum class CertificateRequestStage : std::int32_t { Pending, Approved, Rejected };
VORN_ENUM_TEXTS(CertificateRequestStage, "pending", "approved", "rejected");

enum class BastionAccessRequestStatus : std::int32_t { Pending, Approved, Rejected };
VORN_ENUM_TEXTS(BastionAccessRequestStatus, "pending", "approved", "rejected");

enum class SecretsSecretVisibility : std::int32_t { Masked, Unmasked, Restricted };
VORN_ENUM_TEXTS(SecretsSecretVisibility, "masked", "unmasked", "restricted");

enum class SecretsConfigType : std::int32_t { Original, Duplicate, Personal };
VORN_ENUM_TEXTS(SecretsConfigType, "original", "duplicate", "personal");

enum class SecretsChangeRequestStatus : std::int32_t { Open, Closed };
VORN_ENUM_TEXTS(SecretsChangeRequestStatus, "open", "closed");

// Not the same set as SecretsChangeRequestStatus: only "open" is common to both, and "closed"
// finds no member here.
enum class SecretsChangeRequestUnitStatus : std::int32_t { Open, Draft, Canceled, Applied };
VORN_ENUM_TEXTS(SecretsChangeRequestUnitStatus, "open", "draft", "canceled", "applied");

enum class SecretsChangeRequestPolicyAutoAssign : std::int32_t { Never, All };
VORN_ENUM_TEXTS(SecretsChangeRequestPolicyAutoAssign, "never", "all");

// Ordered from least to most access, None at 0 to Admin at 3; keep that order if levels are
// compared by number.
enum class SecretsAccessLevel : std::int32_t { None, Viewer, Editor, Admin };
VORN_ENUM_TEXTS(SecretsAccessLevel, "none", "viewer", "editor", "admin");

enum class ServiceTokenType : std::int32_t { Secrets };
VORN_ENUM_TEXTS(ServiceTokenType, "secrets");

enum class ServiceTokenAccess : std::int32_t { Read, Write };
VORN_ENUM_TEXTS(ServiceTokenAccess, "read", "write");

enum class MonitorType : std::int32_t { Job, Heartbeat, Http, Tcp, Dns, Icmp };
VORN_ENUM_TEXTS(MonitorType, "job", "heartbeat", "http", "tcp", "dns", "icmp");

// `DisplayText` holds a second table in this same order, so a new or moved member has to be
// changed there too.
enum class MonitorStatus : std::int32_t { New, Up, Running, Down };
VORN_ENUM_TEXTS(MonitorStatus, "new", "up", "running", "down");

enum class MonitorEventType : std::int32_t { Ping, Start, Finish, Fail, Pause, Resume };
VORN_ENUM_TEXTS(MonitorEventType, "ping", "start", "finish", "fail", "pause", "resume");

// None has a text of its own, "none", which differs from the "" that `Text` gives for a number
// outside the table.
enum class MonitorAlertReason : std::int32_t { None, Fail, LongRunning, NotRunning, Recovery };
VORN_ENUM_TEXTS(MonitorAlertReason, "none", "fail", "long_running", "not_running", "recovery");

#undef VORN_ENUM_TEXTS

// The member's text; "" for a number outside the table.
template <class E>
constexpr std::string_view Text(E member) {
  constexpr auto& texts = EnumTexts<E>::texts;
  // Widening to a signed 64-bit number lets one range check catch negative values as well as large
  // ones. Location::Nl gives n = 2 and "nl"; a Location cast from 4 fails the check, as its table
  // has four texts, 0 to 3.
  auto n = static_cast<std::int64_t>(std::to_underlying(member));
  if (n < 0 || n >= static_cast<std::int64_t>(texts.size())) return {};
  return texts[static_cast<std::size_t>(n)];
}

// The member whose text is exactly `text`.
template <class E>
constexpr std::optional<E> FromText(std::string_view text) {
  constexpr auto& texts = EnumTexts<E>::texts;
  // The position found is the member's number: "nl" matches at i = 2, which is Location::Nl. If a
  // text stood twice in a table, the first position would win.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// How a monitor's status is shown to people: "New", "Healthy", "Running", "Failed".
constexpr std::string_view DisplayText(MonitorStatus status) {
  // Wording for people differs from the exchanged text: Up is "up" in `Text` but "Healthy" here,
  // and Down is "Failed". The result must not be fed to `FromText`.
  constexpr std::array<std::string_view, 4> kDisplay = {"New", "Healthy", "Running", "Failed"};
  auto n = static_cast<std::int64_t>(std::to_underlying(status));
  if (n < 0 || n >= static_cast<std::int64_t>(kDisplay.size())) return {};
  return kDisplay[static_cast<std::size_t>(n)];
}

// A team of type "pro" is a paid team; any other text ("Pro" included) is not.
constexpr bool IsPaidTeamType(std::string_view teamType) {
  return teamType == Text(TeamType::Pro);
}

// The languages the interface can be shown in.
inline constexpr std::array<std::string_view, 2> kInterfaceLanguages = {"en", "ru"};

// Exact comparison: "EN" and "en-US" are both refused, so a caller has to reduce a locale to its
// bare lower-case language first.
constexpr bool IsInterfaceLanguage(std::string_view language) {
  for (std::string_view l : kInterfaceLanguages) {
    if (l == language) return true;
  }
  return false;
}

// How far from its reference time a notification of the type applies.
constexpr std::optional<std::chrono::hours> NotificationSpan(NotificationType type) {
  // The span is negative, so adding it to the reference time goes back three days. Other values
  // have no span, which is not the same as a span of zero.
  if (type == NotificationType::SidebarUsersWithoutSubscription) return std::chrono::hours(-72);
  return std::nullopt;
}

// The release date of a client version ("vorn/0.16").
constexpr std::optional<std::chrono::sys_days> ClientDate(std::string_view client) {
  using namespace std::chrono;
  // The array's size is written out, so it must grow with each new entry. Names match whole:
  // "vorn/0.16.1" has no date.
  constexpr std::array<std::pair<std::string_view, sys_days>, 2> kDates = {{
      {"vorn/0.16", sys_days(year(2024) / December / 1)},
      {"vorn/0.15", sys_days(year(2024) / November / 1)},
  }};
  for (const auto& [name, date] : kDates) {
    if (name == client) return date;
  }
  return std::nullopt;
}

// Names the service gives to some numeric identifiers.
constexpr std::optional<std::string_view> NumberedName(std::int64_t number) {
  // The view points at a string literal and so stays valid for the life of the program.
  if (number == 269461) return std::string_view("vorn_news");
  return std::nullopt;
}

}  // namespace vorn::api
