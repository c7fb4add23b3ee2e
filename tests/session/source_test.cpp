#include "session/source.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "models/engine.h"
#include "net/http_test_server.h"
#include "session/errors.h"
#include "session/login.h"
#include "session/session_db_store.h"
#include "standin.h"
#include "support/log_capture.h"
#include "support/piped_process.h"
#include "support/temp_dir.h"

namespace vorn::session {
namespace {

using namespace std::chrono;
using vorn::testing::BrowserGet;
using vorn::testing::Standin;

// A real store with hooks around its calls, and an optional refusal of saves: what
// another process or a full disk would do between two steps. The hooks are set before
// the source runs.
class InterposedStore : public Store {
 public:
  explicit InterposedStore(StorePtr inner) : inner_(std::move(inner)) {}
  util::Status Delete(const util::ContextPtr& ctx = nullptr) override {
    return inner_->Delete(ctx);
  }
  util::Result<Credentials> Load(const util::ContextPtr& ctx = nullptr) override {
    // The exchange empties the hook before running it, so a hook that loads through this same
    // store does not call itself, and later loads go straight through.
    if (beforeLoad) std::exchange(beforeLoad, nullptr)();
    return inner_->Load(ctx);
  }
  std::string Location() const override { return inner_->Location(); }
  util::Status Save(const Credentials& creds, const util::ContextPtr& ctx = nullptr) override {
    // Refused before the inner store is touched, so the record saved earlier stays as it was.
    if (refuseSaves) return util::Fail("disk full");
    auto st = inner_->Save(creds, ctx);
    // Runs whatever the save returned, and the caller still gets the status of that save, not of
    // anything the hook did to the store.
    if (afterSave) std::exchange(afterSave, nullptr)();
    return st;
  }

  bool refuseSaves = false;
  std::function<void()> beforeLoad;  // runs once, before the next load
  // Runs once, after the next save: the write check of a refresh, just before its grant
  // is sent.
  std::function<void()> afterSave;

 private:
  StorePtr inner_;
};

// tests/session/refresher_main.cpp in a process of its own: loads the stored session,
// says "ready", and asks for a token when told to go.
class RefresherProcess {
 public:
  // The arguments follow the order the program's main expects: database, lock file, service URL.
  RefresherProcess(const std::string& db, const std::string& lockPath, const std::string& url)
      : process_({VORN_REFRESHER, db, lockPath, url}, SIGKILL, false) {}

  // The next line of its output ("ready", then the token); empty at its end.
  std::string Line() { return process_.Line(std::chrono::seconds(60)); }
  // The program compares what it reads with EOF and nothing else, so any byte would do. Closing
  // its input instead would make it exit 1 without asking for a token.
  void Go() { process_.Write("g"); }

 private:
  vorn::testing::PipedProcess process_;
};

// A context that only ends a caller that hangs, so that a fault fails the test instead
// of stalling it.
util::ContextPtr HangDetector() {
  return util::Context::WithTimeout(util::Context::Background(), 60s);
}

// Polls every 50 ms, up to 400 times, so it gives up after about 20 seconds. It returns as soon as
// the predicate holds, so a generous limit costs a passing test nothing.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class SourceTest : public ::testing::Test {
 protected:
  explicit SourceTest(std::vector<std::string> flags = {})
      : standin_([&] {
          flags.insert(flags.end(), {"--portal", "approve"});
          return flags;
        }()) {}

  void SetUp() override {
    ASSERT_TRUE(standin_.Running());
    models::Config config;
    config.Path = dir_.Join("state.sql");
    ASSERT_TRUE(models::NewEngine(util::Context::Background(), config, nullptr));
    auto cli = api::Client::New(standin_.BaseURL(), {api::WithUserAgent("Vorn-Desktop/test")});
    ASSERT_TRUE(cli);
    cli_ = *cli;
    ASSERT_NO_FATAL_FAILURE(creds_ = SignIn());
    // The store and creds_ must agree at the start: the source compares what it was handed with
    // what is stored, and a difference would look like another process's refresh.
    ASSERT_TRUE(db_->Save(creds_));
  }
  // Runs before the members are destroyed, so the engine is closed before dir_ goes.
  void TearDown() override { models::Close(); }

