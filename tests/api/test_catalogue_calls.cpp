// Typed calls of the catalogue against a recording loopback server: path escaping,
// queries and paging, answer kinds, the variants and the faults they guard against.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api/api_test_support.h"
#include "api/catalogue/path.h"
#include "api/client.h"
#include "api/client_login_error.h"
#include "api/recording_server.h"
#include "api/server_error.h"
#include "net/http_client.h"

namespace vorn::api {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Takes the options by value, so adding the token source does not touch the caller's list. The
// source makes the client send a bearer token wherever a call does not leave it out.
std::shared_ptr<Client> SignedIn(const std::string& url, std::vector<Option> more = {}) {
  more.push_back(WithTokenSource(std::make_shared<testing::CountingTokenSource>()));
  return *Client::New(url, more);
}

// One canned answer for every request.
RecordingServer::Handler Always(CannedReply reply) {
  // Captures a copy, so the handler stays valid after the caller's temporary reply is gone.
  return [reply](const RecordedRequest&) { return reply; };
}

TEST(PathEscaping, TextsBecomeOneSegment) {
  struct Case {
    std::string_view text;
    std::string_view segment;
  };
  // Letters, digits and "-_.~" stay as they are and other bytes are escaped. A percent sign is
  // escaped too, so "100%" becomes "100%25" and a text is never taken as already escaped. "..."
  // and ".a" pass because just the exact segments "." and ".." have a special meaning in a path.
  const Case cases[] = {
      {"abc", "abc"},     {"A-Z_0.9~", "A-Z_0.9~"}, {"a b", "a%20b"},
      {"a/b", "a%2Fb"},   {"\xC3\xA4", "%C3%A4"},   {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"}, {"a+b", "a%2Bb"},         {"...", "..."},
      {".a", ".a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.text), c.segment) << c.text;
    // The identifier in front shows that the arguments fill the placeholders in order.
    const PathArg args[] = {PathArg::Id(7), PathArg::Text(c.text)};
    auto path = FormatPath("v1/folders/%d/items/%s", args);
    ASSERT_TRUE(path) << c.text;
    EXPECT_EQ(*path, "v1/folders/7/items/" + std::string(c.segment));
  }
}

// An empty text would turn the path of one item into that of its collection, and "." or ".." can
// be resolved away by URL normalisation, so a Delete could reach something else. The check
// therefore has to come before sending, and for texts in the path of hand-written calls such as
// UsageLimit as well.
TEST(PathEscaping, EmptyAndDotSegmentsAreRefusedBeforeSending) {
  RecordingServer server;
  auto c = SignedIn(server.Url());
  for (std::string_view refused : {"", ".", ".."}) {
    SCOPED_TRACE(refused);
    auto deleted = c->Passwords.Folder.Delete(refused);
    ASSERT_FALSE(deleted.status);
    // No response, because no exchange took place; the reason is in the status.
    EXPECT_FALSE(deleted.response);
    EXPECT_NE(deleted.status.error().Text().find("refusing the path segment"), std::string::npos);
    auto password = c->Passwords.Password.Get(nullptr, "folder", refused);
    EXPECT_FALSE(password.status);
    auto usage = c->User.UsageLimit(nullptr, refused);
    EXPECT_FALSE(usage.status);
  }
  // The returned errors alone would not prove that nothing was sent; the empty record does.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Queries, PagingAlwaysFiltersWhenSet) {
  RecordingServer server(Always({200, {}, "[]", nullptr}));
  auto c = SignedIn(server.Url());
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string target;
  };
  records::DomainListOptions paged;
  paged.Page = 2;
  paged.PageSize = 50;
  paged.Set("search", "a b");
  paged.Set("ids", std::vector<std::string>{"1", "2"});
  paged.Set("verified", true);
  // A later empty value takes back the "x" set before it, and zero and false count as empty too,
  // so this record sends no filter at all.
  records::DomainListOptions emptied;
  emptied.Set("search", "x");
  emptied.Set("search", "");
  emptied.Set("count", 0);
  emptied.Set("verified", false);
  records::GetConfigOptions config;
  config.Set("project", "p");
  config.Set("config", "");
  // List calls send page and page_size even when both are 0. Parameters come out sorted by name,
  // and a list value repeats its key, as in ids=1&ids=2. A query record with nothing set still
  // leaves a bare "?", while a call that takes no query record has none.
  const Case cases[] = {
      {"list without options", [&] { c->Domain.List(); }, "/v1/domains?page=0&page_size=0"},
      {"list with filters", [&] { c->Domain.List(nullptr, paged); },
       "/v1/domains?ids=1&ids=2&page=2&page_size=50&search=a+b&verified=true"},
      {"empty filters left out", [&] { c->Domain.List(emptied); },
       "/v1/domains?page=0&page_size=0"},
      {"plain list options", [&] { c->Session.List(); }, "/v1/sessions?page=0&page_size=0"},
      {"query record without paging", [&] { c->Secrets.Config.Get(nullptr, config); },
       "/v1/secrets/configs/config?project=p"},
      {"empty query record", [&] { c->Secrets.Config.Get(); }, "/v1/secrets/configs/config?"},
      {"no query record", [&] { c->Domain.Get(42); }, "/v1/domains/42"},
      {"text argument as query", [&] { c->StatusPage.PublicGet(nullptr, "status.example.com"); },
       "/v1/public/status-page/get?host=status.example.com"},
      {"usage limit without project or environment",
       [&] { c->User.UsageLimit(nullptr, "tunnels"); }, "/v1/internal/ui/usage/tunnels"},
      {"mesh nodes without statuses",
       [&] {
         // With all statuses empty the parameter disappears completely instead of being sent as
         // "status=".
         c->MeshInternalClient.MeshNodes(nullptr, {"", ""});
       },
       "/v1/internal/mesh/client/mesh_nodes"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The cases share one server, so the record is emptied before each call to keep seen[0] the
    // request of this case.
    server.Clear();
    test.call();
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, test.target);
  }
}

TEST(AnswerKinds, EachKindIsReadAsItsShape) {
  CannedReply reply;
  std::mutex mu;
  // One client and server serve the whole test; `answer` swaps the reply between the calls, under
  // the lock that the handler takes to read it.
  RecordingServer server([&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    return reply;
  });
  auto answer = [&](int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu);
    reply = CannedReply{status, std::move(headers), std::move(body), nullptr};
  };
  auto c = SignedIn(server.Url());

  // Fields the record does not know by name are kept and stay reachable through Get, nested values
  // included.
  answer(200, R"({"id": 1, "name": "example.com", "extra": {"a": [1, 2]}})");
  auto one = c->Domain.Get(1);
  ASSERT_TRUE(one.status) << one.status.error().Text();
  EXPECT_EQ(one.value->Get("name"), "example.com");
  EXPECT_EQ(one.value->Get("extra")["a"][1], 2);

  // The paging figures come from the answer's headers, not from the list, so 12 items in total go
  // with the 2 on this page.
  answer(200, R"([{"id": 1}, {"id": 2}])",
         {{"X-Total", "12"}, {"X-Total-Pages", "6"}, {"X-Page", "2"}, {"X-Next-Page", "3"}});
  auto list = c->Domain.List();
  ASSERT_TRUE(list.status);
  ASSERT_EQ(list.value->size(), 2u);
  EXPECT_EQ((*list.value)[1].Get("id"), 2);
  EXPECT_EQ(list.response->TotalItems, 12);
  EXPECT_EQ(list.response->TotalPages, 6);
  EXPECT_EQ(list.response->CurrentPage, 2);
  EXPECT_EQ(list.response->NextPage, 3);

  // A JSON null stands for an empty list and is a success.
  answer(200, "null");
  auto none = c->Domain.List();
  ASSERT_TRUE(none.status);
  EXPECT_TRUE(none.value->empty());

  // The object's keys become the keys of the map, and each value is decoded as a record of its
  // own.
  answer(200, R"({"API_KEY": {"raw": "1"}, "DB": {"raw": "2"}})");
  auto map = c->Secrets.Config.GetConfigSecrets();
  ASSERT_TRUE(map.status);
  ASSERT_EQ(map.value->size(), 2u);
  EXPECT_EQ(map.value->at("DB").Get("raw"), "2");

  // Delete expects no content, so the empty body is fine here, unlike in the Get that follows.
  answer(204, "");
  auto deleted = c->Domain.Delete(1);
  EXPECT_TRUE(deleted.status);
  EXPECT_EQ(deleted.response->StatusCode(), 204);

  // A 200 without a body cannot be decoded. The value stays unset, but the response is there, so a
  // caller can tell this from a request that was never answered.
  answer(200, "");
  auto empty = c->Domain.Get(1);
  EXPECT_FALSE(empty.status);
  EXPECT_FALSE(empty.value);
  ASSERT_TRUE(empty.response);

  answer(200, R"({"id": 1})");
  auto wrongShape = c->Domain.List();
  EXPECT_FALSE(wrongShape.status);
  EXPECT_NE(wrongShape.status.error().Text().find("cannot decode object into a list"),
            std::string::npos);

  // The outer shape is right, but each element of the list must be an object as well.
  answer(200, "[1]");
  auto notRecords = c->Domain.List();
  EXPECT_FALSE(notRecords.status);

  // The status decides before any decoding into a Domain: the body is read as the service's error,
  // which util::As finds in the returned status.
  answer(404, R"({"code": "NotFound", "error": "no such domain"})");
  auto missing = c->Domain.Get(1);
  ASSERT_FALSE(missing.status);
  ASSERT_TRUE(missing.response);
  EXPECT_EQ(missing.response->StatusCode(), 404);
  const ServerError* se = util::As<ServerError>(missing.status.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ErrorCode, "NotFound");

  // Raw answers are handed over byte for byte, control characters included, and are not parsed as
  // JSON.
  answer(200, "%PDF-1.7 \x01\x02");
  auto raw = c->TeamOrder.Download(5);
  ASSERT_TRUE(raw.status);
  EXPECT_EQ(*raw.value, "%PDF-1.7 \x01\x02");

  // This answer is returned as plain JSON and indexed directly, with no record type around it.
  answer(200, R"({"publicKey": {"challenge": "abc"}})");
  auto opaque = c->User.WebAuthnRegisterBegin();
  ASSERT_TRUE(opaque.status);
  EXPECT_EQ((*opaque.value)["publicKey"]["challenge"], "abc");

  // Statistics decodes into a struct with fixed fields, so active_members is read as a member
  // instead of through Get.
  answer(200, R"({"members": 3, "active_members": 2, "invites": 1})");
  auto stats = c->Team.Statistics();
  ASSERT_TRUE(stats.status);
  EXPECT_EQ(stats.value->ActiveMembers, 2);

  // Deeper than the parser's limit: refused, not copied into a record.
  answer(200, "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto deep = c->Domain.Get(1);
  // 100000 nested arrays must end in an ordinary error that the caller can handle.
  EXPECT_FALSE(deep.status);
  EXPECT_NE(deep.status.error().Text().find("nested deeper"), std::string::npos);
}

// This read is a POST. Without a body it has no Content-Type, but it still states a length of 0,
// so the server does not wait for content.
TEST(Variants, NodeGetPostsWithoutABody) {
  RecordingServer server(Always({200, {}, R"({"id": 3})", nullptr}));
  auto node = SignedIn(server.Url())->Node.Get(3);
  ASSERT_TRUE(node.status);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/nodes/3");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");
}

TEST(Variants, CountryPresetConditionalRead) {
  // Expectations for one conditional read: whether it succeeds, whether the preset was unchanged,
  // whether one was decoded, the tag handed back, and how the error text begins.
  struct Case {
    std::string name;
    CannedReply reply;
    bool ok;
    bool notModified;
    bool preset;
    std::string etag;
    std::string error;
  };
  // A 304 is a success without a preset, and the tag comes back so that the caller can go on using
  // its copy. In the undecodable case the server's "v3" tag is withheld: a caller that stored it
  // without a preset would be told "not modified" the next time and have nothing to fall back on.
  const Case cases[] = {
      {"fresh",
       {200, {{"ETag", "\"v2\""}}, R"({"name": "eu"})", nullptr},
       true,
       false,
       true,
       "\"v2\"",
       ""},
      {"not modified", {304, {{"ETag", "\"v1\""}}, "", nullptr}, true, true, false, "\"v1\"", ""},
      {"failed",
       {500, {}, "{}", nullptr},
       false,
       false,
       false,
       "",
       "country preset get \"eu west\": http 500"},
      {"undecodable",
       {200, {{"ETag", "\"v3\""}}, "[1", nullptr},
       false,
       false,
       false,
       "",
       "decode country preset \"eu west\": invalid JSON"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RecordingServer server(Always(test.reply));
    auto c = SignedIn(server.Url());
    auto got = c->MeshInternalClient.CountryPresetGet(nullptr, "eu west", "\"v1\"");
    EXPECT_EQ(bool(got.status), test.ok);
    if (!test.ok) {
      // Compares the beginning alone; what follows the status or the parser's message is left
      // open.
      EXPECT_TRUE(got.status.error().Text().starts_with(test.error)) << got.status.error().Text();
    }
    EXPECT_EQ(got.notModified, test.notModified);
    EXPECT_EQ(got.preset.has_value(), test.preset);
    EXPECT_EQ(got.etag, test.etag);
    // Holds for all four cases, as each of them got an answer.
    ASSERT_TRUE(got.response);
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    // The tag is sent exactly as given, quotes included. The bearer token is left out although the
    // client has a token source.
    EXPECT_EQ(seen[0].Header("If-None-Match"), "\"v1\"");
    EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  }
}

// A raw answer has no shape that could reveal an error, so the status must be checked first.
// Otherwise the JSON of a 404 would be returned as if it were the config's secrets.
TEST(Variants, RawDownloadChecksTheAnswer) {
  {
    RecordingServer server(Always({200, {}, "A=1\nB=2\n", nullptr}));
    auto got = SignedIn(server.Url())->Secrets.Config.DownloadConfigSecrets(nullptr, {});
    ASSERT_TRUE(got.status);
    EXPECT_EQ(*got.value, "A=1\nB=2\n");
    EXPECT_FALSE(server.Requests().at(0).HasHeader("Authorization"));
  }
  RecordingServer server(
      Always({404, {}, R"({"code": "NotFound", "error": "no config"})", nullptr}));
  auto got = SignedIn(server.Url())->Secrets.Config.DownloadConfigSecrets(nullptr, {});
  ASSERT_FALSE(got.status);
  EXPECT_FALSE(got.value);
  EXPECT_EQ(got.response->StatusCode(), 404);
  ASSERT_NE(util::As<ServerError>(got.status.error()), nullptr);
}

// This call returns its result directly, without a response beside it. A refusal such as
// invalid_grant arrives as a ClientLoginError, so callers can recognise it by type.
TEST(Variants, DeviceSignInForm) {
  {
    RecordingServer server(
        Always({200, {}, R"({"device_code": "d", "user_code": "U-1"})", nullptr}));
    auto c = SignedIn(server.Url());
    auto got = c->InternalCli.LoginDevice({{"client_id", {"desktop"}}});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Get("user_code"), "U-1");
    EXPECT_EQ(server.Requests().at(0).body, "client_id=desktop");
  }
  RecordingServer server(Always({400, {}, R"({"error": "invalid_grant"})", nullptr}));
  auto got = SignedIn(server.Url())->InternalCli.LoginDevice({});
  ASSERT_FALSE(got);
  ASSERT_NE(util::As<ClientLoginError>(got.error()), nullptr);
}

// All three actions answer with the change request itself. Unapprove is sent last, so it is
// seen[2], and it uses the path of approve with DELETE.
TEST(Variants, ChangeRequestActionsDecodeTheChangeRequest) {
  RecordingServer server(Always({200, {}, R"({"id": 9, "status": "open"})", nullptr}));
  auto c = SignedIn(server.Url());
  auto approved = c->Secrets.ChangeRequest.Approve(nullptr, 9, 2, {});
  ASSERT_TRUE(approved.status);
  EXPECT_EQ(approved.value->Get("id"), 9);
  auto applied = c->Secrets.ChangeRequest.Apply(nullptr, 9, 2);
  ASSERT_TRUE(applied.status);
  auto unapproved = c->Secrets.ChangeRequest.Unapprove(nullptr, 9, 2);
  ASSERT_TRUE(unapproved.status);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].target, "/v1/secrets/change_requests/9/units/2/approve");
}

