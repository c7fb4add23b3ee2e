/*
 * Exercises the API client against a local HTTP server that gives fixed answers and records what
 * it was sent. A test registers its answers by path, starts the service, builds a client on its
 * URL and makes the calls. It then compares the decoded values or the error and, where the wire
 * format matters, the recorded requests. JSON calls are expected to carry the bearer token, while
 * the login form calls must go out without credentials. The last test counts requests to show that
 * a form is not repeated when retries are configured.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/api_test_support.h"
#include "api/client.h"
#include "api/client_login_error.h"
#include "api/server_error.h"
#include "net/http_test_server.h"

namespace vorn::api {
namespace {

using vorn::testing::HttpTestServer;

// One request as the handler saw it. A header that was not sent is stored as an empty string, so
// comparing a field with "" is how the tests check that a header is absent.
struct Seen {
  std::string method, path, contentType, authorization, userAgent, teamHeader, body;
};

// A stand-in for the service's endpoints: each path answers with a fixed status and
// body, and every request is recorded.
class FakeService {
 public:
  // Must be called before Start: it writes the map without taking the mutex, while the handler
  // reads it from the server's threads. A second call for the same path replaces the first answer.
  void Answer(const std::string& path, int status, std::string body) {
    answers_[path] = {status, std::move(body)};
  }
  void Start() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // The server may run handlers on several threads, and the test thread reads the list through
      // Requests, so one lock covers both the recording and the lookup.
      std::lock_guard lock(mu_);
      // Recording comes before the lookup, so a request to an unregistered path still shows up in
      // the list although it is answered with 404. A wrong path therefore fails a test visibly
      // instead of vanishing.
      seen.push_back({req.method, req.path, req.get_header_value("Content-Type"),
                      req.get_header_value("Authorization"), req.get_header_value("User-Agent"),
                      req.get_header_value("X-Team"), req.body});
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    };
    // The pattern matches every path, which leaves the choice of answer to the handler. Only GET
    // and POST are registered; a request with another method would not be recorded.
    server_.server.Get(".*", handler);
    server_.server.Post(".*", handler);
    server_.Start();
  }
  std::string Url() const { return server_.Url(); }
  // Returns a copy made under the lock, so the caller can walk through it without holding the
  // mutex.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen;
  }

 private:
  HttpTestServer server_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Seen> seen;
};

// Builds a client with everything a signed-in caller would send: a token source, whose first token
// the tests expect to be "token-1", a user agent and a team header. The form tests use it too,
// because a missing credential proves something only when the client had one to send.
std::shared_ptr<Client> SignedInClient(const std::string& url) {
  auto c = *Client::New(url, {WithTokenSource(std::make_shared<testing::CountingTokenSource>()),
                              WithUserAgent("Vorn-Desktop/v0.5.0")});
  c->WithHeader("X-Team", "7");
  return c;
}

// Covers both directions of the connect call: the answer is decoded field by field, and the
// request is compared byte for byte. The answer also holds a key the record does not know, which
// must not make decoding fail.
TEST(ConnectService, SendsAVersion2RecordAndDecodesTheAnswer) {
  FakeService service;
  service.Answer("/v1/connect", 200, R"({
    "user_id": 7, "team_id": 8, "tunnel_id": 9, "tunnel_session_id": "sess-1",
    "location": "eu", "version": "1.2.3", "token": "node-pass",
    "token_expires_at": "2030-01-02T03:04:05.123456789+03:00",
    "address": "node1.vorn.test:22", "banner": "", "plan_name": "Pro",
    "account_name": "acme", "domain_name": "vorn.test", "public_url": "https://a.vorn.test",
    "session_duration": 3600000000000, "endpoint_port": 40001,
    "host_keys": [{"id": 1, "node_id": 2, "algorithm": "ssh-ed25519", "key": "AAAA",
                   "created_at": "2024-01-01T00:00:00Z"}],
    "unknown_key": true})");
  service.Start();
  auto c = SignedInClient(service.Url());

  auto [connect, response, status] = c->Connect.Vorn();
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(connect && response);
  EXPECT_EQ(connect->TunnelID, 9);
  EXPECT_EQ(connect->Token, "node-pass");
  // The stamp must keep its nine fraction digits and its own +03:00 offset; converting it to UTC
  // on the way would change this text.
  EXPECT_EQ(connect->TokenExpiresAt.Format(), "2030-01-02T03:04:05.123456789+03:00");
  // Durations travel as whole nanoseconds: 3600000000000 ns is 3600 s, which is one hour.
  EXPECT_EQ(connect->SessionDuration, std::chrono::hours(1));
  EXPECT_EQ(connect->EndpointPort, 40001u);
  ASSERT_EQ(connect->HostKeys.size(), 1u);
  EXPECT_EQ(connect->HostKeys[0].Algorithm, "ssh-ed25519");

  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].authorization, "Bearer token-1");
  EXPECT_EQ(seen[0].teamHeader, "7");
  // An exact match pins the key order, the closing newline and which unset fields are still
  // written. Unset strings go out as "", the two unset address lists as null, and optional fields
  // such as the tunnel id are left out altogether.
  EXPECT_EQ(seen[0].body,
            R"({"client_version":2,"client_name":"","forwards_to":"","protocol":"",)"
            R"("protocol_handler":"","location":"","subdomain":"","domain":"","token":"",)"
            R"("os":"","arch":"","port_or_alias":"","desktop_icon":"","cidr_allow_list":null,)"
            R"("cidr_deny_list":null,"proxy_protocol":0,"name":""})"
            "\n");
}

TEST(ConnectService, RefusalArrivesAsServerError) {
  FakeService service;
  service.Answer("/v1/connect", 409, R"({"code":"Conflict","error":"Tunnel already active"})");
  service.Start();
  // The client is a temporary that is gone after this statement, so the three results must stay
  // usable without it.
  auto [connect, response, status] = SignedInClient(service.Url())->Connect.Vorn();
  ASSERT_FALSE(status);
  EXPECT_FALSE(connect);
  // A refusal gives no record but still hands back the response, so a caller can read the status
  // code next to the error.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode(), 409);
  const ServerError* se = util::As<ServerError>(status.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ErrorDescription, "Tunnel already active");
}

TEST(JsonEndpoints, UseTheirPathsAndRecords) {
  FakeService service;
  service.Answer("/v1/internal/cli", 200,
                 R"({"id":5,"name":"Jane","email":"jane@vorn.test","team":null})");
  service.Answer("/v1/internal/cli/settings", 200,
                 R"({"locations":["eu","us"],"version":"2.0.0","desktop_version":"0.6.0"})");
  service.Answer("/v1/system/settings", 200,
                 R"({"portal_url":"https://portal.vorn.test","auth_providers":{"github":true},)"
                 R"("integrations":{"slack":true},"zelvo_thumbnails":3})");
  service.Answer("/v1/system/ips", 200,
                 R"({"ingress_cells":[{"slug":"eu-1","status":"up","zone":"eu.vorn.test",)"
                 R"("ips":["192.0.2.1","2001:db8::1"]}],"nodes":[{"address":"n1.vorn.test:22"}]})");
  service.Start();
  auto c = SignedInClient(service.Url());

  auto user = c->InternalCli.CurrentUser();
  ASSERT_TRUE(user.status) << user.status.error().Text();
  EXPECT_EQ(user.value->Email, "jane@vorn.test");
  // A JSON null for the team decodes as an absent team, not as a team with empty fields.
  EXPECT_FALSE(user.value->Team);

  auto clientSettings = c->InternalCli.GetSettings();
  ASSERT_TRUE(clientSettings.status);
  EXPECT_EQ(clientSettings.value->DesktopVersion, "0.6.0");
  EXPECT_EQ(clientSettings.value->Locations, (std::vector<std::string>{"eu", "us"}));

  // Both services have a GetSettings method, but they read different paths and different records;
  // the path list at the end would reveal a mix-up.
  auto systemSettings = c->System.GetSettings();
  ASSERT_TRUE(systemSettings.status);
  EXPECT_EQ(systemSettings.value->PortalURL, "https://portal.vorn.test");
  EXPECT_TRUE(systemSettings.value->AuthProviders.at("github"));
  EXPECT_TRUE(systemSettings.value->Integrations.Slack);
  EXPECT_EQ(systemSettings.value->ZelvoThumbnails, 3u);

  auto ips = c->System.GetIPs();
  ASSERT_TRUE(ips.status);
  ASSERT_EQ(ips.value->IngressCells.size(), 1u);
  EXPECT_EQ(ips.value->IngressCells[0].IPs.size(), 2u);
  EXPECT_EQ(ips.value->Nodes[0].Address, "n1.vorn.test:22");

  std::vector<std::string> paths;
  // Requests are listed in the order they arrived, and the calls above ran one after another, so
  // the paths can be compared as a sequence. The same token is expected on all four.
  for (const auto& s : service.Requests()) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.authorization, "Bearer token-1");
    paths.push_back(s.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/internal/cli", "/v1/internal/cli/settings",
                                             "/v1/system/settings", "/v1/system/ips"}));
}

// A 200 answer whose body does not fit the record is reported as an error that names the offending
// key. The value stays empty, but the response is still returned.
TEST(JsonEndpoints, AnswerOfTheWrongShapeIsAnError) {
  FakeService service;
  service.Answer("/v1/internal/cli", 200, R"({"id":"five"})");
  service.Start();
  auto user = SignedInClient(service.Url())->InternalCli.CurrentUser();
  ASSERT_FALSE(user.status);
  EXPECT_FALSE(user.value);
  EXPECT_TRUE(user.response);
  EXPECT_NE(user.status.error().Text().find("'id'"), std::string::npos)
      << user.status.error().Text();
}

TEST(LoginToken, PostsTheFormWithoutCredentials) {
  FakeService service;
  service.Answer("/v1/internal/cli/login/token", 200,
                 R"({"access_token":"at","token_type":"Bearer","expires_in":3600,)"
                 R"("refresh_token":"rt","refresh_token_expires_in":0,)"
                 R"("session":{"id":3,"client_type":"desktop","client_version":"v0.5.0",)"
                 R"("hostname":"pc","team_id":4}})");
  service.Start();
  auto c = SignedInClient(service.Url());
  // The keys are given out of order on purpose of the comparison below: the encoded body lists
  // them sorted. In the value "r/t+1 x" the slash becomes %2F, the plus %2B and the space a plus,
  // giving "r%2Ft%2B1+x".
  auto token = c->InternalCli.LoginToken({{"grant_type", {"refresh_token"}},
                                          {"refresh_token", {"r/t+1 x"}},
                                          {"client_version", {"v0.5.0"}}});
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->AccessToken, "at");
  ASSERT_TRUE(token->Session);
  EXPECT_EQ(token->Session->ClientType, "desktop");

  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body,
            "client_version=v0.5.0&grant_type=refresh_token&refresh_token=r%2Ft%2B1+x");
  EXPECT_EQ(seen[0].userAgent, "Vorn-Desktop/v0.5.0");
  EXPECT_EQ(seen[0].authorization, "");  // these endpoints produce tokens
  EXPECT_EQ(seen[0].teamHeader, "");
}

// Checks which error type a failed token request produces. A 400 with an "error" key becomes a
// ClientLoginError, with the description appended after a colon if there is one. The same body
// under 401 is a ServerError, as is a 400 that has only a "code". A 500 whose body is not JSON is
// neither type.
TEST(LoginToken, OAuthErrorOnlyFromA400) {
  struct Case {
    int status;
    const char* body;
    const char* loginErrorText;   // null: not a ClientLoginError
    const char* serverErrorText;  // null: not a ServerError
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", "invalid_grant", nullptr},
      {400, R"({"error":"invalid_grant","error_description":"expired"})", "invalid_grant: expired",
       nullptr},
      {401, R"({"error":"invalid_grant"})", nullptr, "invalid_grant"},
      {400, R"({"code":"BadRequest"})", nullptr,
       "Unexpected response code: 400 Bad Request\n  Code: BadRequest"},
      {500, "oops", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Each row gets a new service, since answers have to be registered before the server starts.
    FakeService service;
    service.Answer("/v1/internal/cli/login/token", c.status, c.body);
    service.Start();
    auto token = SignedInClient(service.Url())->InternalCli.LoginToken({{"code", {"x"}}});
    ASSERT_FALSE(token) << c.body;
    const auto* login = util::As<ClientLoginError>(token.error());
    const auto* server = util::As<ServerError>(token.error());
    if (c.loginErrorText) {
      ASSERT_NE(login, nullptr) << c.body;
      EXPECT_EQ(token.error().Text(), c.loginErrorText);
    } else {
      EXPECT_EQ(login, nullptr) << c.body;
    }
    if (c.serverErrorText) {
      ASSERT_NE(server, nullptr) << c.body;
      EXPECT_EQ(token.error().Text(), c.serverErrorText);
      // The 401 body has no "code" key, so the code stays empty and "invalid_grant" is found only
      // in the text.
      if (c.status == 401) {
        EXPECT_EQ(server->ErrorCode, "");
      }
    } else {
      EXPECT_EQ(server, nullptr) << c.body;
    }
    // For the row that matches neither type, the raw body must still reach the error text.
    if (!c.loginErrorText && !c.serverErrorText) {
      EXPECT_EQ(token.error().Text(), "failed: oops");
    }
  }
}

// Revoking has no result to decode, so a 200 with an empty body must count as success rather than
// as broken JSON.
TEST(LoginRevoke, EmptySuccessIsFine) {
  FakeService service;
  service.Answer("/v1/internal/cli/login/revoke", 200, "");
  service.Start();
  auto c = SignedInClient(service.Url());
  auto st = c->InternalCli.LoginRevoke("refresh-1");
  ASSERT_TRUE(st) << st.error().Text();
  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "token=refresh-1");
  EXPECT_EQ(seen[0].authorization, "");
}

// A 503 may come after the service spent the token: sending the form again could end
// the session, so it goes once even through the retrying transport.
TEST(FormPath, IsSentOnceThroughTheRetryingTransport) {
  FakeService service;
  service.Answer("/v1/internal/cli/login/revoke", 503, R"({"error":"busy"})");
  service.Start();
  RetrySettings settings;
  // One retry would be allowed, so a resend would show up as a second recorded request. The
  // replaced sleep returns at once, which keeps the test from waiting if a retry did happen.
  settings.retryMax = 1;
  settings.sleep = [](const util::ContextPtr&, std::chrono::milliseconds) { return true; };
  auto c = *Client::New(service.Url(), {WithRetrySettings(settings)});
  auto st = c->InternalCli.LoginRevoke("refresh-1");
  ASSERT_FALSE(st);
  // The error comes from the body of the 503 itself, not from a message about used-up attempts.
  EXPECT_EQ(st.error().Text(), "busy");
  EXPECT_EQ(service.Requests().size(), 1u);
}

}  // namespace
}  // namespace vorn::api
