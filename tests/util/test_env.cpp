/*
 * Checks how environment variables are read with a default, setting each value through ScopedEnv
 * so that nothing leaks into the next case.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/env.h"

namespace vorn {
namespace {

using testing::ScopedEnv;

TEST(EnvTest, StringOrDefKeepsAnEmptyValue) {
  {
    // The inner block ends this guard before the next one sets the same variable, so their
    // restores do not overlap.
    ScopedEnv unset("VORN_TEST_STRING", nullptr);
    EXPECT_EQ(env::StringOrDef("VORN_TEST_STRING", "fallback"), "fallback");
  }
  ScopedEnv empty("VORN_TEST_STRING", "");
  EXPECT_EQ(env::StringOrDef("VORN_TEST_STRING", "fallback"), "");
}

TEST(EnvTest, BoolOrDef) {
  struct Case {
    const char* value;
    bool def;
    bool want;
  };
  // In the rows with a value, the default is the opposite of what a wrong parse would give: "1"
  // has default false, and "yes" has default true. Mixed case such as "tRuE" is not recognised and
  // yields the default.
  const Case cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"1", false, true},    {"t", false, true},
      {"T", false, true},    {"TRUE", false, true},   {"true", false, true}, {"True", false, true},
      {"0", true, false},    {"false", true, false},  {"yes", true, false},  {"", true, false},
      {"tRuE", true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv e("VORN_TEST_BOOL", c.value);
    EXPECT_EQ(env::BoolOrDef("VORN_TEST_BOOL", c.def), c.want)
        << (c.value ? c.value : "(unset)") << " def=" << c.def;
  }
}

TEST(EnvTest, IntOrDef) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // The whole text must be a decimal number: a leading space, a trailing letter or a hex prefix
  // gives 7. The last value exceeds the 64-bit range and also falls back instead of being clamped.
  const Case cases[] = {{nullptr, 7}, {"3", 3},    {"-4", -4},
                        {"+5", 5},    {"", 7},     {"3x", 7},
                        {" 3", 7},    {"0x10", 7}, {"99999999999999999999", 7}};
  for (const auto& c : cases) {
    ScopedEnv e("VORN_TEST_INT", c.value);
    EXPECT_EQ(env::IntOrDef("VORN_TEST_INT", 7), c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace vorn