  // A whole browser sign-in against the stand-in.
  Credentials SignIn() {
    auto login = StartLogin(cli_, {standin_.BaseURL(), "desktop", "v-test", "box"});
    // The function returns a value, so the ASSERT macros, which return nothing, cannot be used
    // here. Failures are recorded with EXPECT and followed by a return of empty credentials.
    EXPECT_TRUE(login);
    if (!login) return {};
    (*login)->SetWaitLimit(20s);
    // The redirect comes back as a 302 instead of being followed, so the second request has to be
    // made here. It must precede Wait, which hands over the credentials of the completed login.
    auto portal = BrowserGet((*login)->URL());
    EXPECT_TRUE(portal && portal->status == 302);
    if (!portal || portal->status != 302) return {};
    EXPECT_TRUE(BrowserGet(portal->get_header_value("Location")));
    auto creds = (*login)->Wait(util::Context::Background());
    EXPECT_TRUE(creds) << creds.error().Text();
    return creds.value_or(Credentials());
  }

  // Each source gets a FileLock object of its own on one shared path, so sources made here contend
  // for the lock as separate processes would.
  std::shared_ptr<Source> MakeSource(StorePtr store, const Credentials& creds) {
    return NewSource(std::move(store), creds, cli_, "v-test",
                     {WithFileLock(std::make_shared<FileLock>(dir_.Join("credentials.lock")))});
  }

  // Grants that succeeded. A request answered by an injected failure is not counted here, which
  // the cancellation test relies on; RefreshRequests counts those too.
  int Refreshes() const { return standin_.Counter("grant_refresh_token"); }
  // Refresh grants that reached the token endpoint, whatever came of them.
  int RefreshRequests() const {
    int n = 0;
    for (const auto& r : standin_.Control("GET", "requests?path=" + std::string(kTokenPath))) {
      // Form values are compared as arrays, since a form may repeat a key. Requests without a
      // form, or with another grant type, are passed over.
      if (r.contains("form") && r["form"].value("grant_type", nlohmann::json::array()) ==
                                    nlohmann::json::array({"refresh_token"})) {
        ++n;
      }
    }
    return n;
  }
  // Holds the next answer(s) of the token endpoint back for `delayMs`, then fails them.
  void SlowFailingTokenEndpoint(int delayMs, int times = 1) {
    // The failure is used up after `times` requests. With the default of 1 the next grant gets a
    // real answer, so a test can show recovery without undoing anything.
    standin_.Control("POST", "fail",
                     {{"path", kTokenPath},
                      {"status", 500},
                      {"code", "InternalServerError"},
                      {"error", "maintenance"},
                      {"delay_ms", delayMs},
                      {"times", times}});
  }
  // Stored and handed in with an access token inside the refresh margin: the first
  // Token must refresh.
  void ExpireSoon() {
    // Four minutes is inside the five-minute margin, yet the token has not expired. Both copies
    // change together, so the source finds nothing newer in the store to adopt.
    creds_.Expiry = api::Time::FromSystem(system_clock::now() + 4min);
    ASSERT_TRUE(db_->Save(creds_));
  }

  static constexpr const char* kTokenPath = "v1/internal/cli/login/token";
  int FailedRefreshes() const { return standin_.Counter("grant_refresh_token_failed"); }

  void Revoke(std::int64_t sessionID) {
    standin_.Control("POST", "login-sessions/" + std::to_string(sessionID) + "/revoke");
  }

