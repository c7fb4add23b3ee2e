/*
 * Checks the client from the bottom up: joining URLs, building requests, turning refused answers
 * into errors, and sending. NewRequest fixes the URL, default headers and body. DoRequest then
 * adds the token, sends, repeats once after a 401 if the token source can be invalidated, and
 * decodes the answer into the given output. The ClientAgainstServer fixture scripts the server
 * through itemBody_ and unauthorizedFor_, which a test sets before sending, and records what
 * arrived under one lock. The remaining tests cover refreshing the session and the timeout.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/api_test_support.h"
#include "api/check_response.h"
#include "api/client.h"
#include "api/server_error.h"
#include "net/http_test_server.h"
#include "util/build.h"

namespace vorn::api {
namespace {

using testing::CountingTokenSource;
using vorn::testing::HttpTestServer;

// EXPECT is used because ASSERT cannot leave a function that returns a value.
std::shared_ptr<Client> NewClient(const std::string& base, std::vector<Option> options = {}) {
  auto c = Client::New(base, options);
  EXPECT_TRUE(c);
  return *c;
}

TEST(JoinURLPath, OneSlashAtTheSeam) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  // All slashes at the seam are reduced to one, however many either side brings. The one at the
  // end of a path is kept, since it is part of the address.
  const Case cases[] = {
      {"https://api.test", "v1/connect", "https://api.test/v1/connect"},
      {"https://api.test///", "//v1/connect", "https://api.test/v1/connect"},
      {"https://api.test/base/", "v1/x/", "https://api.test/base/v1/x/"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinURLPath(c.base, c.path), c.want);
}

TEST(NewRequest, BuildsUrlHeadersAndBody) {
  // Repeated settings differ: a second WithUserToken replaces the first, while a second WithHeader
  // adds another value beside it.
  auto c = NewClient("https://api.test/", {WithUserToken("old"), WithUserToken("user-token")});
  c->WithHeader("x-team", "1").WithHeader("x-team", "2");

  // Passing an empty query is not the same as passing none: it leaves a bare "?" at the end of the
  // URL.
  Query empty;
  auto plain = c->NewRequest("GET", "v1/items", &empty);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "https://api.test/v1/items?");
  EXPECT_EQ(plain->headers.Get("User-Agent"), "Vorn-Client/" + std::string(build::Version()));
  EXPECT_EQ(plain->headers.Values("X-Team"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(plain->headers.Values("X-Vorn-User-Token"), std::vector<std::string>{"user-token"});
  EXPECT_FALSE(plain->body);
  EXPECT_FALSE(plain->headers.Has("Content-Type"));

  // The parameters are written in key order, page before q, and the "&" inside the value is
  // escaped so that it does not start a new parameter. The leading slash of the path makes no
  // difference.
  Query query{{"q", {"a b&c"}}, {"page", {"2"}}};
  nlohmann::ordered_json body = {{"name", "x"}};
  auto withBody = c->NewRequest("POST", "/v1/items", &query, &body);
  ASSERT_TRUE(withBody);
  EXPECT_EQ(withBody->url, "https://api.test/v1/items?page=2&q=a+b%26c");
  EXPECT_EQ(withBody->body, "{\"name\":\"x\"}\n");
  EXPECT_EQ(withBody->headers.Get("Content-Type"), "application/json");

  // Flushing removes the user token along with X-Team, since it is one of the default headers. The
  // certificate is set afterwards and therefore stays. It travels in base64, where its line break
  // is encoded too: "cert\n" becomes "Y2VydAo=".
  c->FlushHeaders();
  c->SetUserCertificate("cert\n");
  auto flushed = c->NewRequest("GET", "v1/items");
  ASSERT_TRUE(flushed);
  EXPECT_FALSE(flushed->headers.Has("X-Team"));
  EXPECT_FALSE(flushed->headers.Has("X-Vorn-User-Token"));
  EXPECT_EQ(flushed->headers.Get("X-User-Certificate"), "Y2VydAo=");
}

TEST(NewRequest, EmptyBaseUrlSelectsTheServiceApi) {
  auto c = NewClient("");
  EXPECT_EQ(c->BaseURL(), kDefaultBaseURL);
  auto ua = NewClient("https://api.test", {WithUserAgent("Vorn-Desktop/v0.5.0")});
  EXPECT_EQ(ua->NewRequest("GET", "v1/x")->headers.Get("User-Agent"), "Vorn-Desktop/v0.5.0");
}

TEST(CheckResponse, DecodesTheServiceError) {
  struct Case {
    int status;
    const char* body;
    const char* text;  // the error's text
    const char* code;  // null: not a ServerError
  };
  // An object, or null, gives a ServerError even when it has no code; anything else is quoted
  // after "failed: " as a plain error. The service's own message replaces the sentence about the
  // response code. The text for 599 ends in a space because that status has no reason phrase.
  const Case cases[] = {
      {404, R"({"code":"NotFound"})", "Unexpected response code: 404 Not Found\n  Code: NotFound",
       "NotFound"},
      {502, "", "failed: ", nullptr},
      {502, "<html>Bad gateway</html>", "failed: <html>Bad gateway</html>", nullptr},
      {400, R"({"code":"BadRequest","error":"name is taken"})", "name is taken\n  Code: BadRequest",
       "BadRequest"},
      {500, "null", "Unexpected response code: 500 Internal Server Error", ""},
      {409, R"(["not","a","record"])", R"(failed: ["not","a","record"])", nullptr},
      {599, "{}", "Unexpected response code: 599 ", ""},
  };
  for (const auto& c : cases) {
    auto st = checkResponse(c.status, c.body);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().Text(), c.text);
    const ServerError* se = util::As<ServerError>(st.error());
    if (c.code == nullptr) {
      EXPECT_EQ(se, nullptr) << c.body;
    } else {
      ASSERT_NE(se, nullptr) << c.body;
      EXPECT_EQ(se->ErrorCode, c.code);
    }
  }
  // A success status passes without the body being looked at for an error, even when it is empty.
  EXPECT_TRUE(checkResponse(204, ""));

  // A huge error page is quoted by its beginning, never cut inside a character.
  std::string page = "<html>" + std::string(1017, 'x') + "\u00e9" + std::string(64 << 10, 'y');
  // "<html>" and 1017 letters make 1023 bytes, so the two-byte letter that follows lies across a
  // cut at 1024. The quotation must stop before it, and the note gives the full size of the page.
  auto st = checkResponse(502, page);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed: <html>" + std::string(1017, 'x') + "... (" +
                                   std::to_string(page.size()) + " bytes in all)");
}

// The tests' own output type for DoRequest. The key is looked up with contains first, because
// operator[] on a constant JSON object requires it to exist.
struct Item {
  std::string Name;
  static util::Result<Item> FromJson(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("name")) return util::Fail("not an item");
    return Item{j["name"].get<std::string>()};
  }
};

class ClientAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each request is recorded before it is answered, so refused sends are counted as well. The
    // lock is needed because httplib runs its handlers on threads of its own.
    auto item = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      authorizations_.push_back(req.get_header_value("Authorization"));
      bodies_.push_back(req.body);
      targets_.push_back(req.target);
      userAgents_.push_back(req.get_header_value("User-Agent"));
      // Counts down with each refusal: a value of 1 refuses the first send and lets the retry
      // through.
      if (unauthorizedFor_ > 0) {
        --unauthorizedFor_;
        res.status = 401;
        res.set_content(R"({"code":"Unauthorized","error":"token expired"})", "application/json");
        return;
      }
      res.set_header("X-Total", "42");
      res.set_header("X-Total-Pages", "5");
      // Deliberately not a number, like the empty X-Next-Page below; the client must read both as
      // 0 and still succeed.
      res.set_header("X-Per-Page", "ten");
      res.set_header("X-Page", "2");
      res.set_header("X-Next-Page", "");
      res.set_content(itemBody_, "application/json");
    };
    server_.server.Get("/v1/item", item);
    server_.server.Post("/v1/item", item);
    server_.Start();
  }

  // Returns a copy made under the lock, so a test can compare it without holding mu_.
  std::vector<std::string> Authorizations() {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

  HttpTestServer server_;
  std::mutex mu_;
  int unauthorizedFor_ = 0;
  std::string itemBody_ = R"({"name":"first"})";
  std::vector<std::string> authorizations_, targets_, userAgents_, bodies_;
};

TEST_F(ClientAgainstServer, DecodesAnswerAndPagingHeaders) {
  auto c = NewClient(server_.Url());
  Query empty;
  auto req = c->NewRequest("GET", "v1/item", &empty);
  ASSERT_TRUE(req);
  Item item;
  auto [response, status] = c->DoRequest(*req, item);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(item.Name, "first");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->TotalItems, 42);
  EXPECT_EQ(response->TotalPages, 5);
  EXPECT_EQ(response->ItemsPerPage, 0);  // not a number
  EXPECT_EQ(response->CurrentPage, 2);
  EXPECT_EQ(response->NextPage, 0);      // empty
  EXPECT_EQ(response->PreviousPage, 0);  // missing
  EXPECT_EQ(targets_, std::vector<std::string>{"/v1/item?"});
  // The version is written out here, whereas the NewRequest test takes it from build::Version(),
  // so this line changes with each new version.
  EXPECT_EQ(userAgents_, std::vector<std::string>{"Vorn-Client/v0.5.0"});
  // Without a token source there is no token to send.
  EXPECT_EQ(Authorizations(), std::vector<std::string>{""});

  // A string as output receives the body as it came, without decoding.
  std::string raw;
  ASSERT_TRUE(c->DoRequest(*c->NewRequest("GET", "v1/item"), raw).status);
  EXPECT_EQ(raw, R"({"name":"first"})");
}

TEST_F(ClientAgainstServer, EmptySuccessBodyIsADecodingError) {
  // Valid HTTP, but nothing to build an Item from, so a caller that asked for one gets an error
  // instead of an unchanged item.
  itemBody_ = "";
  auto c = NewClient(server_.Url());
  Item item;
  auto [response, status] = c->DoRequest(*c->NewRequest("GET", "v1/item"), item);
  ASSERT_FALSE(status);
  ASSERT_TRUE(response);  // status and headers stay visible
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->TotalItems, 42);
  // Without an output the same answer is a success.
  EXPECT_TRUE(c->DoRequest(*c->NewRequest("GET", "v1/item")).status);
}

TEST_F(ClientAgainstServer, RetriesOnceAfter401WithAFreshToken) {
  const nlohmann::ordered_json body = {{"name", "sent twice"}};
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    // The fixture lives through both rounds, so the records are emptied for each method. The token
    // source is new each time, which makes the tokens start again at token-1.
    authorizations_.clear();
    bodies_.clear();
    auto source = std::make_shared<CountingTokenSource>();
    auto c = NewClient(server_.Url(), {WithTokenSource(source)});
    // Refuses exactly one send, so the second one, with the new token, succeeds.
    unauthorizedFor_ = 1;
    Item item;
    auto request = *c->NewRequest(method, "v1/item", nullptr, method == "POST" ? &body : nullptr);
    request.ctx = util::Context::WithCancel(util::Context::Background());
    auto r = c->DoRequest(request, item);
    ASSERT_TRUE(r.status) << r.status.error().Text();
    EXPECT_EQ(source->lastCtx, request.ctx)
        << "the fresh token is fetched under the request's context";
    EXPECT_EQ(item.Name, "first");
    EXPECT_EQ(Authorizations(), (std::vector<std::string>{"Bearer token-1", "Bearer token-2"}));
    EXPECT_EQ(source->invalidations, 1);
    // The source is told which token was refused, not merely that one was.
    EXPECT_EQ(source->lastRefused, "token-1");
    // The retry carries the whole body again.
    const std::string sent = method == "POST" ? body.dump() + "\n" : "";
    EXPECT_EQ(bodies_, (std::vector<std::string>{sent, sent}));
  }
}

TEST_F(ClientAgainstServer, ASecond401IsReportedWithoutAThirdSend) {
  auto source = std::make_shared<CountingTokenSource>();
  auto c = NewClient(server_.Url(), {WithTokenSource(source)});
  // More refusals than the client may use up, so further retries would show as more than two
  // recorded sends. The second 401 comes back as an ordinary service error together with its
  // response.
  unauthorizedFor_ = 5;
  auto r = c->DoRequest(*c->NewRequest("GET", "v1/item"));
  ASSERT_FALSE(r.status);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode(), 401);
  const ServerError* se = util::As<ServerError>(r.status.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ErrorDescription, "token expired");
  EXPECT_EQ(Authorizations().size(), 2u);
}

// Without a source that can be invalidated, a second send would carry the same credentials, so the
// first 401 is final. This holds for a fixed token and for no token source.
TEST_F(ClientAgainstServer, Without401RefreshOneSendOnly) {
  unauthorizedFor_ = 5;
  for (auto& options : std::vector<std::vector<Option>>{
           {WithTokenSource(std::make_shared<testing::FixedTokenSource>())}, {}}) {
    auto c = NewClient(server_.Url(), options);
    // The list grows over both rounds, so each one is measured from its own start.
    auto before = Authorizations().size();
    auto r = c->DoRequest(*c->NewRequest("GET", "v1/item"));
    ASSERT_FALSE(r.status);
    EXPECT_NE(util::As<ServerError>(r.status.error()), nullptr);
    EXPECT_EQ(Authorizations().size(), before + 1);
  }
}

// The token is fetched before anything is sent, so a failing source ends the call there. Its error
// must remain recognisable to util::Is, and there is no response.
TEST_F(ClientAgainstServer, TokenSourceFailureSendsNothing) {
  auto source = std::make_shared<CountingTokenSource>();
  source->failWith = util::Error::Sentinel("session expired");
  auto c = NewClient(server_.Url(), {WithTokenSource(source)});
  auto r = c->DoRequest(*c->NewRequest("GET", "v1/item"));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(util::Is(r.status.error(), *source->failWith));
  EXPECT_FALSE(r.response);
  EXPECT_TRUE(Authorizations().empty());
}

// A refresh works on the token source alone, one invalidation followed by one fetch, and no
// request goes to the client's own address.
TEST(RefreshSession, NeedsAnInvalidatableTokenSource) {
  auto source = std::make_shared<CountingTokenSource>();
  auto c = NewClient("http://127.0.0.1:9", {WithTokenSource(source)});
  auto ctx = util::Context::WithCancel(util::Context::Background());
  ASSERT_TRUE(c->RefreshSession(ctx));
  EXPECT_EQ(source->invalidations, 1);
  EXPECT_EQ(source->tokenCalls, 1);
  EXPECT_EQ(source->lastCtx, ctx) << "the caller's context bounds the refresh";

  // The source's error reaches the caller with its text unchanged, and a null context is accepted.
  source->failWith = util::Error("refresh session: offline");
  auto failed = c->RefreshSession(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "refresh session: offline");

  // No token source and one that cannot be invalidated are reported alike, as not being signed in
  // with a session.
  for (auto& other :
       {NewClient("http://127.0.0.1:9"),
        NewClient("http://127.0.0.1:9",
                  {WithTokenSource(std::make_shared<testing::FixedTokenSource>())})}) {
    auto st = other->RefreshSession(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "client is not signed in with a session");
  }
}

TEST(ClientTransport, TimeoutOptionBoundsTheExchange) {
  HttpTestServer server;
  std::atomic<bool> release{false};
  server.server.Get("/v1/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the answer for up to 300 x 10 ms, 3 seconds, well past the client's 200 ms. The flag
    // ends the wait early once the call has returned.
    for (int i = 0; i < 300 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("{}", "application/json");
  });
  server.Start();
  auto c = NewClient(server.Url(), {WithTimeout(std::chrono::milliseconds(200))});
  auto r = c->DoRequest(*c->NewRequest("GET", "v1/slow"));
  release = true;
  ASSERT_FALSE(r.status);
  EXPECT_FALSE(r.response);
  // The timeout must be recognisable as an exceeded deadline, not just as some failed request.
  EXPECT_TRUE(util::Is(r.status.error(), util::ErrDeadlineExceeded())) << r.status.error().Text();
  // rfind from position 0 tests for a prefix: the error begins with the method and the quoted URL,
  // and the cause after it is left open.
  EXPECT_EQ(r.status.error().Text().rfind("Get \"" + server.Url() + "/v1/slow\": ", 0), 0u);
}

}  // namespace
}  // namespace vorn::api
