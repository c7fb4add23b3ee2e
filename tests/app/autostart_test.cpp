// Start at log-in: the entry written for the program's path, checked the way the desktop
// reads it (desktop-file-validate, then GLib's launcher, which session managers use).
#include "app/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Runs the entry as the desktop would and answers the program that ran ("" when none
// did within a hang guard's time). The program writes its own path to `marker`.
std::string LaunchEntry(const std::string& entry, const std::string& marker) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "";
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  if (!launched) {
    ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return "";
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);  // the program's one write
  return ReadFile(marker);
}

TEST(AutostartTest, EntryRunsTheProgramWhateverItsPathHolds) {
  vorn::testing::TempDir home;
  vorn::testing::ScopedEnv config("XDG_CONFIG_HOME", home.Join("config").c_str());
  // GLib's launcher tells a session bus of the launch; none here, and none started.
  vorn::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  const std::string marker = home.Join("ran");
  vorn::testing::ScopedEnv markerEnv("VORN_TEST_MARKER", marker.c_str());
  ASSERT_EQ(std::system("command -v desktop-file-validate >/dev/null"), 0)
      << "desktop-file-validate (desktop-file-utils) is missing";
  const std::string entry = home.Join("config/autostart/Vorn.desktop");

  struct Case {
    std::string folder;  // of the program, under the temp folder
    bool written;
  };
  const std::vector<Case> cases = {
      {"bin", true},
      {"my apps", true},
      // A lone "%" starts a field code ("%f": a file name the launcher would put there).
      // GLib (2.74), like systemd's autostart generator (252), looks for the program
      // before it expands "%%": such a path is started through env.
      {"100% sure %f", true},
      {"it's \"quoted\" `cmd` $HOME \\x", true},
      {"Программы", true},
      {"line\nbreak", false},
      {"tab\there", false},
      {"bell\x07", false},
      {"latin1 \xe9t\xe9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove(entry);
    fs::remove(marker);
    const std::string program = home.Join(c.folder) + "/vorn-desktop";
    if (!c.written) {
      auto enabled = Autostart(program).Enable();
      ASSERT_FALSE(enabled);
      EXPECT_NE(enabled.error().Text().find("control character"), std::string::npos)
          << enabled.error().Text();
      EXPECT_FALSE(fs::exists(entry));
      continue;
    }
    fs::create_directories(home.Join(c.folder));
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$VORN_TEST_MARKER\"\n";
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(Autostart(program).Enable());
    EXPECT_EQ(ReadFile(entry), *Autostart::EntryText(program));
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'").c_str()), 0) << ReadFile(entry);
    EXPECT_EQ(LaunchEntry(entry, marker), program) << ReadFile(entry);
    // Started behind the status icon.
    EXPECT_NE(ReadFile(entry).find(" --hidden\n"), std::string::npos) << ReadFile(entry);
  }
}

}  // namespace
}  // namespace vorn::app
