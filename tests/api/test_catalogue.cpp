// The whole catalogue against a loopback server that records what arrives on the socket:
// every operation's method, request target, body and headers, and the client's list of
// operations against the table.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "api/api_test_support.h"
#include "api/client.h"
#include "api/recording_server.h"

namespace vorn::api {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// A text argument with a space, a slash and a non-ASCII letter, and its path segment.
constexpr std::string_view kText = "a b/\xC3\xA4";
// The space becomes %20 and the slash %2F, so the text stays one segment, and the two UTF-8 bytes
// of the letter are escaped one by one. In a query the same text reads a+b%2F%C3%A4.
constexpr std::string_view kTextSegment = "a%20b%2F%C3%A4";

// The path of `spec` filled with 42, 43, ... for identifiers and kText for texts.
std::string ExpectedPath(const OpSpec& spec) {
  // The rows store their paths without a leading slash, so it is added here to match a request
  // target.
  std::string out = "/";
  std::int64_t id = 42;
  for (std::size_t i = 0; i < spec.path.size(); ++i) {
    // Identifiers count up from 42 in path order, so swapped arguments show: "v1/a/%d/b/%d" gives
    // "/v1/a/42/b/43". The length check keeps a '%' at the very end as a plain character.
    if (spec.path[i] == '%' && i + 1 < spec.path.size() && spec.path[i + 1] == 'd') {
      out += std::to_string(id++);
      ++i;
    } else if (spec.path[i] == '%' && i + 1 < spec.path.size() && spec.path[i + 1] == 's') {
      out += kTextSegment;
      ++i;
    } else {
      out += spec.path[i];
    }
  }
  return out;
}

// Has to number the identifiers just as ExpectedPath does, from 42 and in order, or the targets
// would differ. A kind other than 'I' gets kText and leaves the counter alone; this includes 'Q',
// whose text goes into the query instead of the path.
std::vector<PathArg> SyntheticArgs(const OpSpec& spec) {
  std::vector<PathArg> args;
  std::int64_t id = 42;
  for (char kind : spec.args) {
    args.push_back(kind == 'I' ? PathArg::Id(id++) : PathArg::Text(kText));
  }
  return args;
}

// Answers each request with the body its operation expects.
class CatalogueFixture : public ::testing::Test {
 protected:
  // The handler looks reply_ up for each request, so one server can serve a whole loop while
  // AnswerWith changes the answer between calls. Both sides take mu_, because the server is
  // already running when reply_ is replaced.
  void SetUp() override {
    server_ = std::make_unique<RecordingServer>([this](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      return reply_;
    });
    client_ = *Client::New(server_->Url(),
                           {WithTokenSource(std::make_shared<testing::CountingTokenSource>()),
                            WithUserAgent("Vorn-Test/1")});
    // A default header of the client, set once so that the tests can see which requests carry the
    // defaults and which leave them out.
    client_->WithHeader("X-Team", "7");
  }
  // Call this before the request it is meant for. The reply is reset first, because otherwise the
  // 204 of one operation or the content type of a stream would carry over into the next.
  void AnswerWith(AnswerKind kind) {
    std::lock_guard lock(mu_);
    reply_ = CannedReply{};
    switch (kind) {
      case AnswerKind::List:
        reply_.body = "[]";
        break;
      case AnswerKind::Raw:
        reply_.body = "raw bytes";
        break;
      // One complete server-sent event; the blank line is what ends it.
      case AnswerKind::Stream:
        reply_.headers = {{"Content-Type", "text/event-stream"}};
        reply_.body = "data: 1\n\n";
        break;
      case AnswerKind::None:
        reply_.status = 204;
        break;
      // The remaining kinds are answered with an empty JSON object.
      default:
        reply_.body = "{}";
    }
  }
  // Takes the recorded requests and clears the server, so the next call in a loop starts from
  // nothing and an extra send is charged to the call that made it. EXPECT is used because ASSERT
  // cannot return from a function with a result; with nothing recorded, a blank request comes back
  // and the caller's comparisons fail without reading an empty list.
  RecordedRequest OnlyRequest() {
    auto seen = server_->Requests();
    server_->Clear();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? RecordedRequest{} : seen.front();
  }