  Standin standin_;
  testing::TempDir dir_;
  std::shared_ptr<api::Client> cli_;
  std::shared_ptr<sessionDBStore> db_ = NewSessionDBStore();
  Credentials creds_;
};

TEST_F(SourceTest, FreshTokenIsHandedOutWithoutAnyRequest) {
  // The handed-in token is well outside the margin, so repeated calls are answered from memory and
  // leave the grant counter at zero.
  auto source = MakeSource(db_, creds_);
  for (int i = 0; i < 3; ++i) {
    auto token = source->Token(nullptr);
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(token->AccessToken, creds_.AccessToken);
    EXPECT_EQ(token->TokenType, "Bearer");
  }
  EXPECT_EQ(Refreshes(), 0);
  EXPECT_EQ(source->Location(), "local database");
}

TEST_F(SourceTest, TokenInsideTheFiveMinuteMarginIsRefreshedAndStored) {
  creds_.Expiry = api::Time::FromSystem(system_clock::now() + 4min);
  ASSERT_TRUE(db_->Save(creds_));
  auto source = MakeSource(db_, creds_);

  auto token = source->Token(nullptr);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_NE(token->AccessToken, creds_.AccessToken);
  EXPECT_EQ(Refreshes(), 1);
  auto stored = db_->Load();
  ASSERT_TRUE(stored);
  // The record in the store and the source's own copy must match in full, or the next process to
  // load the session would work with other tokens than this one.
  EXPECT_EQ(*stored, source->Credentials());
  EXPECT_EQ(stored->AccessToken, token->AccessToken);
  EXPECT_NE(stored->RefreshToken, creds_.RefreshToken) << "refresh tokens rotate";
  EXPECT_EQ(stored->SessionID, creds_.SessionID);

  // A second call shows that the new expiry was taken over as well: with the old one it would
  // refresh again and the counter would reach 2.
  auto again = source->Token(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AccessToken, token->AccessToken);
  EXPECT_EQ(Refreshes(), 1);
}

TEST_F(SourceTest, InvalidatedTokenIsRefreshedWhenTheStoreStillHoldsIt) {
  auto source = MakeSource(db_, creds_);
  ASSERT_TRUE(source->Token(nullptr));
  // The token is not near its expiry, so this call alone causes the refresh. The store holds the
  // same access token, which leaves nothing to adopt, and a grant has to be spent.
  source->Invalidate("");
  auto token = source->Token(nullptr);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_NE(token->AccessToken, creds_.AccessToken);
  EXPECT_EQ(Refreshes(), 1);
}

TEST_F(SourceTest, TokenStoredByAnotherProcessIsAdoptedWithoutARequest) {
  auto mine = MakeSource(db_, creds_);
  // Two sources with separate stores play two processes that loaded the same session. This one
  // spends the grant; the other still holds the old tokens in memory.
  auto theirs = MakeSource(NewSessionDBStore(), creds_);
  theirs->Invalidate("");
  auto refreshed = theirs->Token(nullptr);
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  ASSERT_EQ(Refreshes(), 1);

  // Good for six more minutes: past the margin, so no refresh is needed.
  Credentials stored = *db_->Load();
  stored.Expiry = api::Time::FromSystem(system_clock::now() + 6min);
  ASSERT_TRUE(db_->Save(stored));

  // Makes the source look in the store, where it finds an access token other than its own with six
  // minutes left. That is outside the margin, so it adopts the whole record, changed expiry
  // included, and the counter stays at 1.
  mine->Invalidate("");
  auto token = mine->Token(nullptr);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->AccessToken, refreshed->AccessToken);
  EXPECT_EQ(Refreshes(), 1);
  EXPECT_EQ(mine->Credentials(), stored);
}

TEST_F(SourceTest, ALate401ForAnOlderTokenSpendsNoSecondGrant) {
  auto source = MakeSource(db_, creds_);
  auto first = source->Token(nullptr);
  ASSERT_TRUE(first);
  // Names the token in use, so it forces a refresh. The same call further down names a token that
  // is no longer current and must not cost a grant.
  source->Invalidate(first->AccessToken);
  auto second = source->Token(nullptr);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(Refreshes(), 1);

  // A request sent with the first token comes back refused after the refresh.
  source->Invalidate(first->AccessToken);
  auto third = source->Token(nullptr);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->AccessToken, second->AccessToken);
  EXPECT_EQ(Refreshes(), 1);
}

TEST_F(SourceTest, ExpiringSessionRefreshedAtOnceByTwoProcessesAndTwoThreadsSpendsOneGrant) {
  // Inside the margin: whoever asks first must refresh, everyone else adopts its tokens.
  creds_.Expiry = api::Time::FromSystem(system_clock::now() + 4min);
  ASSERT_TRUE(db_->Save(creds_));
  const std::string lockPath = dir_.Join("credentials.lock");
  std::vector<std::unique_ptr<RefresherProcess>> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(
        std::make_unique<RefresherProcess>(dir_.Join("state.sql"), lockPath, standin_.BaseURL()));
    // "ready" is printed after the session was loaded, so both processes are known to hold the old
    // tokens before anyone refreshes. Without this wait a late starter could load the new token
    // and prove nothing about the lock.
    ASSERT_EQ(others.back()->Line(), "ready");
  }
  // Two sources in this process, as two signed-in parts of one program would have: each
  // takes the lock through a handle of its own.
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  std::vector<std::future<util::Result<api::OAuthToken>>> mine;
  for (int i = 0; i < 2; ++i) {
    auto source = MakeSource(NewSessionDBStore(), creds_);
    mine.push_back(std::async(std::launch::async, [source, go] {
      go.wait();
      return source->Token(nullptr);
    }));
  }

  // The other processes are released first and the two threads right after, so all four compete
  // for the lock at about the same time.
  for (auto& other : others) other->Go();
  start.set_value();
  std::vector<std::string> tokens;
  for (auto& m : mine) {
    auto token = m.get();
    ASSERT_TRUE(token) << token.error().Text();
    tokens.push_back(token->AccessToken);
  }
  // A process that failed prints its error elsewhere and yields an empty line here, which then
  // differs from the stored token and fails the comparison below.
  for (auto& other : others) tokens.push_back(other->Line());

  // Whoever gets the lock first spends the grant, and the other three find the new token in the
  // store. A further grant would show in one of the two counters, whether accepted or refused.
  EXPECT_EQ(Refreshes(), 1);
  EXPECT_EQ(FailedRefreshes(), 0);
  const std::string stored = db_->Load()->AccessToken;
  EXPECT_NE(stored, creds_.AccessToken);
  for (const auto& token : tokens) EXPECT_EQ(token, stored) << "all four hold the one new token";
}

