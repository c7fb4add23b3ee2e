// The system keyring cannot be reached: no D-Bus session at all.
#include <gtest/gtest.h>

#include <cstdlib>

#include "models/engine.h"
#include "session/errors.h"
#include "session/keyring_store.h"
#include "session/session_db_store.h"
#include "support/temp_dir.h"

namespace vorn::session {
namespace {

// Before any test touches D-Bus: no session bus address, no display to start one for,
// and a runtime folder without a bus socket.
const bool kNoSessionBus = [] {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Static, so that the folder outlives this function; the environment refers to it for the rest
  // of the process.
  static testing::TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  return true;
}();

class NoKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kNoSessionBus);
    models::Config config;
    config.Path = dir_.Join("state.sql");
    auto opened = models::NewEngine(util::Context::Background(), config, nullptr);
    ASSERT_TRUE(opened) << opened.error().Text();
  }
  void TearDown() override { models::Close(); }

  testing::TempDir dir_;
  // Both stores are built before SetUp opens the database, so creating them may need neither a bus
  // nor an engine; only their operations do.
  std::shared_ptr<KeyringStore> keyring_ = NewKeyringStore("desktop:127.0.0.1:8080");
  std::shared_ptr<sessionDBStore> db_ = NewSessionDBStore();
};

TEST_F(NoKeyringTest, EveryKeyringOperationFailsWithTheKeyringsOwnError) {
  auto loaded = keyring_->Load();
  ASSERT_FALSE(loaded);
  // An unreachable keyring must not pass for an empty one, or the outage would look like a user
  // who never logged in.
  EXPECT_FALSE(util::Is(loaded.error(), ErrNotLoggedIn()));
  EXPECT_FALSE(loaded.error().Text().empty());

  Credentials c;
  c.AccessToken = "at";
  EXPECT_FALSE(keyring_->Save(c));
  EXPECT_FALSE(keyring_->Probe());
  // With a working keyring, deleting an absent entry succeeds. Here nobody can tell whether an
  // entry remains, so it has to fail.
  EXPECT_FALSE(keyring_->Delete());
}

TEST_F(NoKeyringTest, LoadAnyFallsBackToTheDatabase) {
  Credentials c;
  c.AccessToken = "from-db";
  ASSERT_TRUE(db_->Save(c));
  auto found = LoadAny({keyring_, db_});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->store, db_);
  EXPECT_EQ(found->creds.AccessToken, "from-db");
}

TEST_F(NoKeyringTest, LoadAnyReportsTheKeyringFailureOnlyWhenNothingIsStored) {
  // Taken from the store directly, to be compared with what LoadAny reports.
  auto keyringError = keyring_->Load();
  ASSERT_FALSE(keyringError);

  // The database is new for this test and empty, so no store can answer and the keyring's error
  // comes through with its text unchanged.
  auto found = LoadAny({keyring_, db_});
  ASSERT_FALSE(found);
  EXPECT_FALSE(util::Is(found.error(), ErrNotLoggedIn()));
  EXPECT_EQ(found.error().Text(), keyringError.error().Text());

  // The same empty database alone gives the plain "not logged in", so the error above came from
  // the keyring.
  auto dbOnly = LoadAny({db_});
  ASSERT_FALSE(dbOnly);
  EXPECT_TRUE(util::Is(dbOnly.error(), ErrNotLoggedIn()));
}

}  // namespace
}  // namespace vorn::session
