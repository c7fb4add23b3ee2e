// Runs inside run_with_keyring.sh: a private D-Bus session with an unlocked keyring.
#include "session/keyring_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <functional>

#include "models/engine.h"
#include "session/errors.h"
#include "session/session_db_store.h"
#include "support/temp_dir.h"

namespace vorn::session {
namespace {

// The labels of the keyring items with service "vorn" and this account.
std::vector<std::string> ItemLabels(const std::string& account) {
  // Items are matched by the two attributes alone, whatever schema name they were stored under.
  // The entry with a null name ends the attribute list.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  GError* error = nullptr;
  // SECRET_SEARCH_ALL asks for all matches and not just the first, without which a duplicate entry
  // would go unseen. The attribute pairs end with a null.
  GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             "vorn", "account", account.c_str(), nullptr);
  std::vector<std::string> labels;
  if (error != nullptr) {
    // Recorded as a failure because the empty list returned next would otherwise satisfy a test
    // that expects no entries.
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return labels;
  }
  for (GList* i = items; i != nullptr; i = i->next) {
    // The label is a copy that the caller must free; g_free accepts null, so the missing label
    // needs no case of its own.
    gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(i->data));
    labels.emplace_back(label != nullptr ? label : "");
    g_free(label);
  }
  // The search result owns the list and a reference to each item, and both are given up here.
  g_list_free_full(items, g_object_unref);
  return labels;
}

Credentials Sample(std::string token) {
  Credentials c;
  c.AccessToken = std::move(token);
  // Nine decimals and an offset other than UTC, so that a store which rounds the time or converts
  // its zone is caught.
  c.Expiry = *api::Time::Parse("2030-01-02T03:04:05.123456789+02:00");
  c.RefreshToken = "rt";
  c.SessionID = 5;
  c.ClientType = "desktop";
  c.Hostname = "box";
  return c;
}

// Gives each test an account named after the test, so that entries in the shared keyring do not
// mix, and clears that account before and after.
class KeyringStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    account_ = std::string("desktop:test-") + info->name();
    store_ = NewKeyringStore(account_);
    // An entry left by an interrupted run would break the tests that start from an empty account.
    // It also stops a test early when the keyring does not work.
    ASSERT_TRUE(store_->Delete());
  }
  // The result is dropped on purpose: after the test that locks the keyring, this deletion cannot
  // succeed.
  void TearDown() override { (void)store_->Delete(); }

  std::string account_;
  std::shared_ptr<KeyringStore> store_;
};

TEST_F(KeyringStoreTest, SaveLoadDeleteRoundTrip) {
  auto empty = store_->Load();
  ASSERT_FALSE(empty);
  // An absent entry has an error of its own, which callers can tell from a keyring that failed.
  EXPECT_TRUE(util::Is(empty.error(), ErrNotLoggedIn())) << empty.error().Text();

  ASSERT_TRUE(store_->Save(Sample("at1")));
  ASSERT_TRUE(store_->Save(Sample("at2")));
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, Sample("at2"));
  // Compared as text as well, so that the same instant in another zone would not pass, whatever
  // the equality above takes into account.
  EXPECT_EQ(loaded->Expiry.Format(), "2030-01-02T03:04:05.123456789+02:00");

  EXPECT_EQ(ItemLabels(account_), std::vector<std::string>{"vorn:" + account_})
      << "one entry, replaced in place";
  EXPECT_EQ(store_->Location(), "system keyring (vorn/" + account_ + ")");

  ASSERT_TRUE(store_->Delete());
  EXPECT_TRUE(util::Is(store_->Load().error(), ErrNotLoggedIn()));
  EXPECT_TRUE(store_->Delete()) << "deleting nothing succeeds";
}

TEST_F(KeyringStoreTest, ProbeLeavesTheRealEntryAndNoProbeEntry) {
  ASSERT_TRUE(store_->Save(Sample("keep")));
  auto probed = store_->Probe();
  ASSERT_TRUE(probed) << probed.error().Text();
  // Whatever the probe stores under the ":probe" account must be gone when it returns, and the
  // user's own entry must be untouched.
  EXPECT_TRUE(ItemLabels(account_ + ":probe").empty());
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AccessToken, "keep");
}

TEST_F(KeyringStoreTest, UndecodableSecretIsADecodeError) {
  // Written below the store, straight into the keyring, so that Load finds an entry under its
  // account but cannot decode it.
  ASSERT_TRUE(keyring::Set(account_, "not json"));
  auto loaded = store_->Load();
  ASSERT_FALSE(loaded);
  // Finding the prefix at position 0 means the text starts with it; the rest is the decoder's own
  // message and is left open.
  EXPECT_EQ(loaded.error().Text().rfind("decode credentials from system keyring: ", 0), 0u)
      << loaded.error().Text();
}

