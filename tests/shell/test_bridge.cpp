#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/bridge.h"

namespace vorn::shell {
namespace {

using nlohmann::json;

Bridge MakeBridge() {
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

TEST(BridgeTest, EventScriptIsAsciiAndCannotBreakOut) {
  std::string script = Bridge::EventScript(
      "TunnelStatus",
      {json{{"last_error",
             "</script>\u2028'); alert(1); //\"\u043e\u0448\u0438\u0431\u043a\u0430"}}});
  EXPECT_EQ(script.rfind("window.__vornEvents && window.__vornEvents.emit(\"TunnelStatus\", [", 0),
            0u);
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

TEST(AssetsTest, ServesTheEmbeddedPage) {
  auto index = EmbeddedAssets().Find("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mimeType, "text/html; charset=utf-8");
  std::string_view html(reinterpret_cast<const char*>(index->data.data()), index->data.size());
  EXPECT_NE(html.find("<html"), std::string_view::npos);
  EXPECT_FALSE(EmbeddedAssets().Find("/../etc/passwd"));
  EXPECT_FALSE(EmbeddedAssets().Find("/missing.js"));
  auto icon = EmbeddedIcon();
  ASSERT_GT(icon.size(), 8u);
  EXPECT_EQ(icon[1], 'P');  // PNG signature
  EXPECT_EQ(MimeTypeFor("/assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MimeTypeFor("/fonts/devicon.woff"), "font/woff");
  EXPECT_EQ(MimeTypeFor("/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace vorn::shell
