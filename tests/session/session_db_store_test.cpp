/*
 * Runs the session store against a real database file in a temporary directory. The store object
 * is given no database handle: it works through the engine that SetUp opens in models, so a test
 * can close that engine and watch the store's calls fail. The tests keep three failed loads apart,
 * because a caller must tell "nobody is signed in" from a damaged record and from a database that
 * cannot answer.
 */
#include "session/session_db_store.h"

#include <gtest/gtest.h>

#include "models/desktop_config.h"
#include "models/engine.h"
#include "session/errors.h"
#include "support/temp_dir.h"

namespace vorn::session {
namespace {

class SessionDBStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::Config config;
    config.Path = dir_.Join("state.sql");
    auto opened = models::NewEngine(util::Context::Background(), config, nullptr);
    ASSERT_TRUE(opened) << opened.error().Text();
  }
  void TearDown() override { models::Close(); }

  testing::TempDir dir_;
  sessionDBStore store_;
};

TEST_F(SessionDBStoreTest, EmptyDatabaseIsNotLoggedInAndDeleteSucceeds) {
  auto loaded = store_.Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(util::Is(loaded.error(), ErrNotLoggedIn()));
  EXPECT_EQ(loaded.error().Text(), "not logged in");
  EXPECT_TRUE(store_.Delete());
  EXPECT_EQ(store_.Location(), "local database");
}

TEST_F(SessionDBStoreTest, SaveReplacesAndLoadReturnsTheRecord) {
  Credentials first;
  first.AccessToken = "at1";
  first.RefreshToken = "rt1";
  first.SessionID = 1;
  ASSERT_TRUE(store_.Save(first));
  Credentials second = first;
  second.AccessToken = "at2";
  // The fraction of a second and the +01:00 offset have to survive encoding and decoding, or the
  // comparison with the loaded record fails.
  second.Expiry = *api::Time::Parse("2031-02-03T04:05:06.7+01:00");
  ASSERT_TRUE(store_.Save(second));

  auto loaded = store_.Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, second);
  // Reads the setting beneath the store, which pins both the key and the encoded form.
  auto setting = models::GetDesktopConfig("session");
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->Value, second.Encode());

  ASSERT_TRUE(store_.Delete());
  EXPECT_TRUE(util::Is(store_.Load().error(), ErrNotLoggedIn()));
}

TEST_F(SessionDBStoreTest, UndecodableSettingIsADecodeError) {
  ASSERT_TRUE(models::UpdateOrCreateDesktopConfig("session", "{not json"));
  auto loaded = store_.Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text().rfind("decode session from local database: ", 0), 0u)
      << loaded.error().Text();
  EXPECT_FALSE(util::Is(loaded.error(), ErrNotLoggedIn()));
}

TEST_F(SessionDBStoreTest, ClosedDatabaseErrorIsReturnedUnchanged) {
  // TearDown closes the engine again, so Close has to bear a second call.
  models::Close();
  auto loaded = store_.Load();
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(util::Is(loaded.error(), ErrNotLoggedIn()));
  EXPECT_FALSE(store_.Save(Credentials()));
}

}  // namespace
}  // namespace vorn::session
