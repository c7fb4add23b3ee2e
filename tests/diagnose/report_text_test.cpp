/*
 * Checks the parts of a report that need no network: the text of a DNS result, the walk along
 * aliases and the way Report keeps its rows. Inputs are built in memory, and the alias walk gets a
 * lookup backed by a map, so loops and failures repeat exactly.
 */
#include <gtest/gtest.h>

#include <map>

#include "diagnose/diagnose.h"

namespace vorn::diagnose {
namespace {

TEST(DNSStatusTest, Text) {
  struct Case {
    std::string name;
    DNSStatus status;
    std::string text;
  };
  // An error replaces everything gathered so far: "y.test." does not appear in the failure text.
  // Success without addresses still prints the brackets.
  const std::vector<Case> cases = {
      {"addresses only",
       {"a.test", {}, {"192.0.2.1", "2001:db8::1"}, std::nullopt},
       "[192.0.2.1, 2001:db8::1]"},
      {"two aliases",
       {"www.test", {"alias1.test.", "alias2.test."}, {"192.0.2.1"}, std::nullopt},
       "alias1.test. \u2192 alias2.test. [192.0.2.1]"},
      {"failure",
       {"x.test", {"y.test."}, {}, util::Error("lookup x.test: no such host")},
       "FAIL (lookup x.test: no such host)"},
      {"resolved to nothing", {"e.test", {}, {}, std::nullopt}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.String(), c.text);
  }
}

TEST(AliasChainTest, FollowsOneStepAtATime) {
  // name -> what a CNAME question for it answers; missing: the lookup fails.
  const std::map<std::string, std::string> aliases = {
      {"plain.test", "plain.test."}, {"www.test", "a1.test."},      {"a1.test", "A2.Test."},
      {"a2.test", "a2.test."},       {"loop1.test", "loop2.test."}, {"loop2.test", "loop1.test."},
      {"broken.test", "gone.test."},
  };
  auto lookup = [&](const util::ContextPtr&, const std::string& name) -> util::Result<std::string> {
    std::string key = name;
    if (key.ends_with('.')) key.pop_back();
    // Lowercased for the search only, so "A2.Test." finds a2.test. The cast is needed because
    // tolower is undefined for negative char values.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = aliases.find(key);
    if (it == aliases.end()) return util::Fail("lookup " + name + ": no such host");
    return it->second;
  };
  struct Case {
    std::string host;
    std::vector<std::string> chain;
  };
  // The walk stops when a name answers with itself or a lookup fails, keeping the steps already
  // made: broken.test keeps "gone.test." although that name is unknown. Names stay spelled as
  // answered. A loop is cut after eight steps.
  const std::vector<Case> cases = {
      {"plain.test", {}},
      {"www.test", {"a1.test.", "A2.Test."}},
      {"broken.test", {"gone.test."}},
      {"missing.test", {}},
      {"loop1.test",
       {"loop2.test.", "loop1.test.", "loop2.test.", "loop1.test.", "loop2.test.", "loop1.test.",
        "loop2.test.", "loop1.test."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The lookup ignores its context, so null is enough here.
    EXPECT_EQ(AliasChain(nullptr, c.host, lookup), c.chain);
  }
}

TEST(ReportTest, ALabelMadeAgainKeepsItsPlaceAndTakesTheNewerOutcome) {
  Report report;
  report.Set("b", Status{std::chrono::milliseconds(1), true, std::nullopt});
  report.Set("a", Status{});
  report.Set("b", Status{std::chrono::nanoseconds(0), false, util::Error("refused")});
  ASSERT_EQ(report.Endpoints().size(), 2u);
  EXPECT_EQ(report.Endpoints()[0].first, "b");
  EXPECT_FALSE(report.Endpoints()[0].second.Available);
  // Compares addresses: Find must return the stored row itself, not a copy.
  EXPECT_EQ(report.Find("a"), &report.Endpoints()[1].second);
  EXPECT_EQ(report.Find("c"), nullptr);
}

}  // namespace
}  // namespace vorn::diagnose