TEST_F(KeyringStoreTest, AccountsAreSeparateEntries) {
  // This account begins with the whole name of the first, so a lookup by prefix would mix the two
  // up.
  KeyringStore other(account_ + "-other");
  ASSERT_TRUE(store_->Save(Sample("mine")));
  EXPECT_TRUE(util::Is(other.Load().error(), ErrNotLoggedIn()));
  // Deleting the absent entry succeeds and must not take its neighbour along, which the load below
  // confirms.
  ASSERT_TRUE(other.Delete());
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AccessToken, "mine");
}

TEST_F(KeyringStoreTest, LoadAnyPrefersTheKeyringOverTheDatabase) {
  testing::TempDir dir;
  models::Config config;
  config.Path = dir.Join("state.sql");
  ASSERT_TRUE(models::NewEngine(util::Context::Background(), config, nullptr));
  // The store is handed no engine, so the database has to be opened before the first Save.
  auto db = NewSessionDBStore();
  ASSERT_TRUE(db->Save(Sample("from-db")));

  // The keyring is asked first and has nothing, which moves the search on to the database. The
  // result also names the store that answered.
  auto onlyDB = LoadAny({store_, db});
  ASSERT_TRUE(onlyDB) << onlyDB.error().Text();
  EXPECT_EQ(onlyDB->store, db);
  EXPECT_EQ(onlyDB->creds.AccessToken, "from-db");

  // Now both hold credentials and the earlier store in the list wins; the database copy stays but
  // is not used.
  ASSERT_TRUE(store_->Save(Sample("from-keyring")));
  auto both = LoadAny({store_, db});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->store, store_);
  EXPECT_EQ(both->creds.AccessToken, "from-keyring");
  // The database is closed while its folder still exists, as dir is removed at the end of the
  // test.
  models::Close();
}

TEST_F(KeyringStoreTest, AnEndedContextCancelsEachCallAndLeavesTheEntryAsItWas) {
  ASSERT_TRUE(store_->Save(Sample("kept")));
  auto ended = util::Context::WithCancel(util::Context::Background());
  ended->Cancel();
  const struct {
    const char* name;
    std::function<util::Status()> call;
  } cases[] = {
      {"load",
       [&]() -> util::Status {
         // Load returns credentials and the others a plain status, so its error is passed on in a
         // Status to fit the same table.
         auto loaded = store_->Load(ended);
         if (!loaded) return util::Fail(loaded.error());
         return util::Ok();
       }},
      {"save", [&] { return store_->Save(Sample("replaced"), ended); }},
      {"delete", [&] { return store_->Delete(ended); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.call();
    ASSERT_FALSE(st);
    EXPECT_TRUE(util::Is(st.error(), util::ErrCanceled())) << st.error().Text();
  }
  // A context that can be cancelled but has not been must work. Finding "kept" shows that neither
  // the save nor the delete took effect before reporting the cancellation.
  auto loaded = store_->Load(util::Context::WithCancel(util::Context::Background()));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->AccessToken, "kept");
}

// Locks the keyring for good (there is no display to unlock it again), so the build runs
// this case in a D-Bus session of its own.
TEST_F(KeyringStoreTest, LockedKeyringIsUnusableAndNeverReadsAsEmpty) {
  // Saved while the keyring is still open, so that there is a real entry to be hidden by the lock.
  ASSERT_TRUE(store_->Save(Sample("locked-away")));
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << error->message;
  GList* objects = g_list_append(nullptr, collection);
  // The call returns how many objects it locked, so 1 confirms that the collection really is
  // locked before the store is tried.
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  // Frees only the list nodes; the collection is still referenced and is released separately.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  auto loaded = store_->Load();
  ASSERT_FALSE(loaded);
  // Must differ from ErrNotLoggedIn: the entry exists and merely cannot be read, so the user is
  // not to be taken for logged out.
  EXPECT_TRUE(util::Is(loaded.error(), keyring::ErrLocked())) << loaded.error().Text();
  EXPECT_FALSE(store_->Save(Sample("new")));
  EXPECT_FALSE(store_->Probe());
  auto deleted = store_->Delete();
  ASSERT_FALSE(deleted) << "the entry is still there";
  EXPECT_TRUE(util::Is(deleted.error(), keyring::ErrLocked()));

  testing::TempDir dir;
  models::Config config;
  config.Path = dir.Join("state.sql");
  ASSERT_TRUE(models::NewEngine(util::Context::Background(), config, nullptr));
  auto db = NewSessionDBStore();
  ASSERT_TRUE(db->Save(Sample("from-db")));
  // A locked keyring does not end the search: its error is set aside because a later store has
  // credentials.
  auto found = LoadAny({store_, db});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->creds.AccessToken, "from-db");
  models::Close();
}

}  // namespace
}  // namespace vorn::session
