/*
 * Checks from tables when AvailableUpdate offers a newer version, and how ParseSemVer and Compare
 * read and order versions. The first test separates three outcomes: an update, no update and an
 * error. The second compares neighbours in a sorted list, then tries malformed text.
 */
#include <gtest/gtest.h>

#include "client/client.h"
#include "util/semver.h"

namespace vorn::client {
namespace {

TEST(AvailableUpdateTest, OnlyANewerLatestVersionIsAnUpdate) {
  struct Case {
    std::string current, latest;
    // Empty means success with nothing to offer. The pair holds normalised text: a leading v is
    // dropped and missing parts become zero, so "v2" is expected as "2.0.0".
    std::optional<std::pair<std::string, std::string>> update;
  } cases[] = {
      {"0.5.0", "0.6.0", std::make_pair("0.5.0", "0.6.0")},
      {"v0.5.0", "v0.6.0", std::make_pair("0.5.0", "0.6.0")},
      {"0.5.0", "0.5.0", std::nullopt},
      {"0.6.0", "0.5.9", std::nullopt},
      {"v0.5.0", "v0.5.1-rc.1", std::make_pair("0.5.0", "0.5.1-rc.1")},
      {"1.0.0-rc.1", "1.0.0", std::make_pair("1.0.0-rc.1", "1.0.0")},
      {"1.0.0", "1.0.0+build.7", std::nullopt},
      {"v2", "2.0.1", std::make_pair("2.0.0", "2.0.1")},
  };
  for (const auto& c : cases) {
    auto got = AvailableUpdate(c.current, c.latest);
    ASSERT_TRUE(got) << got.error().Text();
    if (!c.update) {
      EXPECT_FALSE(got->has_value()) << c.current << " " << c.latest;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.current << " " << c.latest;
    EXPECT_EQ((*got)->Current, c.update->first);
    EXPECT_EQ((*got)->Latest, c.update->second);
  }
  // Unreadable text on either side is an error, not "no update".
  EXPECT_FALSE(AvailableUpdate("0.5.0", "latest"));
  EXPECT_FALSE(AvailableUpdate("", "0.5.0"));
}

TEST(SemVerTest, PrecedenceFollowsTheRules) {
  // Must stay in ascending order, since only neighbours are compared. Numeric parts compare as
  // numbers, so beta.2 comes before beta.11.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = util::ParseSemVer(ordered[i]);
    auto b = util::ParseSemVer(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(a->Compare(*b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(b->Compare(*a), 0);
  }
  for (const char* bad : {"1.2.3.4", "1..2", "1.2.3-", "1.2.3-01", "x1.2.3", "1.2.3+", "-1.0.0"}) {
    EXPECT_FALSE(util::ParseSemVer(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorn::client
