#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace vorn {
namespace {

TEST(LogTest, ParseLevelAcceptsNamesInAnyCase) {
  EXPECT_EQ(log::ParseLevel("WARNING"), log::Level::Warning);
  EXPECT_EQ(log::ParseLevel("warn"), log::Level::Warning);
  EXPECT_EQ(log::ParseLevel("Trace"), log::Level::Trace);
  EXPECT_EQ(log::ParseLevel("panic"), log::Level::Panic);
  EXPECT_EQ(log::ParseLevel("verbose"), std::nullopt);
  EXPECT_EQ(log::ParseLevel(""), std::nullopt);
}

TEST(LogTest, EnvironmentLevelIgnoresUnknownNames) {
  const log::Level before = log::GetLevel();
  log::SetLevel(log::Level::Info);
  {
    testing::ScopedEnv env("VORN_LOG_LEVEL", "verbose");
    log::ConfigureFromEnvironment();
    EXPECT_EQ(log::GetLevel(), log::Level::Info);
  }
  {
    testing::ScopedEnv env("VORN_LOG_LEVEL", "WARNING");
    log::ConfigureFromEnvironment();
    EXPECT_EQ(log::GetLevel(), log::Level::Warning);
  }
  log::SetLevel(before);
}

TEST(LogTest, JsonLinesCarryFieldsAndRespectTheLevel) {
  testing::LogCapture capture(log::Level::Info);
  log::WithField("component", "sql").WithField("tunnel_session_id", "abc").Info("Tunnel {}", 1);
  log::Debug("hidden at info");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["msg"], "Tunnel 1");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["component"], "sql");
  EXPECT_EQ(j["tunnel_session_id"], "abc");
}

TEST(LogTest, TextFormQuotesValuesWithBlanks) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log::WithField("error", "dial tcp: refused").Warn("Failed \"x\"");
  log::ResetSink();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos);
  EXPECT_NE(lines[0].find("msg=\"Failed \\\"x\\\"\""), std::string::npos);
  EXPECT_NE(lines[0].find("error=\"dial tcp: refused\""), std::string::npos);
}

}  // namespace
}  // namespace vorn