TEST_F(SourceTest, TokenAnswersThatLeaveOutTokens) {
  // The token endpoint of a service that answers with less than it should.
  vorn::testing::HttpTestServer service;
  std::string answer;
  // The handler holds `answer` by reference, so assigning it in the loop below changes the reply
  // for that case.
  service.server.Post("/v1/internal/cli/login/token",
                      [&](const httplib::Request&, httplib::Response& res) {
                        res.set_content(answer, "application/json");
                      });
  service.Start();
  auto cli = api::Client::New(service.Url());
  ASSERT_TRUE(cli);

  struct Case {
    std::string name;
    std::string answer;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"no refresh token", R"({"access_token": "access-2", "expires_in": 3600})", true},
      {"no access token", R"({"refresh_token": "refresh-2", "expires_in": 3600})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    ASSERT_TRUE(db_->Save(creds_));
    auto source = NewSource(db_, creds_, *cli, "v-test", {});
    source->Invalidate("");
    auto token = source->Token(nullptr);
    Credentials stored = *db_->Load();
    if (!c.refreshed) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Text(),
                "refresh session: the service answered without an access token");
      // Without an access token the answer is useless as a whole: its refresh token is dropped too
      // and the stored record stays exactly as it was.
      EXPECT_EQ(stored, creds_);
      continue;
    }
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(token->AccessToken, "access-2");
    EXPECT_EQ(stored.AccessToken, "access-2");
    // A missing refresh token means the old one goes on being used, so it must be kept together
    // with its expiry. Overwriting it with nothing would end the session at the next refresh.
    EXPECT_EQ(stored.RefreshToken, creds_.RefreshToken);
    EXPECT_EQ(stored.RefreshExpiry, creds_.RefreshExpiry);
    EXPECT_EQ(stored.SessionID, creds_.SessionID);
    EXPECT_EQ(stored.Hostname, creds_.Hostname);
  }
}

TEST_F(SourceTest, RefusedRefreshOfTheStoredSessionDeletesIt) {
  auto source = MakeSource(db_, creds_);
  // Revoking changes the service's side alone. The local token still looks good, so without the
  // Invalidate that follows it would be handed out and no grant would be sent.
  Revoke(creds_.SessionID);
  source->Invalidate("");
  auto token = source->Token(nullptr);
  ASSERT_FALSE(token);
  EXPECT_TRUE(util::Is(token.error(), ErrSessionExpired()));
  EXPECT_EQ(token.error().Text(), "session expired or revoked, run `vorn login`");
  EXPECT_EQ(FailedRefreshes(), 1);
  // The refused session was still the stored one, so it is removed and a later load reports that
  // nobody is signed in.
  EXPECT_TRUE(util::Is(db_->Load().error(), ErrNotLoggedIn()));
}

