/*
 * Plays the browser's part in a login against a test server, and checks separately the authorize
 * address, the random tokens and the page shown at the end. StartLogin opens a local callback
 * server and gives a PendingLogin whose URL carries a state. Fetching that URL yields the portal's
 * redirect, fetching the redirect delivers the state and a code to the callback, and Wait
 * exchanges the code for credentials. A callback counts only if it returns the same state. Wait
 * also ends through Close, its time limit or its context, and the tests check what error each of
 * these gives.
 */
#include "session/login.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/client_login_error.h"
#include "session/callback_page.h"
#include "session/errors.h"
#include "session/pkce.h"
#include "standin.h"

namespace vorn::session {
namespace {

using vorn::testing::BrowserGet;
using vorn::testing::Standin;

// The value of `key` in the query of `url` (as sent: still percent-encoded).
std::string QueryValue(const std::string& url, const std::string& key) {
  std::size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::string rest = url.substr(q + 1);
  std::size_t pos = 0;
  // After a closing "&" pos equals the length, which find and substr both accept; the pair is then
  // empty and the loop ends.
  while (pos <= rest.size()) {
    std::size_t amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The "=" belongs to the comparison, so that "code" does not match "code_challenge=...".
    // Comparing at the start of the pair keeps a key from matching inside a value.
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

TEST(BuildAuthorizeURL, SortedFormEncodedQueryWithS256Challenge) {
  // The three closing slashes must vanish before "/client_login" is added, and the space and "&"
  // in the host name must come out as "+" and "%26" so that they do not split the query.
  LoginOptions opts{"https://portal.example///", "desktop", "v0.5.0", "my box&co"};
  // The verifier and challenge of RFC 7636, appendix B.
  std::string url = buildAuthorizeURL(opts, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "st",
                                      "http://127.0.0.1:5000/callback");
  EXPECT_EQ(url,
            "https://portal.example/client_login?client_type=desktop&client_version=v0.5.0"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256&hostname=my+box%26co"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&state=st");
}

TEST(RandomToken, Base64URLOf32FreshBytes) {
  auto a = RandomToken();
  auto b = RandomToken();
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one partial
  // one, so 43 without padding.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // None of "+", "/" and "=" may occur, so a token can stand in a query without being escaped.
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(CallbackPage, TextsTitleAndPortalLinks) {
  std::string page = RenderCallbackPage(ConfirmedPage("https://portal.example/"));
  EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(page.find("<title>Вход подтверждён · vorn</title>"), std::string::npos);
  EXPECT_NE(page.find("Вернитесь в приложение, это окно можно закрыть."), std::string::npos);
  EXPECT_NE(page.find("Login confirmed. Return to the app, you can close this window."),
            std::string::npos);
  EXPECT_NE(page.find(R"(href="https://portal.example/">Открыть кабинет</a>)"), std::string::npos);
  // The portal address appears a second time, in a script that goes there after 3000 milliseconds.
  EXPECT_NE(page.find(R"(window.location.href="https://portal.example/";},3000))"),
            std::string::npos);

  std::string cancelled = RenderCallbackPage(CancelledPage("https://portal.example"));
  EXPECT_NE(cancelled.find("<title>Вход отменён · vorn</title>"), std::string::npos);
  EXPECT_NE(cancelled.find("Это окно можно закрыть."), std::string::npos);
  EXPECT_NE(cancelled.find("Login cancelled, you can close this window."), std::string::npos);
}

TEST(CallbackPage, PortalAddressCannotBreakOutOfItsPlaces) {
  const struct {
    const char* portal;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {R"(https://p.example/"><script>alert(1)</script>)",
       {R"(href="https://p.example/&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;")",
        R"(href="https://p.example/\"\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
       {"<script>alert"}},
      {"https://p.example/';alert(1)//\\",
       {R"(href="https://p.example/\u0027;alert(1)//\\";)", "href=\"https://p.example/&#39;"},
       {"/';alert"}},
      {"https://p.example/\xe2\x80\xa8x", {R"(\u2028x)"}, {}},
      {"javascript:alert(document.cookie)", {}, {"javascript:", "Открыть кабинет", "<script>"}},
      {" JavaScript:alert(1)", {}, {"alert", "<script>"}},
      {"data:text/html,<b>x</b>", {}, {"data:", "<script>"}},
      {"HTTPS://P.EXAMPLE", {R"(href="HTTPS://P.EXAMPLE")"}, {}},
  };
  for (const auto& tc : cases) {
    std::string page = RenderCallbackPage(ConfirmedPage(tc.portal));
    for (const auto& s : tc.present)
      EXPECT_NE(page.find(s), std::string::npos) << tc.portal << ": " << s;
    // Looks for the raw form too, since an escaped copy in one place does not rule out an
    // unescaped one in another.
    for (const auto& s : tc.absent)
      EXPECT_EQ(page.find(s), std::string::npos) << tc.portal << ": " << s;
  }
}

// Leaves each test with a login already started and its callback server listening. The state is
// read from the login's URL, as a browser would get it.
class BrowserLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the client needs the server's address, and StartLogin needs the client.
    ASSERT_TRUE(standin_.Running());
    auto cli = api::Client::New(standin_.BaseURL(), {api::WithUserAgent("Vorn-Desktop/test")});
    ASSERT_TRUE(cli);
    cli_ = *cli;
    auto login = StartLogin(cli_, options_);
    ASSERT_TRUE(login) << login.error().Text();
    login_ = *login;
  }

  std::string State() const { return QueryValue(login_->URL(), "state"); }

  // The browser at the portal: the portal's answer, a redirect to the callback.
  std::string AuthorizeRedirect() {
    auto res = BrowserGet(login_->URL());
    EXPECT_TRUE(res);
    if (!res) return "";
    // The redirect is read and not followed, so each test decides when, and in what form, the
    // callback arrives.
    EXPECT_EQ(res->status, 302) << res->body;
    return res->get_header_value("Location");
  }

  // Declared first and so destroyed last: the login and the client go while the server still runs.
  Standin standin_{{"--portal", "approve"}};
  LoginOptions options_{"", "desktop", "v0.5.0-test", "test-host"};
  std::shared_ptr<api::Client> cli_;
  std::shared_ptr<PendingLogin> login_;

 public:
  // Runs after the members are built, when the server's address is known, and before SetUp uses
  // the options. The added slash must not show up doubled in the login's URL.
  BrowserLoginTest() { options_.PortalURL = standin_.BaseURL() + "/"; }
};

TEST_F(BrowserLoginTest, WholeFlowExchangesTheCodeWithTheVerifier) {
  const std::string redirect = login_->RedirectURI();
  // The port is chosen at run time, so only the parts around it are fixed; "/callback" is the last
  // 9 characters.
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << redirect;
  EXPECT_EQ(redirect.substr(redirect.size() - 9), "/callback");
  EXPECT_EQ(login_->URL().rfind(standin_.BaseURL() + "/client_login?", 0), 0u);

  std::string callback = AuthorizeRedirect();
  ASSERT_EQ(callback.rfind(redirect + "?", 0), 0u) << callback;
  // The callback arrives before Wait is called, so the login has to keep the code until someone
  // asks for it.
  auto page = BrowserGet(callback);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("Вход подтверждён"), std::string::npos);
  EXPECT_NE(page->body.find(options_.PortalURL), std::string::npos);

  auto creds = login_->Wait(util::Context::Background());
  ASSERT_TRUE(creds) << creds.error().Text();
  EXPECT_FALSE(creds->AccessToken.empty());
  EXPECT_FALSE(creds->RefreshToken.empty());
  EXPECT_TRUE(creds->accessValid(std::chrono::minutes(30)));
  EXPECT_FALSE(creds->RefreshExpiry.IsZero());
  EXPECT_GT(creds->SessionID, 0);
  EXPECT_EQ(creds->ClientType, "desktop");
  EXPECT_EQ(creds->Hostname, "test-host");

  // The server's own record has to agree with the credentials: one session, with the same id and
  // the version from the options.
  auto sessions = standin_.State()["login_sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], creds->SessionID);
  EXPECT_EQ(sessions[0]["client_version"], "v0.5.0-test");

  // The server is gone once Wait has returned.
  EXPECT_FALSE(BrowserGet(callback));
}

TEST_F(BrowserLoginTest, WrongOrMissingStateIsRefusedAndTheLoginKeepsWaiting) {
  std::string callback = AuthorizeRedirect();
  const std::string code = QueryValue(callback, "code");
  const std::string base = login_->RedirectURI();
  // The state is one character too long, missing, empty, or short of its first character. The
  // first three carry the genuine code, so only the state can be the reason for the refusal.
  for (const std::string& bad :
       {base + "?code=" + code + "&state=" + State() + "x", base + "?code=" + code,
        base + "?code=" + code + "&state=", base + "?state=" + State().substr(1) + "&code=x"}) {
    auto res = BrowserGet(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_EQ(res->body, "invalid state");
  }
  // The refused requests must not have used up the login: the genuine callback still completes it.
  auto ok = BrowserGet(callback);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto creds = login_->Wait(util::Context::Background());
  EXPECT_TRUE(creds) << creds.error().Text();
}

TEST_F(BrowserLoginTest, MissingCodeIsRefusedAndTheLoginKeepsWaiting) {
  auto res = BrowserGet(login_->RedirectURI() + "?state=" + State());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "code is missing");
  // The right state is of no help on another path, which is answered with 404 and not treated as a
  // callback.
  auto other = BrowserGet(login_->RedirectURI() + "/../nothing?state=" + State());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  ASSERT_EQ(BrowserGet(AuthorizeRedirect())->status, 200);
  EXPECT_TRUE(login_->Wait(util::Context::Background()));
}

TEST_F(BrowserLoginTest, CancelInTheBrowserShowsTheCancelledPage) {
  // Has to come before the browser visits the portal, because the fixture starts the server with
  // "approve".
  standin_.Control("POST", "portal", {{"decision", "deny"}});
  std::string callback = AuthorizeRedirect();
  EXPECT_NE(callback.find("error="), std::string::npos) << callback;
  auto page = BrowserGet(callback);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Вход отменён"), std::string::npos);

  auto creds = login_->Wait(util::Context::Background());
  ASSERT_FALSE(creds);
  // A refusal in the browser and a Close by the program have separate errors, so a caller can tell
  // them apart.
  EXPECT_TRUE(util::Is(creds.error(), ErrLoginCancelledInBrowser()));
  EXPECT_EQ(creds.error().Text(), "login was cancelled in the browser");
  // Without a code there is nothing to exchange, so the token endpoint must not have been asked.
  EXPECT_EQ(standin_.Counter("grant_authorization_code"), 0);
}

TEST_F(BrowserLoginTest, CloseBeforeWaitCancelsAtOnceAndStopsTheServer) {
  // Built while the login is open, to be tried again once the server should be gone.
  const std::string callback = login_->RedirectURI() + "?state=" + State() + "&code=x";
  login_->Close();
  // A second Close must be harmless, and Wait must notice a Close that came before it instead of
  // waiting for its limit.
  login_->Close();
  auto creds = login_->Wait(util::Context::Background());
  ASSERT_FALSE(creds);
  EXPECT_TRUE(util::Is(creds.error(), ErrLoginCancelled()));
  EXPECT_EQ(creds.error().Text(), "login was cancelled");
  EXPECT_FALSE(BrowserGet(callback));
}

TEST_F(BrowserLoginTest, CloseFromAnotherThreadEndsAWaitingWait) {
  auto waiting =
      std::async(std::launch::async, [&] { return login_->Wait(util::Context::Background()); });
  // Shows that Wait is really blocked; had it already returned, the Close below would prove
  // nothing.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  login_->Close();
  auto creds = waiting.get();
  ASSERT_FALSE(creds);
  EXPECT_TRUE(util::Is(creds.error(), ErrLoginCancelled()));
}

TEST_F(BrowserLoginTest, SecondCallbackGetsThePageButItsCodeIsIgnored) {
  std::string callback = AuthorizeRedirect();
  ASSERT_EQ(BrowserGet(callback)->status, 200);
  // The state is right, so the page is shown again, but the first code has already been taken.
  auto second = BrowserGet(login_->RedirectURI() + "?state=" + State() + "&code=second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("Вход подтверждён"), std::string::npos);

  auto creds = login_->Wait(util::Context::Background());
  ASSERT_TRUE(creds) << creds.error().Text();
  // One exchange and no failed one: had "second" replaced the first code, the server would have
  // refused it and counted a failure.
  EXPECT_EQ(standin_.Counter("grant_authorization_code"), 1);
  EXPECT_EQ(standin_.Counter("grant_authorization_code_failed"), 0);
}

TEST_F(BrowserLoginTest, RefusedExchangeCarriesTheTokenEndpointsError) {
  // The callback checks only the state, so a forged code still gets the page; it is refused later,
  // when Wait exchanges it.
  ASSERT_EQ(BrowserGet(login_->RedirectURI() + "?state=" + State() + "&code=forged")->status, 200);
  auto creds = login_->Wait(util::Context::Background());
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().Text().rfind("exchange authorization code: invalid_grant", 0), 0u)
      << creds.error().Text();
  // The typed error must survive under the added prefix, so that callers can read its code without
  // parsing the text.
  const auto* loginError = util::As<api::ClientLoginError>(creds.error());
  ASSERT_NE(loginError, nullptr);
  EXPECT_EQ(loginError->Code, "invalid_grant");
}

TEST_F(BrowserLoginTest, NoCallbackInTimeIsATimeOut) {
  // Set before Wait, so that the test need not sit through the usual limit.
  login_->SetWaitLimit(std::chrono::milliseconds(200));
  auto creds = login_->Wait(util::Context::Background());
  ASSERT_FALSE(creds);
  EXPECT_TRUE(util::Is(creds.error(), ErrLoginTimeout()));
  EXPECT_EQ(creds.error().Text(), "timed out waiting for browser confirmation");
}

TEST_F(BrowserLoginTest, EndOfTheContextEndsWait) {
  auto ctx = util::Context::WithCancel(util::Context::Background());
  // The context is captured by value, so the thread keeps a share of it for as long as it runs.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  auto creds = login_->Wait(ctx);
  // Joined before the first ASSERT: leaving the test with the thread still joinable would
  // terminate the program.
  canceller.join();
  ASSERT_FALSE(creds);
  EXPECT_TRUE(util::Is(creds.error(), util::ErrCanceled()));
  // The callback server must also be gone when the wait was cancelled, not just after a completed
  // login.
  EXPECT_FALSE(BrowserGet(login_->RedirectURI() + "?state=" + State() + "&code=x"));
}

}  // namespace
}  // namespace vorn::session
