/*
 * Checks how a page's JSON message reaches a bound C++ method and how a requested path reaches a
 * file. The bridge tests build a Bridge from small in-memory objects, hand it messages and compare
 * the value or the exact error text that comes back. The asset tests put FindForRequest over a
 * fake source, then look into the assets built into the program. Bridges and fake sources are made
 * inside the test that uses them, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/bridge.h"

namespace vorn::shell {
namespace {

using nlohmann::json;

Bridge MakeBridge() {
  // Echo returns its arguments untouched, which shows exactly what Dispatch handed over; Broken
  // fails on every call, which shows what becomes of a method's own error.
  BoundObject tunnel{"BindingsTunnel",
                     {{"Echo", [](const json& args) -> util::Result<json> { return args; }},
                      {"Broken", [](const json&) -> util::Result<json> {
                         return util::Fail("cannot decode argument 1");
                       }}}};
  return Bridge({tunnel}, "secret-token");
}

TEST(BridgeTest, RoutesCallsWithTheRightToken) {
  Bridge bridge = MakeBridge();
  auto result = bridge.Dispatch({{"token", "secret-token"},
                                 {"object", "BindingsTunnel"},
                                 {"method", "Echo"},
                                 {"args", {1, "x"}}});
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, json({1, "x"}));
  // A call without "args" is valid: the method gets an empty array, not null.
  auto noArgs = bridge.Dispatch(
      {{"token", "secret-token"}, {"object", "BindingsTunnel"}, {"method", "Echo"}});
  ASSERT_TRUE(noArgs);
  EXPECT_EQ(*noArgs, json::array());
}

TEST(BridgeTest, RefusesWhatIsNotAProperCall) {
  Bridge bridge = MakeBridge();
  struct Case {
    json message;
    std::string error;
  };
  // Each case spoils one thing in an otherwise good call. "secret-tokem" has the right length and
  // differs in its last character, and "secret" is a true prefix, so a comparison that stops early
  // would let one through. A missing or non-string token gets the same text as a wrong one.
  // Broken's error comes back without the "bridge: " prefix.
  const Case cases[] = {
      {json("text"), "bridge: message is not an object"},
      {{{"object", "BindingsTunnel"}, {"method", "Echo"}}, "bridge: call refused"},
      {{{"token", "secret-tokem"}, {"object", "BindingsTunnel"}, {"method", "Echo"}},
       "bridge: call refused"},
      {{{"token", "secret"}, {"object", "BindingsTunnel"}, {"method", "Echo"}},
       "bridge: call refused"},
      {{{"token", 5}, {"object", "BindingsTunnel"}, {"method", "Echo"}}, "bridge: call refused"},
      {{{"token", "secret-token"}, {"object", 1}, {"method", "Echo"}},
       "bridge: object and method must be strings"},
      {{{"token", "secret-token"}, {"object", "BindingsTunnel"}, {"method", "Echo"}, {"args", "x"}},
       "bridge: args must be an array"},
      {{{"token", "secret-token"}, {"object", "BindingsNone"}, {"method", "Echo"}},
       "bridge: unknown object BindingsNone"},
      {{{"token", "secret-token"}, {"object", "BindingsTunnel"}, {"method", "Nope"}},
       "bridge: unknown method BindingsTunnel.Nope"},
      {{{"token", "secret-token"}, {"object", "BindingsTunnel"}, {"method", "Broken"}},
       "cannot decode argument 1"},
  };
  for (const auto& c : cases) {
    auto result = bridge.Dispatch(c.message);
    ASSERT_FALSE(result) << c.message.dump();
    EXPECT_EQ(result.error().Text(), c.error) << c.message.dump();
  }
}

TEST(BridgeTest, TellsWhichCallsWaitOnTheNetwork) {
  auto none = [](const json&) -> util::Result<json> { return nullptr; };
  // The third member lists the methods that wait on the network; here that is Login of
  // BindingsVorn alone.
  Bridge bridge({{"BindingsVorn", {{"Login", none}, {"GetCurrentUser", none}}, {"Login"}},
                 {"BindingsTunnel", {{"ListTunnels", none}}, {}}},
                "secret-token");
  struct Case {
    json message;
    bool waits;
  };
  // The lane is looked up by object and method together, so Login on BindingsTunnel is false.
  // Messages that are no proper call answer false too, rather than throw.
  const Case cases[] = {
      {{{"object", "BindingsVorn"}, {"method", "Login"}}, true},
      // The token is the dispatch's business, not the lane's.
      {{{"token", "wrong"}, {"object", "BindingsVorn"}, {"method", "Login"}}, true},
      {{{"object", "BindingsVorn"}, {"method", "GetCurrentUser"}}, false},
      {{{"object", "BindingsTunnel"}, {"method", "Login"}}, false},
      {{{"object", "BindingsNone"}, {"method", "Login"}}, false},
      {{{"object", "BindingsVorn"}, {"method", 1}}, false},
      {{{"object", "BindingsVorn"}}, false},
      {json::array({"BindingsVorn", "Login"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge.WaitsOnNetwork(c.message), c.waits) << c.message;
}

TEST(BridgeTest, EventScriptIsAsciiAndCannotBreakOut) {
  std::string script = Bridge::EventScript(
      "TunnelStatus",
      {json{{"last_error",
             "</script>\u2028'); alert(1); //\"\u043e\u0448\u0438\u0431\u043a\u0430"}}});
  // rfind from position 0 can match only at the start, so this checks a prefix. The `&&` makes the
  // script do nothing on a page that has no __vornEvents.
  EXPECT_EQ(script.rfind("window.__vornEvents && window.__vornEvents.emit(\"TunnelStatus\", [", 0),
            0u);
  // Read as unsigned char, because where char is signed a byte of 0x80 or more would be negative
  // and pass.
  for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  EXPECT_NE(script.find("\\\"\\u043e"), std::string::npos);
}

TEST(BridgeTest, TokensAreFreshAndLong) {
  std::string a = Bridge::NewToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, Bridge::NewToken());
  EXPECT_NE(Bridge({}, a).TokenScript().find(a), std::string::npos);
}

// Three files, each body its own path, so an answer tells which file it is.
class FakeSource : public AssetSource {
 public:
  std::optional<Asset> Find(std::string_view path) const override {
    // Only "/" is mapped here; "/settings" finds nothing, so its index page has to come from
    // FindForRequest.
    if (path == "/") path = "/index.html";
    for (std::string_view file : kFiles) {
      if (file == path)
        return Asset{{reinterpret_cast<const unsigned char*>(file.data()), file.size()},
                     MimeTypeFor(file)};
    }
    return std::nullopt;
  }

 private:
  // String literals live as long as the program, so the bytes Find points to stay valid after it
  // returns.
  static constexpr std::string_view kFiles[] = {"/index.html", "/assets/index-1a2b.js",
                                                "/favicon.ico"};
};

TEST(AssetsTest, RoutesOfThePageAnswerIndexAndMissingFilesStayMissing) {
  FakeSource source;
  struct Case {
    std::string_view path;
    std::optional<std::string_view> file;
  };
  // A dot in the last segment marks a file, which may be missing; without one the path is a route
  // and gets the index. "/v1.2/tunnels" has its dot in an earlier segment, so it is a route, while
  // "/.hidden" counts as a file.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/assets/index-1a2b.js", "/assets/index-1a2b.js"},
      {"/favicon.ico", "/favicon.ico"},
      // A reload on a route of the page.
      {"/settings", "/index.html"},
      {"/tunnel_add", "/index.html"},
      {"/settings/", "/index.html"},
      {"/tunnels/3/edit", "/index.html"},
      {"/v1.2/tunnels", "/index.html"},
      {"", "/index.html"},
      // Files that are not there.
      {"/missing.js", std::nullopt},
      {"/assets/index-0000.js", std::nullopt},
      {"/assets/index.js.map", std::nullopt},
      {"/.hidden", std::nullopt},
  };
  for (const auto& c : cases) {
    auto asset = FindForRequest(source, c.path);
    if (!c.file) {
      EXPECT_FALSE(asset) << c.path;
      continue;
    }
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(
        std::string_view(reinterpret_cast<const char*>(asset->data.data()), asset->data.size()),
        *c.file)
        << c.path;
    // The type follows the file served, not the path asked for: "/settings" has no extension but
    // must arrive as HTML.
    EXPECT_EQ(asset->mimeType, MimeTypeFor(*c.file)) << c.path;
  }
}

TEST(AssetsTest, ServesTheEmbeddedPage) {
  auto index = EmbeddedAssets().Find("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mimeType, "text/html; charset=utf-8");
  std::string_view html(reinterpret_cast<const char*>(index->data.data()), index->data.size());
  EXPECT_NE(html.find("<html"), std::string_view::npos);
  EXPECT_FALSE(EmbeddedAssets().Find("/../etc/passwd"));
  EXPECT_FALSE(EmbeddedAssets().Find("/missing.js"));
  auto icon = EmbeddedIcon();
  // Checked with ASSERT because the next line indexes into the data; a PNG signature takes eight
  // bytes, so more than 8 means something follows it.
  ASSERT_GT(icon.size(), 8u);
  EXPECT_EQ(icon[1], 'P');  // PNG signature
  EXPECT_EQ(MimeTypeFor("/assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MimeTypeFor("/fonts/devicon.woff"), "font/woff");
  EXPECT_EQ(MimeTypeFor("/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace vorn::shell