TEST_F(SourceTest, RefusedRefreshWhileAnotherProcessStoredANewerSession) {
  // A second sign-in gives a session of its own and leaves creds_ usable as the older one, which
  // can be revoked without harming the newer.
  const Credentials newer = SignIn();
  Credentials expiredNewer = newer;
  expiredNewer.Expiry = api::Time::FromSystem(system_clock::now() - 1s);
  const struct {
    const char* name;
    Credentials written;
    bool adopted;
  } cases[] = {{"valid newer session is adopted", newer, true},
               {"newer session without a valid token", expiredNewer, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db_->Save(creds_));
    // The hook writes through db_, beneath this wrapper. By the time the older session's grant is
    // refused, the store already holds the newer session.
    auto store = std::make_shared<InterposedStore>(db_);
    // Another process writes its own sign-in between the write check and the grant.
    store->afterSave = [&] { ASSERT_TRUE(db_->Save(tc.written)); };
    auto source = MakeSource(store, creds_);
    Revoke(creds_.SessionID);
    source->Invalidate("");

    auto token = source->Token(nullptr);
    // After a refusal the source reads the store again. A newer session with a valid token is used
    // at once; one whose token expired a second ago ends in the expiry error for this call.
    if (tc.adopted) {
      ASSERT_TRUE(token) << token.error().Text();
      EXPECT_EQ(token->AccessToken, newer.AccessToken);
      EXPECT_EQ(source->Credentials(), newer);
    } else {
      ASSERT_FALSE(token);
      EXPECT_TRUE(util::Is(token.error(), ErrSessionExpired()));
    }
    auto stored = db_->Load();
    // Deletion is meant for the refused session. Here the store holds a different one, so it has
    // to stay in both cases, even where this caller got an error.
    ASSERT_TRUE(stored) << "the other process's session is never deleted";
    EXPECT_EQ(stored->RefreshToken, newer.RefreshToken);
  }
}

TEST_F(SourceTest, UnwritableStoreSendsNoRefreshGrant) {
  auto store = std::make_shared<InterposedStore>(db_);
  // Refresh tokens rotate, so a grant whose result cannot be saved would leave a spent token in
  // the store. The source therefore saves once before it sends anything, and that save is what
  // fails here.
  store->refuseSaves = true;
  auto source = MakeSource(store, creds_);
  source->Invalidate("");
  auto token = source->Token(nullptr);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(),
            "credentials storage is not writable (local database): disk full");
  EXPECT_EQ(Refreshes(), 0);
  EXPECT_EQ(FailedRefreshes(), 0);
  EXPECT_EQ(db_->Load()->RefreshToken, creds_.RefreshToken);
}

TEST_F(SourceTest, SessionRemovedElsewhereIsExpired) {
  auto source = MakeSource(db_, creds_);
  // The source still has complete credentials in memory, but an emptied store counts as a
  // sign-out: it neither writes them back nor spends them on a grant.
  ASSERT_TRUE(db_->Delete());
  source->Invalidate("");
  auto token = source->Token(nullptr);
  ASSERT_FALSE(token);
  EXPECT_TRUE(util::Is(token.error(), ErrSessionExpired()));
  EXPECT_EQ(Refreshes() + FailedRefreshes(), 0);
}

TEST_F(SourceTest, OtherServiceFailureKeepsTheSessionAndTheNextTokenRetries) {
  standin_.Control("POST", "fail",
                   {{"path", "v1/internal/cli/login/token"},
                    {"status", 500},
                    {"code", "InternalServerError"},
                    {"error", "maintenance"}});
  auto source = MakeSource(db_, creds_);
  source->Invalidate("");
  auto token = source->Token(nullptr);
  ASSERT_FALSE(token);
  // Position 0 makes this a prefix check: the service's own message must follow the "refresh
  // session: " wrapper, and more text may come after it.
  EXPECT_EQ(token.error().Text().rfind("refresh session: maintenance", 0), 0u)
      << token.error().Text();
  // The error text may end up in output or logs, so it must not carry the refresh token.
  EXPECT_EQ(token.error().Text().find(creds_.RefreshToken), std::string::npos);
  // A 500 says nothing about the session itself, so the record is kept, unlike after a refused
  // grant.
  EXPECT_EQ(*db_->Load(), creds_);

  // The forced flag was consumed: the still valid stored token is handed out again.
  auto next = source->Token(nullptr);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->AccessToken, creds_.AccessToken);
}

