#pragma once

#include <gtest/gtest.h>

#include "models/engine.h"
#include "support/temp_dir.h"

namespace vorn::models {

// A state database in a fresh folder, opened like the program opens it.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  void Open(bool showSQL = false) {
    Config config;
    config.Path = dir_.Join("state.sql");
    config.ShowSQL = showSQL;
    auto opened = NewEngine(util::Context::Background(), config, nullptr);
    ASSERT_TRUE(opened) << opened.error().Text();
  }

  std::string StatePath() const { return dir_.Join("state.sql"); }

  vorn::testing::TempDir dir_;
};

}  // namespace vorn::models
