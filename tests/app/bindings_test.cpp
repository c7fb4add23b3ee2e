// The bound methods as the page calls them, without the service: arguments, envelopes,
// codes and the tunnel table.
#include <glib.h>
#include <httplib.h>
#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/autostart.h"
#include "app/desktop_fixture.h"
#include "models/tunnel.h"
#include "net/loopback_servers.h"
#include "util/program_path.h"

namespace vorn::app::testing {
namespace {

// Nothing listens there: every call to the service fails at once.
constexpr const char* kNoService = "http://127.0.0.1:9";

// Runs the app against an address where nothing listens, anew for each test. Tests go through
// run_.Call, which takes an object name, a method name and the arguments and answers the JSON
// envelope: success with data, or an error with a code and a text.
class BindingsTest : public DesktopTest {
 protected:
  void SetUp() override { run_.Start(); }

  // Starts from a valid HTTP tunnel and replaces the given fields, so a test names only what it
  // changes.
  json AddTunnel(json fields) {
    json request = {
        {"name", "web"}, {"protocol", "http"}, {"location", "ru"}, {"local_addr", "3000"}};
    // AddTunnel({}) passes a null json, not an empty object, and update would throw on null.
    if (fields.is_object()) request.update(fields);
    return run_.Call("BindingsTunnel", "AddTunnel", request);
  }