TEST_F(SourceTest, CallersOfOneRefreshShareItsFailureAndTheNextCallRefreshes) {
  // An expiring token is needed here, not an invalidated one: after a failed forced refresh a
  // still valid token would be handed out again, and the last call would send no grant.
  ASSERT_NO_FATAL_FAILURE(ExpireSoon());
  // Held back long enough for every caller to arrive while it runs.
  SlowFailingTokenEndpoint(1500);
  auto source = MakeSource(db_, creds_);

  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  std::vector<std::future<util::Result<api::OAuthToken>>> callers;
  for (int i = 0; i < 10; ++i) {
    callers.push_back(std::async(std::launch::async, [source, go] {
      go.wait();
      return source->Token(HangDetector());
    }));
  }
  start.set_value();
  // Ten equal texts collapse into one entry, so a size of 1 shows that all callers got the same
  // failure.
  std::set<std::string> failures;
  for (auto& caller : callers) {
    auto token = caller.get();
    ASSERT_FALSE(token) << "handed out " << token->AccessToken;
    failures.insert(token.error().Text());
  }
  ASSERT_EQ(failures.size(), 1u) << "every caller holds the one failure";
  EXPECT_EQ(failures.begin()->rfind("refresh session: maintenance", 0), 0u) << *failures.begin();
  EXPECT_EQ(RefreshRequests(), 1) << "nobody repeated the failed refresh";

  // The injected failure was used up by the first grant, so this one reaches the real answer and
  // brings the requests to 2.
  auto next = source->Token(HangDetector());
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(next->AccessToken, creds_.AccessToken);
  EXPECT_EQ(RefreshRequests(), 2);
}

TEST_F(SourceTest, ACancelledCallerLetsGoOfItsRefreshAndTheOthersRefreshWithoutIt) {
  const struct {
    const char* name;
    bool refused;  // the token is still good but the service refused it; else it expires soon
  } cases[] = {{"token inside the refresh margin", false}, {"token refused by the service", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Read from the store, not from creds_: the first round replaced the tokens, so in the second
    // round creds_ would be out of date.
    Credentials start = *db_->Load();
    if (!tc.refused) {
      start.Expiry = api::Time::FromSystem(system_clock::now() + 4min);
      ASSERT_TRUE(db_->Save(start));
    }
    const int refreshes = Refreshes();
    // Ten minutes is longer than any wait in this test, so the leader can return in time only
    // through its cancellation.
    SlowFailingTokenEndpoint(600'000);
    auto store = std::make_shared<InterposedStore>(db_);
    std::promise<void> sending;
    // A promise may be set once. The hook is dropped after its first run, so the save made later
    // by the waiters' own refresh does not set it again.
    store->afterSave = [&] { sending.set_value(); };
    auto source = MakeSource(store, start);
    if (tc.refused) source->Invalidate("");

    auto leaderCtx = util::Context::WithCancel(util::Context::Background());
    auto leader = std::async(std::launch::async, [&] { return source->Token(leaderCtx); });
    // From here the leader is past its write check and holds the refresh, so callers started next
    // find it running.
    sending.get_future().wait();
    std::vector<std::future<util::Result<api::OAuthToken>>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(
          std::async(std::launch::async, [&] { return source->Token(HangDetector()); }));
    }
    // Room for the waiters to join the leader's refresh; one that comes after the
    // cancellation leads its own, which the checks below allow as well.
    std::this_thread::sleep_for(200ms);
    leaderCtx->Cancel();

    ASSERT_EQ(leader.wait_for(30s), std::future_status::ready)
        << "the cancelled caller still waits for the service";
    auto cancelled = leader.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(util::Is(cancelled.error(), util::ErrCanceled())) << cancelled.error().Text();

    std::set<std::string> tokens;
    for (auto& waiter : waiters) {
      auto token = waiter.get();
      ASSERT_TRUE(token) << "a waiter took the leader's cancellation: " << token.error().Text();
      tokens.insert(token->AccessToken);
    }
    // One token for three waiters and one more successful grant: they shared a single new refresh
    // after the leader let go. The counter is compared with its value at the start of the round
    // because it runs on across both rounds.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_NE(*tokens.begin(), start.AccessToken);
    EXPECT_EQ(Refreshes(), refreshes + 1);
    EXPECT_EQ(db_->Load()->AccessToken, *tokens.begin());
  }
}

TEST_F(SourceTest, InvalidateDuringARefreshReturnsAtOnceAndItsTokenIsNotHandedOut) {
  auto store = std::make_shared<InterposedStore>(db_);
  auto source = MakeSource(store, creds_);
  // A late 401 for an older token: the next Token reads the store and would take the
  // stored token, still good, without a grant.
  source->Invalidate("an older token");
  // `reading` tells the test that the load has begun, and `resume` lets it go on. The hook runs
  // once, so a later load is neither held up nor sets the promise twice.
  std::promise<void> reading, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  store->beforeLoad = [&reading, resumed] {
    reading.set_value();
    resumed.wait();
  };
  auto first = std::async(std::launch::async, [&] { return source->Token(HangDetector()); });
  reading.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return source->Token(HangDetector()); });

  // While the refresh reads the store, the service refuses the very token it will find.
  auto invalidated =
      std::async(std::launch::async, [&] { source->Invalidate(creds_.AccessToken); });
  // The refresh stays parked until `resume` is set further down, so an Invalidate that waited for
  // it could not finish. The bounded wait turns that into a failed check.
  EXPECT_EQ(invalidated.wait_for(30s), std::future_status::ready)
      << "Invalidate waited for the refresh";
  resume.set_value();

  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // The load returns a token with a good expiry that was refused in the meantime. The source has
  // to notice this after reading and go on to a grant instead of adopting it; the second caller
  // shares the result.
  EXPECT_NE(a->AccessToken, creds_.AccessToken) << "the refused token was handed out";
  EXPECT_EQ(b->AccessToken, a->AccessToken);
  EXPECT_EQ(Refreshes(), 1);
}