  std::unique_ptr<RecordingServer> server_;
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  CannedReply reply_;
};

// Drives the table through the generic Call instead of the typed methods, so a new plain row is
// tested without new code here. Rows without an operation object are skipped;
// EveryVariantSendsItsRow covers those.
TEST_F(CatalogueFixture, EveryPlainOperationSendsItsRow) {
  const Query filter = {{"filter", {"x y"}}};
  const nlohmann::ordered_json body = {{"name", "x"}};
  int sent = 0;
  for (const auto& entry : client_->ListOperations()) {
    if (entry.op == nullptr) continue;
    const OpSpec& spec = *entry.spec;
    SCOPED_TRACE(entry.path);
    AnswerWith(spec.answerKind);
    auto args = SyntheticArgs(spec);
    const bool hasBody = spec.bodyKind != BodyKind::None;
    // The query record and the body are passed by address just where the row's kinds ask for them.
    // Everywhere else the pointer is null, which must leave the target without a query and the
    // request without a body or content type.
    auto answer =
        entry.op->Call({nullptr, args, spec.queryKind == QueryKind::Record ? &filter : nullptr,
                        hasBody ? &body : nullptr});
    ASSERT_TRUE(answer.status) << answer.status.error().Text();
    ++sent;

    // A row "v1/x/%d" with a query record is expected as "/v1/x/42?filter=x+y". Spaces are '+' in
    // the query but %20 in the path, so the two encoders cannot be exchanged.
    std::string target = ExpectedPath(spec);
    if (spec.queryKind == QueryKind::Record) target += "?filter=x+y";
    // Here the text argument travels as the value of the parameter named by spec.query, and the
    // path has no placeholder for it.
    if (spec.queryKind == QueryKind::Argument) {
      target += "?" + std::string(spec.query) + "=a+b%2F%C3%A4";
    }
    RecordedRequest req = OnlyRequest();
    EXPECT_EQ(req.method, spec.method);
    EXPECT_EQ(req.target, target);
    // A JSON body ends in a newline, which is part of what is sent.
    EXPECT_EQ(req.body, hasBody ? "{\"name\":\"x\"}\n" : "");
    EXPECT_EQ(req.Header("Content-Type"), hasBody ? "application/json" : "");
    EXPECT_EQ(req.Header("Authorization"), "Bearer token-1");
    EXPECT_EQ(req.Header("User-Agent"), "Vorn-Test/1");
    EXPECT_EQ(req.Header("X-Team"), "7");
  }
  // The 587 rows less the 15 variants in the next test. The fixed number also keeps the test from
  // passing when the listing is empty or rows lose their objects, so it changes along with the
  // table.
  EXPECT_EQ(sent, 572);
}

// The hand-written calls: each one's own arguments and what it sends differently.
TEST_F(CatalogueFixture, EveryVariantSendsItsRow) {
  // The defaults describe the common case: a bearer token, no body and no special headers. An
  // entry spells out just its differences.
  struct Expect {
    std::string target;  // path and query
    bool bearer = true;
    std::string body;
    // Each header named here must have this value; other headers of the request are not compared.
    std::map<std::string, std::string> headers;
  };
  const std::string text(kText);
  const std::string seg(kTextSegment);
  const auto form = net::UrlValues{{"grant_type", {"refresh_token"}}};
  const std::string formType = "application/x-www-form-urlencoded";
  Client& c = *client_;
  // Keyed by group and name as the table spells them, not by the client's member path. The
  // closures hold the locals above by reference and run later in this test, while those are still
  // alive.
  std::map<std::string, std::pair<std::function<void()>, Expect>> calls = {
      {"ConnectService.Vorn",
       {[&] { c.Connect.Vorn(); },
        {"/v1/connect", true, "", {{"Content-Type", "application/json"}}}}},
      {"UserService.UsageLimit",
       {[&] { c.User.UsageLimit(nullptr, text); }, {"/v1/internal/ui/usage/" + seg}}},
      {"UserService.UsageLimitForProject",
       {[&] { c.User.UsageLimitForProject(nullptr, text, "p q"); },
        {"/v1/internal/ui/usage/" + seg + "?project=p+q"}}},
      {"UserService.UsageLimitForEnvironment",
       {[&] { c.User.UsageLimitForEnvironment(nullptr, text, "p", "e"); },
        {"/v1/internal/ui/usage/" + seg + "?environment=e&project=p"}}},
      {"MeshInternalClientService.MeshNodes",
       {[&] {
          // The empty status is dropped and the others are joined by a comma into one value, so
          // the comma arrives escaped as up%2Cdown.
          c.MeshInternalClient.MeshNodes(nullptr, {"up", "", "down"});
        },
        {"/v1/internal/mesh/client/mesh_nodes?status=up%2Cdown"}}},
      {"MeshInternalClientService.CountryPresetGet",
       {[&] { c.MeshInternalClient.CountryPresetGet(nullptr, text, "etag-1"); },
        {"/v1/internal/mesh/client/country_presets/" + seg,
         false,
         "",
         {{"If-None-Match", "etag-1"}}}}},
      {"MeshInternalNodeService.Enroll",
       {[&] { c.MeshInternalNode.Enroll(nullptr, "key-1", {}); },
        {"/v1/internal/mesh/nodes/enroll", true, "{}\n", {{"X-Mesh-Enroll-Key", "key-1"}}}}},
      {"InternalCliService.LoginToken",
       {[&] { (void)c.InternalCli.LoginToken(form); },
        {"/v1/internal/cli/login/token",
         false,
         "grant_type=refresh_token",
         {{"Content-Type", formType}}}}},
      {"InternalCliService.LoginDevice",
       {[&] { (void)c.InternalCli.LoginDevice(form); },
        {"/v1/internal/cli/login/device",
         false,
         "grant_type=refresh_token",
         {{"Content-Type", formType}}}}},
      {"InternalCliService.LoginRevoke",
       {[&] { (void)c.InternalCli.LoginRevoke("r 1"); },
        {"/v1/internal/cli/login/revoke", false, "token=r+1", {{"Content-Type", formType}}}}},
      {"SecretsConfigService.DownloadConfigSecrets",
       {[&] {
          // One set field gives "?format=env". The watch call below passes an empty record, and
          // its target still ends in a bare "?".
          records::DownloadConfigSecretsOptions q;
          q.Set("format", "env");
          c.Secrets.Config.DownloadConfigSecrets(nullptr, q);
        },
        {"/v1/secrets/configs/config/secrets/download?format=env", false}}},
      {"SecretsConfigService.WatchConfigSecrets",
       {[&] { c.Secrets.Config.WatchConfigSecrets(nullptr, {}, [](std::string_view) {}); },
        {"/v1/secrets/configs/config/secrets/watch?",
         false,
         "",
         {{"Accept", "text/event-stream"},
          {"Cache-Control", "no-cache"},
          {"Accept-Encoding", "identity"}}}}},
      {"SecretsChangeRequestService.Approve",
       {[&] { c.Secrets.ChangeRequest.Approve(nullptr, 42, 43, {}); },
        {"/v1/secrets/change_requests/42/units/43/approve", true, "{}\n"}}},
      {"SecretsChangeRequestService.Unapprove",
       {[&] { c.Secrets.ChangeRequest.Unapprove(nullptr, 42, 43); },
        {"/v1/secrets/change_requests/42/units/43/approve"}}},
      {"SecretsChangeRequestService.Apply",
       {[&] { c.Secrets.ChangeRequest.Apply(nullptr, 42, 43); },
        {"/v1/secrets/change_requests/42/units/43/apply"}}},
  };
  // Together with the lookup below this checks both directions: a variant row without a call stops
  // the test, and a call whose row is gone leaves covered smaller than calls.
  std::set<std::string> covered;
  for (const auto& entry : client_->ListOperations()) {
    if (entry.op != nullptr) continue;
    const OpSpec& spec = *entry.spec;
    const std::string key = std::string(spec.group) + "." + std::string(spec.name);
    SCOPED_TRACE(key);
    auto it = calls.find(key);
    // Must be an ASSERT, since the iterator is dereferenced below.
    ASSERT_NE(it, calls.end()) << "no call for this variant";
    covered.insert(key);
    AnswerWith(spec.answerKind);
    // The closure drops the call's result; this test judges the request alone.
    it->second.first();
    const Expect& want = it->second.second;
    RecordedRequest req = OnlyRequest();
    EXPECT_EQ(req.method, spec.method);
    EXPECT_EQ(req.target, want.target);
    // The body of this call is not compared here; its target and content type are.
    if (key != "ConnectService.Vorn") {
      EXPECT_EQ(req.body, want.body);
    }
    EXPECT_EQ(req.HasHeader("Authorization"), want.bearer);
    EXPECT_EQ(req.Header("User-Agent"), "Vorn-Test/1");
    // The sign-in forms leave the client's default headers out.
    EXPECT_EQ(req.HasHeader("X-Team"), spec.bodyKind != BodyKind::Form);
    for (const auto& [name, value] : want.headers) {
      EXPECT_EQ(req.Header(name), value) << name;
    }
  }
  EXPECT_EQ(covered.size(), calls.size());
}

// Looks at the listings alone and sends nothing, so the address needs no server behind it.
TEST(CatalogueListing, MatchesTheTableBothWays) {
  auto c = *Client::New("http://127.0.0.1:1");
  auto ops = c->ListOperations();
  auto groups = c->ListGroups();
  // The sizes are asserted first because the loop below uses one index for both the listing and
  // the table.
  ASSERT_EQ(Operations().size(), 587u);
  ASSERT_EQ(Groups().size(), 88u);
  ASSERT_EQ(ops.size(), 587u);
  ASSERT_EQ(groups.size(), 88u);

  // Client to table: each listed operation is its own row, held by its own object.
  std::set<std::string> listed;
  std::map<std::string, int> perGroup;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& e = ops[i];
    // Compares addresses, not contents: the listing must point at the table's own rows and keep
    // their order.
    EXPECT_EQ(e.spec, &Operations()[i]);
    // insert reports false for a path already seen, so two operations with the same path fail
    // here.
    EXPECT_TRUE(listed.insert(e.path).second) << e.path;
    ++perGroup[std::string(e.spec->group)];
    if (e.op != nullptr) {
      // An operation's id is its row number in the table, so inserting or moving a row must be
      // matched in OpId.
      EXPECT_EQ(e.op->Id(), static_cast<OpId>(i)) << e.path;
      EXPECT_EQ(&e.op->Spec(), e.spec);
    } else {
      // An entry may lack an operation object just when its row is marked as something other than
      // "PLAIN".
      EXPECT_NE(e.spec->variant, "PLAIN") << e.path;
    }
  }
  // Table to client: every row is listed, and each group has the operations it declares.
  for (const OpSpec& spec : Operations()) {
    bool found = false;
    for (const auto& e : ops) found = found || e.spec == &spec;
    EXPECT_TRUE(found) << spec.group << "." << spec.name;
  }
  // Held as untyped addresses, since the groups are objects of different classes. Two listed
  // groups at one address would mean that an object was listed twice.
  std::set<const void*> objects;
  int empty = 0;
  for (const auto& g : groups) {
    // A group without operations is missing from perGroup, and operator[] then yields 0, which is
    // what such a group declares. Three groups are of this kind.
    EXPECT_EQ(perGroup[std::string(g.spec->type)], g.spec->operations) << g.path;
    EXPECT_TRUE(objects.insert(g.group).second) << g.path;
    if (g.spec->operations == 0) ++empty;
  }
  EXPECT_EQ(empty, 3);

