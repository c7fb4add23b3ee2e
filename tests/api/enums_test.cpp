/*
 * Pins the exact texts of the API enums, the lookups from text back to member, and a few fixed
 * tables. The expected values are literals, so a changed spelling or table entry fails here.
 */
#include "api/enums.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorn::api {
namespace {

TEST(Enums, TextsByMemberAndBack) {
  EXPECT_EQ(Text(TeamType::Pro), "pro");
  EXPECT_EQ(Text(Location::Global), "global");
  EXPECT_EQ(Text(MonitorType::Icmp), "icmp");
  EXPECT_EQ(Text(AbuseReportStatus::PartiallyProcessed), "PARTIALLY_PROCESSED");
  EXPECT_EQ(Text(DomainZoneStatus::Verified), "verified");
  // Numbers that belong to no member, above or below the range, give an empty text.
  EXPECT_EQ(Text(static_cast<TeamType>(2)), "");
  EXPECT_EQ(Text(static_cast<TeamType>(-1)), "");

  EXPECT_EQ(FromText<ShopCountry>("Armenia"), ShopCountry::Armenia);
  // The lookup is case sensitive, and an unknown text gives no member.
  EXPECT_EQ(FromText<ShopCountry>("armenia"), std::nullopt);
  EXPECT_EQ(FromText<MonitorAlertReason>("not_running"), MonitorAlertReason::NotRunning);
  // The display text is separate from the plain text: Down shows as "Failed" but is written
  // "down".
  EXPECT_EQ(DisplayText(MonitorStatus::Up), "Healthy");
  EXPECT_EQ(DisplayText(MonitorStatus::Down), "Failed");
  EXPECT_EQ(Text(MonitorStatus::Down), "down");
}

TEST(Enums, PaidTeamIsExactlyPro) {
  EXPECT_TRUE(IsPaidTeamType("pro"));
  EXPECT_FALSE(IsPaidTeamType("Pro"));
  EXPECT_FALSE(IsPaidTeamType("personal"));
  EXPECT_FALSE(IsPaidTeamType(""));
}

TEST(Enums, FixedTables) {
  EXPECT_EQ(kInterfaceLanguages.size(), 2u);
  EXPECT_TRUE(IsInterfaceLanguage("en"));
  EXPECT_TRUE(IsInterfaceLanguage("ru"));
  EXPECT_FALSE(IsInterfaceLanguage("de"));
  EXPECT_EQ(NotificationSpan(NotificationType::SidebarUsersWithoutSubscription),
            std::chrono::hours(-72));
  using namespace std::chrono;
  EXPECT_EQ(ClientDate("vorn/0.16")->time_since_epoch(),
            sys_days(year(2024) / December / 1).time_since_epoch());
  // 1730419200 seconds are 20028 whole days, which is midnight UTC on 1 November 2024.
  EXPECT_EQ(sys_seconds(*ClientDate("vorn/0.15")).time_since_epoch().count(), 1730419200);
  EXPECT_EQ(ClientDate("vorn/0.14"), std::nullopt);
  EXPECT_EQ(NumberedName(269461), "vorn_news");
  EXPECT_EQ(NumberedName(1), std::nullopt);
}

}  // namespace
}  // namespace vorn::api