TEST_F(SourceTest, PlugsIntoTheAPIClientAndRecoversFromA401) {
  auto source = MakeSource(db_, creds_);
  // The client that asks for tokens is separate from cli_, through which the source sends its
  // grants. cli_ was built without a token source, so a refresh does not call back into the
  // source.
  auto cli = api::Client::New(standin_.BaseURL(), {api::WithTokenSource(source)});
  ASSERT_TRUE(cli);
  auto user = (*cli)->InternalCli.CurrentUser();
  ASSERT_TRUE(user.status) << user.status.error().Text();
  EXPECT_EQ(Refreshes(), 0);

  // The access token ends at the service alone while the local expiry still looks fine. The 401 is
  // then the one sign of trouble, and the call below succeeds only if the client invalidates,
  // refreshes and sends it again.
  standin_.Control("POST", "login-sessions/" + std::to_string(creds_.SessionID) + "/expire-access");
  auto again = (*cli)->InternalCli.CurrentUser();
  ASSERT_TRUE(again.status) << again.status.error().Text();
  EXPECT_EQ(Refreshes(), 1);
  EXPECT_NE(db_->Load()->AccessToken, creds_.AccessToken);
}

TEST_F(SourceTest, KeepAliveRefreshesUntilCancelledAndReportsFailures) {
  auto source = MakeSource(db_, creds_);
  auto ctx = util::Context::WithCancel(util::Context::Background());
  std::mutex mu;
  std::vector<util::Error> errors;
  std::thread keepAlive([&] {
    source->KeepAlive(ctx, 50ms, [&](const util::Error& err) {
      // The callback runs on the keep-alive thread while the test polls the list, so both sides
      // take the mutex.
      std::lock_guard l(mu);
      errors.push_back(err);
    });
  });
  // The checks before the join are EXPECTs on purpose: an ASSERT would leave the test with the
  // thread still joinable, and its destructor would terminate the program. Two refreshes show that
  // the loop repeats.
  EXPECT_TRUE(Eventually([&] { return Refreshes() >= 2; }));
  // A refresh keeps the session ID, so the session can be revoked by it however many times the
  // tokens have rotated.
  Revoke(source->Credentials().SessionID);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !errors.empty();
  }));
  ctx->Cancel();
  keepAlive.join();
  std::lock_guard l(mu);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(util::Is(errors.front(), ErrSessionExpired())) << errors.front().Text();
}