// The order matters: the request reaches the server, then the context is cancelled, and the
// handler is let go after the call has returned. The cancellation therefore hits a call that is
// waiting for its answer.
TEST(Variants, CallerCancellationAbandonsTheCall) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  // Waiting on cv releases mu, so the canceller can see `arrived`. The 30 seconds are a limit for
  // the case that the release never comes.
  RecordingServer server([&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return CannedReply{200, {}, "{}", nullptr};
  });
  auto c = SignedIn(server.Url());
  auto ctx = util::Context::WithCancel(util::Context::Background());
  // Cancelling before the request arrived would test a call that never started, so this thread
  // waits for the handler's signal.
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived; });
    ctx->Cancel();
  });
  auto got = c->MeshInternalNode.Config(ctx);
  canceller.join();
  {
    std::lock_guard lock(mu);
    // Lets the handler return at once; otherwise it would hold its thread for the rest of the 30
    // seconds.
    release = true;
  }
  cv.notify_all();
  // The error must be recognisable as a cancellation, and there is no response because the answer
  // was abandoned.
  ASSERT_FALSE(got.status);
  EXPECT_FALSE(got.response);
  EXPECT_TRUE(util::Is(got.status.error(), util::ErrCanceled()));
}

// The capture is set up before the client so that it sees what the call logs. With no retries the
// failed connection is reported after a single attempt.
TEST(Faults, SecretQueryValuesStayOutOfLogsAndErrors) {
  testing::LogCapture logs;
  RetrySettings settings;
  settings.retryMax = 0;
  auto c = SignedIn("http://127.0.0.1:1", {WithRetrySettings(settings)});
  auto got = c->User.ClientLoginDeviceInfo(nullptr, "SECRET-CODE");
  ASSERT_FALSE(got.status);
  const std::string text = got.status.error().Text();
  EXPECT_EQ(text.find("SECRET-CODE"), std::string::npos) << text;
  // The parameter's name stays and its value is replaced, so the text still shows which call
  // failed.
  EXPECT_NE(text.find("user_code=xxxxx"), std::string::npos) << text;
  EXPECT_EQ(logs.All().find("SECRET-CODE"), std::string::npos) << logs.All();
  // Proves that the request was logged at all; without this, an empty log would satisfy the check
  // above.
  EXPECT_NE(logs.All().find("user_code=xxxxx"), std::string::npos) << logs.All();
}

}  // namespace
}  // namespace vorn::api