  DesktopRun run_{kNoService};
};

// Reduces an envelope to one comparable string: empty for success, otherwise the error code, or
// "?" when the error has none. A rejected call gets a prefix so that it can't be mistaken for a
// refusal with the same text. Any other envelope must hold "error", because indexing a const json
// by an absent key is undefined.
std::string CodeOf(const json& envelope) {
  if (envelope.contains("rejected")) return "rejected: " + envelope["rejected"].get<std::string>();
  if (envelope.value("success", false)) return "";
  return envelope["error"].value("code", "?");
}

TEST_F(BindingsTest, RequestsThatCannotBeServedGetTheirCode) {
  struct Case {
    std::string object, method;
    json args;
    std::string code;
    std::string text;  // part of the error text, when it matters
  };
  // Braces matter in the args column: three levels make an argument list holding one object, and
  // json::array() is a call without arguments. A missing id and id 0 are refused as bad input,
  // while 42 is well formed and fails only at the look-up. Port 99999 is above 65535 and is
  // refused as input, not reported as unreachable.
  const std::vector<Case> cases = {
      {"BindingsTunnel", "GetTunnel", json::array(), "BadRequest", "tunnel_id"},
      {"BindingsTunnel", "GetTunnel", {{{"tunnel_id", 0}}}, "BadRequest", "tunnel_id"},
      {"BindingsTunnel",
       "GetTunnel",
       {{{"tunnel_id", 42}}},
       "NotFound",
       "Tunnel does not exist [id: 42]"},
      {"BindingsTunnel", "DeleteTunnel", {{{"tunnel_id", 42}}}, "NotFound", "42"},
      {"BindingsTunnel", "StartTunnel", {{{"tunnel_id", 42}}}, "NotFound", "42"},
      // Records that do not decode are refusals in the envelope, not rejected calls.
      {"BindingsTunnel", "GetTunnel", {{{"tunnel_id", "seven"}}}, "BadRequest", "tunnel_id"},
      {"BindingsTunnel", "GetTunnel", {"not an object"}, "BadRequest", ""},
      {"BindingsTunnel",
       "UpdateTunnel",
       {{{"tunnel_id", 1}, {"color", "red"}}},
       "BadRequest",
       "color"},
      {"BindingsConfig", "UpdateConfig", {{{"token", 5}}}, "BadRequest", "token"},
      {"BindingsTunnel", "GetTunnelActivity", {{{"tunnel_id", 42}}}, "NotFound", "42"},
      {"BindingsTunnel",
       "CheckLocalAddress",
       {{{"protocol", "ssh"}, {"local_addr", "22"}}},
       "BadRequest",
       "protocol"},
      {"BindingsTunnel", "CheckLocalAddress", {{{"protocol", "tcp"}}}, "BadRequest", "local_addr"},
      {"BindingsTunnel",
       "CheckLocalAddress",
       {{{"protocol", "tcp"}, {"local_addr", "127.0.0.1:99999"}}},
       "BadRequest",
       "invalid port \"99999\""},
      // The service cannot be reached.
      {"BindingsApp", "IsUpdateAvailable", json::array(), "InternalServerError", "127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    json answer = run_.Call(c.object, c.method, c.args);
    EXPECT_EQ(CodeOf(answer), c.code) << answer;
    // The code check above does not stop the test, so an unexpected success may get here. It has
    // no "error" to read.
    if (!c.text.empty() && answer.contains("error")) {
      EXPECT_NE(answer["error"]["error"].get<std::string>().find(c.text), std::string::npos)
          << answer;
    }
  }
}

TEST_F(BindingsTest, AddTunnelKeepsWhatTheProtocolUses) {
  struct Case {
    json fields;
    std::string code;
    std::string localAddr, domain, subdomain, portOrAlias;
  };
  const std::vector<Case> cases = {
      {{{"protocol", "tcp"}, {"local_addr", "5432"}}, "", "127.0.0.1:5432", "", "", ""},
      {{{"local_addr", "http://localhost:8080/path"}}, "", "localhost:8080", "", "", ""},
      {{{"subdomain", "demo"}}, "", "127.0.0.1:3000", "", "demo", ""},
      {{{"subdomain", "demo"}, {"domain", "example.com"}},
       "",
       "127.0.0.1:3000",
       "example.com",
       "",
       ""},
      // A domain typed before switching the form to TCP is dropped, not validated.
      {{{"protocol", "tcp"},
        {"local_addr", "22"},
        {"domain", "not a domain"},
        {"port_or_alias", "db"}},
       "",
       "127.0.0.1:22",
       "",
       "",
       "db"},
      {{{"domain", "not a domain"}}, "BadRequest", "", "", "", ""},
      {{{"protocol", "ftp"}}, "BadRequest", "", "", "", ""},
      {{{"protocol", "tcp"}, {"local_addr", "no-port-here"}}, "BadRequest", "", "", "", ""},
      {{{"name", ""}}, "BadRequest", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    json answer = AddTunnel(c.fields);
    ASSERT_EQ(CodeOf(answer), c.code) << answer;
    // A refused tunnel has no data to compare.
    if (!c.code.empty()) continue;
    const json& view = answer["data"];
    EXPECT_EQ(view["local_addr"], c.localAddr);
    EXPECT_EQ(view["domain"], c.domain);
    EXPECT_EQ(view["subdomain"], c.subdomain);
    EXPECT_EQ(view["port_or_alias"], c.portOrAlias);
    EXPECT_EQ(view["status"], "stopped");
    EXPECT_EQ(view["remote_addr"], "");
  }
  json list = run_.Call("BindingsTunnel", "ListTunnels");
  ASSERT_TRUE(list["success"]);
  // Five of the nine rows are accepted, so the refused ones left no record. The five all carry the
  // name "web": names need not be unique.
  EXPECT_EQ(list["data"].size(), 5u);
  EXPECT_TRUE(run_.ctx->Events().empty()) << "adding a tunnel sends no event";
}

TEST_F(BindingsTest, UpdateTunnelReplacesOnlyNonEmptyFields) {
  json added = AddTunnel({});
  ASSERT_TRUE(added["success"]) << added;
  const auto id = added["data"]["id"].get<std::int64_t>();
  // A null field counts as not given. The icon stays the one AddTunnel filled in by default, since
  // the request there names none.
  json renamed = run_.Call("BindingsTunnel", "UpdateTunnel",
                           {{{"tunnel_id", id}, {"name", "api"}, {"icon", nullptr}}});
  ASSERT_TRUE(renamed["success"]) << renamed;
  EXPECT_EQ(renamed["data"]["name"], "api");
  EXPECT_EQ(renamed["data"]["icon"], "devicon-html5-plain");
  // An empty name is ignored in the same way, while the icon sent with it is still replaced.
  json kept = run_.Call("BindingsTunnel", "UpdateTunnel",
                        {{{"tunnel_id", id}, {"name", ""}, {"icon", "devicon-go-plain"}}});
  EXPECT_EQ(kept["data"]["name"], "api");
  EXPECT_EQ(kept["data"]["icon"], "devicon-go-plain");
  // Reads the tunnel again, to show that the changes were stored and not just echoed in the
  // answer.
  EXPECT_EQ(run_.Call("BindingsTunnel", "GetTunnel", {{{"tunnel_id", id}}})["data"]["name"], "api");
}

TEST_F(BindingsTest, StartAndStopRefuseWhatCannotBeDone) {
  json added = AddTunnel({});
  const auto id = added["data"]["id"].get<std::int64_t>();
  // No user is signed in during this run, so the start is refused before a tunnel is opened.
  json start = run_.Call("BindingsTunnel", "StartTunnel", {{{"tunnel_id", id}}});
  EXPECT_EQ(CodeOf(start), "InternalServerError");
  EXPECT_EQ(start["error"]["error"], "not logged in");
  // The refused start must leave the tunnel stopped, and stopping a stopped tunnel is a bad
  // request.
  json stop = run_.Call("BindingsTunnel", "StopTunnel", {{{"tunnel_id", id}}});
  EXPECT_EQ(CodeOf(stop), "BadRequest") << stop;

  // A record left "running" by a program that was killed, with no runner behind it:
  // Stop settles it instead of leaving the card stuck.
  auto record = models::GetTunnelByID(id);
  ASSERT_TRUE(record);
  // Writes the status straight to the table, past the bindings, so that no runner exists for it.
  ASSERT_TRUE(models::MarkTunnelAsRunning(*record));
  json settle = run_.Call("BindingsTunnel", "StopTunnel", {{{"tunnel_id", id}}});
  EXPECT_TRUE(settle["success"]) << settle;
  EXPECT_EQ(models::GetTunnelByID(id)->Status, models::TunnelStatus::Stopped);
  // The stored status is not enough: the page must be told as well, and up to a second is allowed
  // for that event.
  ASSERT_TRUE(run_.ctx->WaitForStatus(id, "stopped", 1s));
}

TEST_F(BindingsTest, DeleteTellsThePageToRefresh) {
  const auto id = AddTunnel({})["data"]["id"].get<std::int64_t>();
  EXPECT_TRUE(run_.Call("BindingsTunnel", "DeleteTunnel", {{{"tunnel_id", id}}})["success"]);
  // The whole list is compared, so a second event, or one sent by the AddTunnel before it, would
  // fail the test.
  EXPECT_EQ(run_.ctx->Names(), std::vector<std::string>{"RefreshTunnels"});
  EXPECT_EQ(CodeOf(run_.Call("BindingsTunnel", "GetTunnel", {{{"tunnel_id", id}}})), "NotFound");
  // With the last tunnel gone the page gets an empty array, not null.
  EXPECT_EQ(run_.Call("BindingsTunnel", "ListTunnels")["data"], json::array());
}

TEST_F(BindingsTest, ConfigAndUserWhenSignedOut) {
  json config = run_.Call("BindingsConfig", "GetConfig");
  EXPECT_EQ(config, (json{{"success", true}, {"data", {{"token", ""}}}}));
  // A null token is accepted and changes nothing: the answer equals the configuration read before.
  EXPECT_EQ(run_.Call("BindingsConfig", "UpdateConfig", {{{"token", nullptr}}}), config);
  // A key the service cannot confirm changes nothing.
  json refused = run_.Call("BindingsConfig", "UpdateConfig", {{{"token", "some-key"}}});
  EXPECT_EQ(CodeOf(refused), "InternalServerError");
  EXPECT_EQ(run_.Call("BindingsConfig", "GetConfig"), config);

  // Being signed out is no error. The page gets a user with id 0 and empty fields, and the
  // subscription is an object rather than null, so its fields can be read without a check.
  json user = run_.Call("BindingsVorn", "GetCurrentUser");
  ASSERT_TRUE(user["success"]);
  EXPECT_EQ(user["data"]["id"], 0);
  EXPECT_EQ(user["data"]["auth_method"], "");
  EXPECT_EQ(user["data"]["api_available"], false);
  EXPECT_TRUE(user["data"]["subscription"].is_object());
  // Succeeds even though no login is under way.
  EXPECT_TRUE(run_.Call("BindingsVorn", "CancelLogin")["success"]);
}

TEST_F(BindingsTest, OpenURLOpensOnlyWebAndMailAddresses) {
  // Refusals are silent here: opened or not, each call answers null, so only the list of opened
  // addresses tells them apart. The scheme is compared without regard to case, and the address is
  // passed on as written.
  for (const json& arg : {json(nullptr), json("file:///etc/passwd"), json("javascript:alert(1)"),
                          json(7), json("HTTPS://example.com/a"), json("mailto:help@example.com"),
                          json("http://127.0.0.1:3000")}) {
    EXPECT_EQ(run_.Call("BindingsApp", "OpenURL", json::array({arg})), json()) << arg;
  }
  // A call without its argument is ignored like the refused addresses.
  EXPECT_EQ(run_.Call("BindingsApp", "OpenURL", json::array()), json());
  EXPECT_EQ(run_.ctx->Opened(),
            (std::vector<std::string>{"HTTPS://example.com/a", "mailto:help@example.com",
                                      "http://127.0.0.1:3000"}));
}

// The page loads no picture from elsewhere: the member's avatar reaches it as a data: URL,
// and only when the address holds a picture of a modest size.
TEST_F(BindingsTest, AvatarArrivesAsADataURLOfAPictureOnly) {
  // The length is given because the data holds zero bytes: built from the pointer alone, the
  // string would end at the first of them.
  const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
      "\0\0\0\x0aIDATx\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
      67);
  httplib::Server web;
  auto serve = [&web](const std::string& path, const std::string& type, const std::string& body) {
    // Type and body are captured by copy, because the handler runs long after this call has
    // returned.
    web.Get(path, [type, body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, type);
    });
  };
  serve("/a.png", "image/png", png);
  // The bytes decide, not the declared type: this picture is accepted although it is announced as
  // a page, and the page below is refused although it is announced as a picture.
  serve("/named-as-a-page", "text/html", png);
  serve("/page", "image/png", "<!doctype html><a href='https://x.example'>x</a>");
  serve("/logo.svg", "image/svg+xml",
        "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  // Begins as a valid picture, so only its size, a little over 600 KiB, can be the reason for the
  // refusal.
  serve("/big.png", "image/png", png + std::string(600 * 1024, '\0'));
  web.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a.png"); });
  // Binding comes before the thread starts, so the port is known and early requests can queue.
  const int port = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string address;
    bool picture;
    std::string error;  // part of the error text when refused
  };
  // The signature in the missing picture's address stands for a secret: the error has to name the
  // 404 without repeating it. The last row is a user without an avatar, which is a success with an
  // empty URL.
  const std::vector<Case> cases = {
      {base + "/a.png", true, ""},
      {base + "/named-as-a-page", true, ""},
      {base + "/moved", true, ""},
      {base + "/page", false, "is not a picture"},
      {base + "/logo.svg", false, "is not a picture"},
      {base + "/big.png", false, "larger than"},
      {base + "/missing?signature=s3cr3t", false, "404"},
      {"file:///etc/passwd", false, "not an http or https address"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    api::UserCli user;
    user.ID = 7;
    // Both nested levels are optional and must be filled before the address can be set. The user
    // is then handed to the helper directly, since no service is there to supply one.
    user.Member = api::MemberSelf{};
    user.Member->Member = api::MemberShort{};
    user.Member->Member->AvatarURL = c.address;
    run_.helper->setUser(user, false);
    json answer = run_.Call("BindingsVorn", "GetAvatar");
    if (!c.picture) {
      ASSERT_EQ(CodeOf(answer), "InternalServerError") << answer;
      // The code is the same for each refusal, so only the text tells a wrong type from a size
      // limit or a failed download.
      const std::string text = answer["error"]["error"];
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
      continue;
    }
    ASSERT_EQ(CodeOf(answer), "") << answer;
    const std::string url = answer["data"]["url"];
    if (c.address.empty()) {
      EXPECT_EQ(url, "");
      continue;
    }
    // The prefix names the type found in the bytes: the picture served as text/html gets image/png
    // too.
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    gsize size = 0;
    guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &size);
    // The decoded size is passed on because of the zero bytes in the picture. The buffer belongs
    // to the caller and is released with g_free.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), png);
    g_free(bytes);
  }
  // listen_after_bind returns only once the server is stopped, so the join has to come second.
  web.stop();
  serving.join();
}

// A tunnel's public address comes from the service: its open button starts nothing but a
// browser, whatever the service sent.
TEST_F(BindingsTest, OpenTunnelURLOpensOnlyWebAddresses) {
  struct Case {
    json arg;
    std::string opened;  // empty: refused
  };
  // What is opened is the parsed address, not the text that arrived: the scheme is in lower case
  // and an empty path becomes "/". Mail addresses, which OpenURL accepts, are refused here, as are
  // an address without a host, one with a line break and values that are not strings.
  const std::vector<Case> cases = {
      {"https://web-anna.vorn.example", "https://web-anna.vorn.example/"},
      {"HTTP://127.0.0.1:8080/a?b=c", "http://127.0.0.1:8080/a?b=c"},
      {"mailto:?attach=/home/anna/.ssh/id_ed25519", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"tcp://ru.vorn.example:40123", ""},
      {"https://", ""},
      {"web-anna.vorn.example", ""},
      {"https://a.example/\nb", ""},
      {7, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.dump());
    // The list of opened addresses grows over the whole test, so each row compares with the count
    // before its own call.
    const std::size_t before = run_.ctx->Opened().size();
    json answer = run_.Call("BindingsApp", "OpenTunnelURL", json::array({c.arg}));
    if (c.opened.empty()) {
      // Unlike OpenURL, this method reports a refusal to the page.
      EXPECT_EQ(CodeOf(answer), "BadRequest");
      EXPECT_EQ(run_.ctx->Opened().size(), before);
    } else {
      EXPECT_EQ(CodeOf(answer), "");
      ASSERT_EQ(run_.ctx->Opened().size(), before + 1);
      EXPECT_EQ(run_.ctx->Opened().back(), c.opened);
    }
  }
}

TEST_F(BindingsTest, SystemMethodsDescribeThisBuild) {
  json settings = run_.Call("BindingsSystem", "GetSystemSettings");
  ASSERT_TRUE(settings["success"]);
  EXPECT_EQ(settings["data"]["languages"], json({"en", "ru"}));
  EXPECT_EQ(settings["data"]["locations"], json({"ru", "nl"}));
  EXPECT_EQ(settings["data"]["version"], "v0.5.0");
  // Read as ordered_json because the order of the keys is checked below; plain nlohmann::json
  // would sort them.
  nlohmann::ordered_json info = run_.Answer("BindingsSystem", "GetSystemInfo");
  std::vector<std::string> keys;
  for (const auto& [key, value] : info["data"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"host_id", "type", "arch", "platform",
                                            "platform_family", "platform_version", "kernel_version",
                                            "kernel_arch", "hostname", "helper_config_path"}));
  EXPECT_EQ(info["data"]["type"], "linux");
  // The architecture the build was made for, which is the one it runs on here.
  struct utsname host {};
  ASSERT_EQ(uname(&host), 0);
  // The kernel's machine names are translated to the names the app reports, for example x86_64 to
  // amd64. On a machine not listed, at() throws and the test fails until a row is added.
  const std::map<std::string, std::string> goNames = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i686", "386"}};
  EXPECT_EQ(info["data"]["arch"], goNames.at(host.machine));
  // The path lies under the fixture's own temporary home, not under the configuration of whoever
  // runs the tests.
  EXPECT_EQ(info["data"]["helper_config_path"], home_.Join("config/vorn-desktop"));
  EXPECT_EQ(run_.Call("BindingsApp", "Version"), (json{{"success", true}, {"data", "v0.5.0"}}));
}

TEST_F(BindingsTest, StartAtLogInIsAnAutostartEntry) {
  const std::string entry = home_.Join("config/autostart/Vorn.desktop");
  EXPECT_EQ(run_.Call("BindingsApp", "IsAutostartEnabled")["data"]["enabled"], false);
  ASSERT_TRUE(run_.Call("BindingsApp", "EnableAutostart")["success"]);
  EXPECT_EQ(run_.Call("BindingsApp", "IsAutostartEnabled")["data"]["enabled"], true);
  std::stringstream text;
  text << std::ifstream(entry).rdbuf();
  // The program here is the test binary itself, so the expected entry is built from its path.
  EXPECT_EQ(text.str(), *Autostart::EntryText(util::ProgramPath()));
  // The validator is optional in this test: where it is not installed, the comparison above has to
  // do.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'").c_str()), 0);
  }
  ASSERT_TRUE(run_.Call("BindingsApp", "DisableAutostart")["success"]);
  EXPECT_EQ(run_.Call("BindingsApp", "IsAutostartEnabled")["data"]["enabled"], false);
  // Turning it off twice is an error, and its text names the entry that was not there to remove.
  json again = run_.Call("BindingsApp", "DisableAutostart");
  EXPECT_EQ(CodeOf(again), "InternalServerError");
  EXPECT_NE(again["error"]["error"].get<std::string>().find("Vorn.desktop"), std::string::npos);

