/*
 * Named settings are stored, read, updated and deleted in a real SQLite file. The fixture opens a
 * new database for each test, and the functions take no handle, so they work on the engine that is
 * open at that moment. The tests pin the error for a missing name, the handling of the two
 * timestamps, the refusal of duplicates and writing from several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.h"
#include "models/desktop_config.h"

namespace vorn::models {
namespace {

using DesktopConfigTest = EngineFixture;

// The rows go in as token, then session, so insertion order would fail the check.
TEST_F(DesktopConfigTest, ListIsOrderedByName) {
  EXPECT_TRUE(ListDesktopConfigs()->empty());
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("token", "t"));
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("session", "s"));
  auto list = ListDesktopConfigs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "session");
  EXPECT_EQ((*list)[1].Name, "token");
}

TEST_F(DesktopConfigTest, MissingSettingIsItsOwnError) {
  auto got = GetDesktopConfig("nothing");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsErrDesktopConfigNotExist(got.error()));
  EXPECT_EQ(got.error().Text(), "Config does not exist");
  // The missing-setting check goes by the kind of error: a plain error with the same text must not
  // match. Deleting an absent name counts as success.
  EXPECT_FALSE(IsErrDesktopConfigNotExist(util::Error("Config does not exist")));
  EXPECT_TRUE(DeleteDesktopConfig("nothing"));
}

TEST_F(DesktopConfigTest, UpdateOrCreateStampsTimes) {
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("token", "first"));
  auto created = GetDesktopConfig("token");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);
  EXPECT_FALSE(created->CreatedAt.IsZero());

  // The later comparison is in whole seconds, so the wait must exceed one second for the stamp to
  // move.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("token", "second"));
  auto updated = GetDesktopConfig("token");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Value, "second");
  // An update keeps the creation time, and the row count below shows it changed the row in place.
  EXPECT_EQ(updated->CreatedAt, created->CreatedAt);
  EXPECT_GT(updated->UpdatedAt.Seconds(), created->UpdatedAt.Seconds());
  EXPECT_EQ(ListDesktopConfigs()->size(), 1u);
}

TEST_F(DesktopConfigTest, EmptyValueIsStoredAndCreateRejectsDuplicates) {
  ASSERT_TRUE(CreateDesktopConfig({.Name = "session", .Value = "x"}));
  EXPECT_FALSE(CreateDesktopConfig({.Name = "session", .Value = "y"}));
  ASSERT_TRUE(UpdateDesktopConfig({.Name = "session", .Value = ""}));
  EXPECT_EQ(GetDesktopConfig("session")->Value, "");
  EXPECT_FALSE(CreateDesktopConfig({.Name = std::string(256, 'n'), .Value = "v"}));
}

TEST_F(DesktopConfigTest, ValuesAreBoundNotSpliced) {
  // Spliced into a statement, this text would close the string literal and drop the table. As a
  // bound parameter it comes back unchanged, both as name and as value.
  const std::string tricky = "x'); DROP TABLE desktop_config; --";
  ASSERT_TRUE(UpdateOrCreateDesktopConfig(tricky, tricky));
  EXPECT_EQ(GetDesktopConfig(tricky)->Value, tricky);
  ASSERT_TRUE(DeleteDesktopConfig(tricky));
  EXPECT_TRUE(ListDesktopConfigs()->empty());
}

TEST_F(DesktopConfigTest, ConcurrentWritersAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread writes names of its own, so no write replaces another and 4 * 25 = 100 rows
      // must remain.
      for (int i = 0; i < 25; ++i) {
        auto done =
            UpdateOrCreateDesktopConfig("k" + std::to_string(t) + "-" + std::to_string(i), "v");
        EXPECT_TRUE(done) << done.error().Text();
      }
    });
  }
  // The threads must finish before the rows are counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ListDesktopConfigs()->size(), 100u);
}

}  // namespace
}  // namespace vorn::models