  // The containers hold their groups.
  std::map<std::string, const void*> byPath;
  // The addresses are compared with the client's public members below, which shows that the
  // listing refers to the same objects that callers use.
  for (const auto& g : groups) byPath[g.path] = g.group;
  EXPECT_EQ(byPath["Bastion.Node"], &c->Bastion.Node);
  EXPECT_EQ(byPath["Capture.RecordingLink"], &c->Capture.RecordingLink);
  EXPECT_EQ(byPath["Passwords.Folder"], &c->Passwords.Folder);
  EXPECT_EQ(byPath["Secrets.Config"], &c->Secrets.Config);
  EXPECT_EQ(byPath["Domain"], &c->Domain);
  int inBastion = 0, inCapture = 0, inPasswords = 0, inSecrets = 0;
  for (const auto& g : groups) {
    // Each comparison adds 1 or 0, so the sums count the groups per container.
    inBastion += g.spec->container == "Bastion";
    inCapture += g.spec->container == "Capture";
    inPasswords += g.spec->container == "Passwords";
    inSecrets += g.spec->container == "Secrets";
  }
  EXPECT_EQ(inBastion, 14);
  EXPECT_EQ(inCapture, 3);
  EXPECT_EQ(inPasswords, 3);
  EXPECT_EQ(inSecrets, 9);
  EXPECT_EQ(perGroup["PasswordsService"], 7);
}