  // Signing out turns start at log-in off.
  ASSERT_TRUE(run_.Call("BindingsApp", "EnableAutostart")["success"]);
  // Signing out succeeds although the service cannot be reached.
  ASSERT_TRUE(run_.Call("BindingsApp", "Logout")["success"]);
  EXPECT_EQ(run_.Call("BindingsApp", "IsAutostartEnabled")["data"]["enabled"], false);
}

// The form's check reaches the address as typed, once, and says why it failed.
TEST_F(BindingsTest, CheckLocalAddressConnectsOnceOrAsksWithHead) {
  // Counts the connections it accepts, which is how the test sees that each check connects just
  // once.
  vorn::testing::TcpListener tcp;
  httplib::Server web;
  // cpp-httplib answers HEAD from its Get handlers too, so this one route is enough for the check.
  web.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  const int webPort = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  // Bound and listening already: a request waits in the backlog until it serves.
  const std::string closed = std::to_string(vorn::testing::ClosedPort());

  struct Case {
    std::string protocol, addr;
    bool reachable;
    long status;
    std::string address, error;
  };
  const std::string tcpPort = std::to_string(tcp.Port());
  const std::string webAddr = "127.0.0.1:" + std::to_string(webPort);
  const std::vector<Case> cases = {
      {"tcp", "127.0.0.1:" + tcpPort, true, 0, "127.0.0.1:" + tcpPort, ""},
      {"tcp", tcpPort, true, 0, "127.0.0.1:" + tcpPort, ""},
      {"tcp", "127.0.0.1:" + closed, false, 0, "127.0.0.1:" + closed, "Connection refused"},
      {"http", "http://" + webAddr, true, 200, webAddr, ""},
      {"http", std::to_string(webPort), true, 200, webAddr, ""},
      {"http", closed, false, 0, "127.0.0.1:" + closed, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.addr);
    json answer = run_.Call("BindingsTunnel", "CheckLocalAddress",
                            {{{"protocol", c.protocol}, {"local_addr", c.addr}}});
    // An address that can't be reached is still a successful call: the failure is in the data, as
    // reachable false with the reason in error.
    ASSERT_TRUE(answer.value("success", false)) << answer;
    EXPECT_EQ(answer["data"], (json{{"address", c.address},
                                    {"reachable", c.reachable},
                                    {"http_status", c.status},
                                    {"error", c.error}}));
  }
  // Two of the three TCP rows lead to this listener and the third goes to a closed port. A check
  // that connected twice would raise the count above 2.
  EXPECT_EQ(tcp.Accepted(), 2);
  web.stop();
  serving.join();
}

TEST_F(BindingsTest, MethodsThatWaitOnTheNetworkAreNamed) {
  // A set, because the order within waitsOnNetwork does not matter. The comparison is exact, so
  // marking or unmarking a method means changing the list here.
  std::set<std::string> slow;
  for (const auto& object : run_.objects)
    for (const auto& name : object.waitsOnNetwork) slow.insert(object.name + "." + name);
  EXPECT_EQ(slow, (std::set<std::string>{
                      "BindingsApp.IsUpdateAvailable", "BindingsApp.Logout",
                      "BindingsConfig.UpdateConfig", "BindingsTunnel.CheckLocalAddress",
                      "BindingsVorn.Diagnose", "BindingsVorn.GetAvatar", "BindingsVorn.Login"}));
  // The order of the objects does matter, so it is compared as a vector.
  std::vector<std::string> order;
  for (const auto& object : run_.objects) order.push_back(object.name);
  EXPECT_EQ(order, (std::vector<std::string>{"BindingsApp", "BindingsConfig", "BindingsSystem",
                                             "BindingsTunnel", "BindingsVorn"}));
}

}  // namespace
}  // namespace vorn::app::testing
