// The status icon's view of the core: the menu it makes of the tunnels, how it follows
// the saved tunnels, and the user's choice about closing the window. The icon itself, on
// a bus with a panel's stand-in, is tested with the real program (tray_test.py).
#include "app/tray_menu.h"

#include <string>
#include <vector>

#include "app/desktop_fixture.h"
#include "app/tray.h"

namespace vorn::app::testing {
namespace {

using Look = shell::StatusMenu::Look;

constexpr const char* kNoService = "http://127.0.0.1:9";

// Takes the top level only, in menu order, so comparing the result checks the order of the tunnels
// too.
std::vector<std::string> Labels(const shell::StatusMenu& menu) {
  std::vector<std::string> labels;
  for (const auto& item : menu.items) labels.push_back(item.label);
  return labels;
}

// Attention outranks Running: with one tunnel running and one failed the look is Attention, yet
// the tooltip still counts one running. Only the status "running" is counted, so connecting and
// reconnecting tunnels leave the tooltip at none.
TEST(TrayMenuTest, LooksAndLabelsFollowTheTunnelsStates) {
  struct Case {
    std::string title;
    std::vector<TrayTunnel> tunnels;
    Look look;
    std::vector<std::string> labels;
    std::string tooltip;
  };
  const std::string url = "https://demo.example";
  // Each tunnel gives its id, name, status, public address and whether its local app is down;
  // trailing fields left out keep their defaults. An "unknown" status is shown as stopped.
  const std::vector<Case> cases = {
      {"no tunnels", {}, Look::Idle, {}, "Vorn: нет запущенных туннелей"},
      {"stopped and never run",
       {{1, "a", "stopped"}, {2, "b", "unknown"}},
       Look::Idle,
       {"a — остановлен", "b — остановлен"},
       "Vorn: нет запущенных туннелей"},
      {"one running",
       {{1, "demo site", "running", url}, {2, "b", "stopped"}},
       Look::Running,
       {"demo site — работает", "b — остановлен"},
       "Vorn: работает 1 туннель"},
      {"starting is not running yet",
       {{1, "a", "connecting"}},
       Look::Idle,
       {"a — подключение…"},
       "Vorn: нет запущенных туннелей"},
      {"a failed one beside a running one",
       {{1, "a", "running", url}, {2, "b", "failed"}},
       Look::Attention,
       {"a — работает", "b — ошибка"},
       "Vorn: работает 1 туннель"},
      {"a lost session",
       {{1, "a", "reconnecting"}},
       Look::Attention,
       {"a — переподключение…"},
       "Vorn: нет запущенных туннелей"},
      {"its local app down",
       {{1, "a", "running", url, true}},
       Look::Attention,
       {"a — работает, приложение не отвечает"},
       "Vorn: работает 1 туннель"},
      // What a stopped tunnel's local app does is nobody's concern.
      {"local app down, tunnel stopped",
       {{1, "a", "stopped", "", true}},
       Look::Idle,
       {"a — остановлен"},
       "Vorn: нет запущенных туннелей"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The actions are left empty because building the menu must not call them.
    shell::StatusMenu menu = BuildTrayMenu(c.tunnels, {});
    EXPECT_EQ(menu.look, c.look);
    EXPECT_EQ(Labels(menu), c.labels);
    EXPECT_EQ(menu.tooltip, c.tooltip);
  }
}

// The form follows the last digit, except that 11 to 14 take the plural of many. So 21 is singular
// like 1, and 22 goes with 2, but 111 ends in 11 and reads like 5. The verb changes along with the
// noun: it is singular only where the noun is.
TEST(TrayMenuTest, TooltipCountsInRussian) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {1, "работает 1 туннель"},    {2, "работают 2 туннеля"},      {4, "работают 4 туннеля"},
      {5, "работают 5 туннелей"},   {11, "работают 11 туннелей"},   {12, "работают 12 туннелей"},
      {14, "работают 14 туннелей"}, {21, "работает 21 туннель"},    {22, "работают 22 туннеля"},
      {25, "работают 25 туннелей"}, {111, "работают 111 туннелей"}, {101, "работает 101 туннель"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(TrayTooltip(count), "Vorn: " + text) << count;
}

TEST(TrayMenuTest, EachTunnelsSubmenuOffersWhatItCanDo) {
  struct Case {
    TrayTunnel tunnel;
    std::string toggle;
    bool copies;
    bool opens;
  };
  // A tunnel that is connecting or reconnecting already offers to stop, since it is under way even
  // without an address. A failed one offers to start again. Copying needs an address, and opening
  // needs one that a browser can show.
  const std::vector<Case> cases = {
      {{7, "web", "running", "https://web.example"}, "Остановить", true, true},
      {{7, "web", "reconnecting"}, "Остановить", false, false},
      {{7, "web", "connecting"}, "Остановить", false, false},
      {{7, "web", "failed"}, "Запустить", false, false},
      {{7, "web", "stopped"}, "Запустить", false, false},
      // A TCP address has nothing to show in a browser.
      {{7, "db", "running", "tcp://node.example:40001"}, "Остановить", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnel.status + " " + c.tunnel.publicURL);
    // Declared anew for each case, so the check below sees only this case's call. The actions hold
    // it by reference and must not be called after the iteration ends.
    std::vector<std::string> calls;
    TrayActions actions{[&](std::int64_t id) { calls.push_back("start " + std::to_string(id)); },
                        [&](std::int64_t id) { calls.push_back("stop " + std::to_string(id)); }};
    shell::StatusMenu menu = BuildTrayMenu({c.tunnel}, actions);
    ASSERT_EQ(menu.items.size(), 1u);
    const auto& sub = menu.items[0].submenu;
    // Entries that don't apply are disabled and not left out, so the three positions are fixed and
    // can be checked by index.
    ASSERT_EQ(sub.size(), 3u);
    EXPECT_EQ(sub[0].label, c.toggle);
    sub[0].call();
    // The item passes on its tunnel's id, so the stopped case records "start 7". The list must
    // hold exactly one entry, which also rules out both actions running.
    EXPECT_EQ(calls, std::vector<std::string>{(c.toggle == "Запустить" ? "start 7" : "stop 7")});
    EXPECT_EQ(sub[1].label, "Скопировать адрес");
    EXPECT_EQ(sub[1].enabled, c.copies);
    EXPECT_EQ(sub[1].copy, c.tunnel.publicURL);
    EXPECT_EQ(sub[2].label, "Открыть в браузере");
    EXPECT_EQ(sub[2].enabled, c.opens);
  }
}

// The tray of a program without the service: what it shows follows the page's calls.
class TrayTest : public DesktopTest {
 protected:
  // The tray is created from the run's helper and attached to its context before Start, so it is
  // in place for the first menu and the first close-to-tray setting, which the tests read as soon
  // as this returns.
  std::unique_ptr<DesktopRun> NewRun() {
    auto run = std::make_unique<DesktopRun>(kNoService);
    tray_ = Tray::New(run->helper);
    tray_->Attach(run->ctx);
    run->Start();
    return run;
  }
  static std::vector<std::string> Shown(const DesktopRun& run) {
    auto menus = run.ctx->Menus();
    // Tells a tray that never set a menu from one that set a menu without tunnels, which gives an
    // empty list.
    if (menus.empty()) return {"(no menu)"};
    return Labels(menus.back());
  }

  // Held by the fixture, so it outlives the run that a test keeps in a local variable. The next
  // NewRun replaces it.
  std::shared_ptr<Tray> tray_;
};

TEST_F(TrayTest, FollowsTheSavedTunnelsAsThePageEditsThem) {
  auto run = NewRun();
  // An empty menu was set at start; a missing one would read "(no menu)".
  EXPECT_EQ(Shown(*run), std::vector<std::string>{});

  json added = run->Call(
      "BindingsTunnel", "AddTunnel",
      json{{"name", "web"}, {"protocol", "http"}, {"location", "ru"}, {"local_addr", "3000"}});
  ASSERT_TRUE(added.value("success", false)) << added.dump();
  const std::int64_t id = added["data"]["id"];
  // There is no wait here: the new menu has to be set by the time the page's call returns. The
  // same holds for the edit and the deletion below.
  EXPECT_EQ(Shown(*run), std::vector<std::string>{"web — остановлен"});

  ASSERT_TRUE(run->Call("BindingsTunnel", "UpdateTunnel",
                        json{{"tunnel_id", id}, {"name", "demo site"}})["success"]);
  EXPECT_EQ(Shown(*run), std::vector<std::string>{"demo site — остановлен"});

  // Nobody is signed in: the menu's start is refused as the page's would be, and says so.
  const auto menus = run->ctx->Menus();
  // The list is a local copy, so the item whose callback is running stays alive even if the call
  // sets another menu.
  menus.back().items[0].submenu[0].call();
  auto notices = run->ctx->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Ошибка / Не удалось запустить: not logged in");
  // The refused start leaves the tunnel shown as stopped, not as failed.
  EXPECT_EQ(Shown(*run), std::vector<std::string>{"demo site — остановлен"});

  ASSERT_TRUE(run->Call("BindingsTunnel", "DeleteTunnel", json{{"tunnel_id", id}})["success"]);
  EXPECT_EQ(Shown(*run), std::vector<std::string>{});
}

TEST_F(TrayTest, ClosingToTheTrayIsTheUsersChoiceAndIsExplainedOnce) {
  {
    // This run lives in its own block so that it is destroyed before the second one starts from
    // the same saved settings.
    auto run = NewRun();
    // CloseToTray lists the values handed to the shell in order. Start hands over the current
    // choice, which is on until the user changes it.
    EXPECT_EQ(run->ctx->CloseToTray(), std::vector<bool>{true});
    EXPECT_EQ(run->Call("BindingsApp", "IsCloseToTrayEnabled")["data"],
              (json{{"enabled", true}, {"available", false}}));
    // "available" follows whether the shell has a status icon at the moment, apart from the saved
    // choice: "enabled" was already true without an icon.
    run->ctx->statusIcon.store(true);
    EXPECT_EQ(run->Call("BindingsApp", "IsCloseToTrayEnabled")["data"]["available"], true);

    ASSERT_TRUE(run->Call("BindingsApp", "DisableCloseToTray")["success"]);
    EXPECT_EQ(run->Call("BindingsApp", "IsCloseToTrayEnabled")["data"]["enabled"], false);
    // Disabling takes effect in the running program: false is appended after the value sent at
    // start.
    EXPECT_EQ(run->ctx->CloseToTray(), (std::vector<bool>{true, false}));

    // Two closes, one notice: the first call records that the user was told, and the second stays
    // silent.
    tray_->ClosedToTray();
    tray_->ClosedToTray();
    EXPECT_EQ(run->ctx->Notices(),
              std::vector<std::string>{
                  "Vorn продолжает работать в фоне… / Туннели остаются запущенными. Открыть "
                  "окно или выйти можно через значок Vorn на панели."});
  }
  // The next start keeps both: the choice, and that the user was told.
  auto run = NewRun();
  // The new context starts with an empty list, so its single value is the saved choice and not the
  // default.
  EXPECT_EQ(run->ctx->CloseToTray(), std::vector<bool>{false});
  tray_->ClosedToTray();
  EXPECT_TRUE(run->ctx->Notices().empty());
  ASSERT_TRUE(run->Call("BindingsApp", "EnableCloseToTray")["success"]);
  // Enabling is passed on at once as well, after the false that was sent at this run's start.
  EXPECT_EQ(run->ctx->CloseToTray(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace vorn::app::testing