// Guards the table itself: FormatPath takes its arguments in order, so the declared kinds must
// follow the placeholders of the path.
TEST(CatalogueListing, ArgumentKindsFollowThePaths) {
  for (const OpSpec& spec : Operations()) {
    SCOPED_TRACE(std::string(spec.group) + "." + std::string(spec.name));
    std::string fromPath;
    // Stopping one short keeps path[i + 1] in range, and writing it as an addition avoids wrapping
    // below zero for an empty path. "v1/folders/%d/items/%s" gives "IS".
    for (std::size_t i = 0; i + 1 < spec.path.size(); ++i) {
      if (spec.path[i] == '%') fromPath += spec.path[i + 1] == 'd' ? 'I' : 'S';
    }
    std::string declared;
    for (char k : spec.args) {
      // 'Q' marks the argument that goes into the query, so it has no placeholder and is taken out
      // before the comparison.
      if (k != 'Q') declared += k;
    }
    EXPECT_EQ(declared, fromPath);
    EXPECT_EQ(spec.args.find('Q') != std::string_view::npos, spec.queryKind == QueryKind::Argument);
    // ExpectedPath puts the slash in front, so one in the row would be doubled.
    EXPECT_FALSE(spec.path.starts_with("/"));
    if (spec.method == "GET" || spec.method == "DELETE") {
      EXPECT_EQ(spec.bodyKind, BodyKind::None);
    }
  }
}

}  // namespace
}  // namespace vorn::api
