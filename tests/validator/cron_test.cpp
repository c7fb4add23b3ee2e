#include "validator/cron.h"

#include <gtest/gtest.h>

namespace vorn::validator {
namespace {

TEST(CronExpression, AcceptsWhatTheParserAccepts) {
  const char* valid[] = {
      "* * * * *",
      "*/5 * * * *",
      "0 0 1 1 *",
      "0-30/10 8-18 * * mon-fri",
      "0 12 * JAN,jul,December *",
      "0 0 L * *",
      "0 0 LW * *",
      "0 0 15W * *",
      "0 0 * * 5L",
      "0 0 * * 5#3",
      "0 0 ? * sunday",
      "0 0 * * 7",
      "0 0 * * * 2030",          // five fields plus a year
      "30 0 0 * * * 2030-2040",  // seconds first
      "5/15 * * * *",
      "  0   0 * *\t* ",
      "@yearly",
      "@annually",
      "@monthly",
      "@weekly",
      "@daily",
      "@hourly",
  };
  for (const char* e : valid) EXPECT_TRUE(CheckCronExpression(e)) << e;
}

TEST(CronExpression, RejectsMalformed) {
  const char* invalid[] = {
      "",
      "* * * *",
      "* * * * * * * *",
      "60 * * * *",
      "* 24 * * *",
      "* * 0 * *",
      "* * 32 * *",
      "* * * 13 *",
      "* * * * 8",
      "* * * * * 1969",
      "*/0 * * * *",
      "5-1 * * * *",
      "1,,2 * * * *",
      "a * * * *",
      "* * * foo *",
      "* * * * 5#6",
      "* * L * 5W",
      "@reboot",
      "@every 5m",
      "@daily *",
      "-1 * * * *",
      "99999999999 * * * *",
  };
  for (const char* e : invalid) EXPECT_FALSE(CheckCronExpression(e)) << e;
}

}  // namespace
}  // namespace vorn::validator