TEST_F(SourceTest, CancellingTheKeepAliveEndsItsHangingRefreshAndReportsNothing) {
  SlowFailingTokenEndpoint(600'000);
  auto store = std::make_shared<InterposedStore>(db_);
  std::promise<void> sending;
  store->afterSave = [&] { sending.set_value(); };
  auto source = MakeSource(store, creds_);
  auto ctx = util::Context::WithCancel(util::Context::Background());
  std::atomic<int> reports{0};
  auto keepAlive = std::async(std::launch::async, [&] {
    source->KeepAlive(ctx, 50ms, [&](const util::Error&) { ++reports; });
  });
  // The write check is over at this point, so the cancellation meets a refresh that is under way
  // and not a keep-alive that is merely sleeping.
  sending.get_future().wait();
  ctx->Cancel();
  ASSERT_EQ(keepAlive.wait_for(30s), std::future_status::ready)
      << "the keep-alive still waits for the service";
  EXPECT_EQ(reports.load(), 0) << "a cancelled keep-alive reported its own cancellation";
}

// The delay is half the time left on the refresh token, held between 30 seconds and the interval.
// With 240 h left, half is 120 h and is cut to 24 h; 50 s gives 25 s and is raised to 30 s; a past
// expiry also ends at 30 s. The twenty-hour case allows a minute of slack because the method reads
// the clock after `now` was taken.
TEST_F(SourceTest, KeepAliveDelay) {
  const auto now = system_clock::now();
  const struct {
    const char* name;
    std::optional<system_clock::time_point> refreshExpiry;
    nanoseconds min, max;
  } cases[] = {
      {"no refresh expiry: the interval", std::nullopt, 24h, 24h},
      {"ten days left: the interval", now + 240h, 24h, 24h},
      {"twenty hours left: half of them", now + 20h, 10h - 1min, 10h},
      {"under a minute left: 30 s", now + 50s, 30s, 30s},
      {"already expired: 30 s", now - 1h, 30s, 30s},
  };
  for (const auto& tc : cases) {
    Credentials c = creds_;
    // A default Time is zero, which stands for a refresh token without an expiry.
    c.RefreshExpiry = tc.refreshExpiry ? api::Time::FromSystem(*tc.refreshExpiry) : api::Time();
    auto source = MakeSource(db_, c);
    const auto delay = source->keepAliveDelay(24h);
    EXPECT_GE(delay, tc.min) << tc.name;
    EXPECT_LE(delay, tc.max) << tc.name;
  }
}

TEST(FormatRFC1123Local, EnglishNamesAndTheZoneAbbreviation) {
  vorn::testing::ScopedEnv tz("TZ", "Europe/Moscow");
  // Makes the C library read the changed TZ. Moscow was three hours ahead of UTC on that date, so
  // 12:04:05 UTC becomes 15:04:05.
  tzset();
  EXPECT_EQ(FormatRFC1123Local(sys_days(year(2006) / 1 / 2) + 12h + 4min + 5s),
            "Mon, 02 Jan 2006 15:04:05 MSK");
}

class ShortRefreshLifetimeTest : public SourceTest {
 protected:
  // A refresh lifetime of one hour brings the session's end close enough for the warning to be
  // logged.
  ShortRefreshLifetimeTest() : SourceTest({"--refresh-ttl", "3600"}) {}
};

TEST_F(ShortRefreshLifetimeTest, ExpiryWarningIsLoggedOncePerSource) {
  vorn::testing::LogCapture logs(log::Level::Debug);
  auto source = MakeSource(db_, creds_);
  for (int i = 0; i < 2; ++i) {
    // Forces a refresh in both rounds. The second has the same short lifetime and would warn again
    // if the source did not remember that it already had.
    source->Invalidate("");
    auto token = source->Token(nullptr);
    ASSERT_TRUE(token) << token.error().Text();
  }
  EXPECT_EQ(Refreshes(), 2);
  int warnings = 0;
  for (const auto& line : logs.Lines()) {
    if (line.find("Session expires at ") != std::string::npos &&
        line.find("run `vorn login` to sign in again") != std::string::npos) {
      ++warnings;
    }
    // Captured at debug level, so the most detailed lines are searched too. They are compared with
    // the tokens the source holds after the second refresh.
    auto current = source->Credentials();
    EXPECT_EQ(line.find(current.AccessToken), std::string::npos) << line;
    EXPECT_EQ(line.find(current.RefreshToken), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1) << logs.All();
}

class UnlimitedRefreshLifetimeTest : public SourceTest {
 protected:
  UnlimitedRefreshLifetimeTest() : SourceTest({"--refresh-ttl", "0"}) {}
};

TEST_F(UnlimitedRefreshLifetimeTest, NoWarningWithoutARefreshLifetime) {
  vorn::testing::LogCapture logs(log::Level::Debug);
  auto source = MakeSource(db_, creds_);
  source->Invalidate("");
  ASSERT_TRUE(source->Token(nullptr));
  // With a lifetime of 0 the refreshed credentials carry no refresh expiry, so there is no moment
  // to warn about.
  EXPECT_TRUE(source->Credentials().RefreshExpiry.IsZero());
  EXPECT_EQ(logs.All().find("Session expires at"), std::string::npos) << logs.All();
}

}  // namespace
}  // namespace vorn::session
