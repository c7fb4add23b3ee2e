/*
 * Takes the helper through its life in a temporary configuration home: creating the folder and the
 * database, starting, delivering events, stopping, and refusing files that belong to another user.
 * The fixture points XDG_CONFIG_HOME into a new temporary directory, and NewHelper builds its
 * folder there. RecordingContext stands in for the shell and keeps the emitted events for the
 * checks. The database engine is shared by the process, so a test that opened it must also close
 * it, through Stop after a Start or directly through models::Close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/helper.h"
#include "models/desktop_config.h"
#include "models/engine.h"
#include "support/temp_dir.h"

namespace vorn::app {
namespace {

using vorn::testing::ScopedEnv;
using vorn::testing::TempDir;

// Records what reaches the page.
class RecordingContext : public shell::ShellContext {
 public:
  // The tests read the list right after emit returns, without taking the lock, so they rely on
  // delivery happening within the call.
  void EmitEvent(const std::string& name, const std::vector<nlohmann::json>& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
  }
  void OpenURL(const std::string&) override {}
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<nlohmann::json>>> events;
};

// Keeps only the permission bits: a regular file with st_mode 0100600 gives 0600. A path that
// can't be read gives 0, so a missing file fails the comparison with 0600 or 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class HelperTest : public ::testing::Test {
 protected:
  // Must stay declared before xdg_, whose initializer calls home_.Join. It is also destroyed after
  // xdg_.
  TempDir home_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.Join("config").c_str()};
};

TEST_F(HelperTest, FreshAccountGetsOwnerOnlyFolderAndState) {
  auto helper = Helper::NewHelper();
  ASSERT_TRUE(helper) << helper.error().Text();
  EXPECT_EQ((*helper)->WorkDir(), home_.Join("config/vorn-desktop"));
  // The modes are checked before Start, so NewHelper alone has to create both folder levels and
  // the state file with them.
  EXPECT_EQ(ModeOf(home_.Join("config")), 0700u);
  EXPECT_EQ(ModeOf((*helper)->WorkDir()), 0700u);
  EXPECT_EQ(ModeOf((*helper)->StateFile()), 0600u);
  auto ctx = std::make_shared<RecordingContext>();
  (*helper)->Start(ctx);
  (*helper)->Stop(ctx);
}

TEST_F(HelperTest, StartDeletesTheOldApiKeySetting) {
  auto helper = Helper::NewHelper();
  ASSERT_TRUE(helper);
  // Written through the engine that NewHelper opened, so this has to come after it, and before
  // Start for there to be something to delete.
  ASSERT_TRUE(models::UpdateOrCreateDesktopConfig("api_key", "old-secret"));
  auto ctx = std::make_shared<RecordingContext>();
  (*helper)->Start(ctx);
  EXPECT_TRUE(models::IsErrDesktopConfigNotExist(models::GetDesktopConfig("api_key").error()));
  (*helper)->Stop(ctx);
}

TEST_F(HelperTest, EventsAreDroppedBeforeStartAndDeliveredAfter) {
  auto helper = Helper::NewHelper();
  ASSERT_TRUE(helper);
  auto ctx = std::make_shared<RecordingContext>();
  (*helper)->emit("RefreshTunnels", nlohmann::json::object());
  EXPECT_TRUE(ctx->events.empty());
  (*helper)->Start(ctx);
  (*helper)->emit("TunnelStatus", {{"status", "running"}, {"tunnel_id", 1}});
  // A size of one also shows that the earlier RefreshTunnels event was dropped and not queued for
  // delivery at Start.
  ASSERT_EQ(ctx->events.size(), 1u);
  EXPECT_EQ(ctx->events[0].first, "TunnelStatus");
  // emit takes a single object, but the shell receives a list of arguments, so the object arrives
  // as its only element.
  ASSERT_EQ(ctx->events[0].second.size(), 1u);
  EXPECT_EQ(ctx->events[0].second[0]["status"], "running");

  // A replacement emitter takes the event instead of the shell.
  std::vector<std::string> seen;
  (*helper)->SetEventEmitter([&](const shell::ShellContextPtr& c, const std::string& name,
                                 const std::vector<nlohmann::json>&) {
    // The replacement is handed the same context that was given to Start.
    EXPECT_EQ(c, ctx);
    seen.push_back(name);
  });
  (*helper)->emit("UserLogout", nlohmann::json::object());
  EXPECT_EQ(seen, std::vector<std::string>{"UserLogout"});
  // Still the one event from before the replacement, so UserLogout did not reach the shell as
  // well.
  EXPECT_EQ(ctx->events.size(), 1u);
  (*helper)->Stop(ctx);
}

TEST_F(HelperTest, HooksRunOncePerTransitionAndStopClosesTheDatabase) {
  auto helper = Helper::NewHelper();
  ASSERT_TRUE(helper);
  auto ctx = std::make_shared<RecordingContext>();
  (*helper)->Start(ctx);
  (*helper)->Start(ctx);
  EXPECT_TRUE((*helper)->IsRunning());
  (*helper)->Stop(ctx);
  EXPECT_FALSE((*helper)->IsRunning());
  // Stop clears the shared engine, so database calls are no longer possible once it returns.
  EXPECT_EQ(models::CurrentEngine(), nullptr);
  (*helper)->Stop(ctx);
  (*helper)->Start(ctx);  // the program is ending: nothing starts again
  EXPECT_FALSE((*helper)->IsRunning());
}

TEST_F(HelperTest, AStopHookBeforeTheStartHookLeavesNothingToStart) {
  // The window closed before its start-up thread got to the start hook.
  auto helper = Helper::NewHelper();
  ASSERT_TRUE(helper);
  auto ctx = std::make_shared<RecordingContext>();
  (*helper)->Stop(ctx);
  // A Stop without a Start still counts as the end of the program, which is why the Start below is
  // refused, but it leaves the engine that NewHelper opened in place.
  EXPECT_NE(models::CurrentEngine(), nullptr) << "nothing was started, nothing is closed";
  (*helper)->Start(ctx);
  EXPECT_FALSE((*helper)->IsRunning());
  // Neither hook closed the engine, so the test does it to keep it from reaching the next test in
  // the process.
  models::Close();
}

TEST_F(HelperTest, UncreatableFolderFailsWithItsText) {
  // A file where the configuration folder should be.
  std::filesystem::create_directories(home_.Join("config"));
  // The temporary stream is closed at the end of the statement, so the file is in place before
  // NewHelper tries to make a folder of that name.
  std::ofstream(home_.Join("config/vorn-desktop")) << "not a folder";
  auto helper = Helper::NewHelper();
  ASSERT_FALSE(helper);
  EXPECT_TRUE(helper.error().Text().starts_with("failed to create helper directory: "))
      << helper.error().Text();
}

// The configuration folder and the state in it hold the credentials when there is no
// keyring: another user's are refused, the user's own are closed to others.
TEST_F(HelperTest, FolderAndStateMustBeTheUsersOwn) {
  // A user other than the one running the tests; only root can hand a file to it.
  constexpr uid_t kOtherUser = 65534;
  const std::string folder = home_.Join("config/vorn-desktop");
  const std::string state = folder + "/state.sql";
  // The user's own folder in the last row starts at 0700 already. A refusal is expected to leave
  // the modes as they were, and a wider folder could be tightened before the state is looked at.
  const struct {
    const char* name;
    mode_t folderMode, stateMode;
    bool foreignFolder, foreignState;
    std::string error;  // the start of the error, "" for none
  } cases[] = {
      {"open to others: tightened", 0755, 0644, false, false, ""},
      {"folder of another user", 0755, 0644, true, false, folder + ": belongs to user"},
      {"state of another user", 0700, 0644, false, true, state + ": belongs to user"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Passes over this row alone, so the tightening row still runs for an ordinary user.
    if ((tc.foreignFolder || tc.foreignState) && geteuid() != 0) {
      std::printf("skipped without root: %s\n", tc.name);
      continue;
    }
    // Removes the modes and owners left by the previous row.
    std::filesystem::remove_all(home_.Join("config"));
    std::filesystem::create_directories(folder);
    std::ofstream(state) << "";
    // chmod sets the exact mode, while the mode given at creation depends on the umask.
    ASSERT_EQ(chmod(folder.c_str(), tc.folderMode), 0);
    ASSERT_EQ(chmod(state.c_str(), tc.stateMode), 0);
    const uid_t stateOwner = tc.foreignState ? kOtherUser : geteuid();
    const uid_t folderOwner = tc.foreignFolder ? kOtherUser : geteuid();
    // A group of -1 leaves the group unchanged. For the user's own rows the owner is set to what
    // it already is, which needs no root.
    ASSERT_EQ(chown(state.c_str(), stateOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown(folder.c_str(), folderOwner, static_cast<gid_t>(-1)), 0);

    auto helper = Helper::NewHelper();
    if (tc.error.empty()) {
      ASSERT_TRUE(helper) << helper.error().Text();
      // No Start was made, so the engine is closed directly, before the next row deletes the
      // database file under it.
      models::Close();
      EXPECT_EQ(ModeOf(folder), 0700u);
      EXPECT_EQ(ModeOf(state), 0600u);
    } else {
      ASSERT_FALSE(helper);
      EXPECT_TRUE(helper.error().Text().starts_with(tc.error)) << helper.error().Text();
      // The owner has to be checked before any chmod: root could change these modes, so a late
      // check would show here.
      EXPECT_EQ(ModeOf(folder), tc.folderMode) << "another user's folder was changed";
      EXPECT_EQ(ModeOf(state), tc.stateMode) << "another user's state was changed";
    }
  }
}

}  // namespace
}  // namespace vorn::app
