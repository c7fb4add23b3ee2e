#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"
#include "util/paths.h"

namespace vorn::util {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(PathsTest, AbsoluteXdgConfigHomeIsCreatedOwnerOnly) {
  TempDir tmp;
  std::string home = tmp.Join("fresh/config");
  ScopedEnv xdg("XDG_CONFIG_HOME", home.c_str());
  auto path = GetDesktopConfigPath();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, home + "/vorn-desktop");
  EXPECT_EQ(ModeOf(home), 0700u);
}

TEST(PathsTest, RelativeXdgConfigHomeFallsBackToHome) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv home("HOME", tmp.Path().c_str());
  auto path = GetDesktopConfigPath();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, tmp.Path() + "/.config/vorn-desktop");
}

TEST(PathsTest, UnusableHomeFallsBackToConfigDirs) {
  TempDir tmp;
  // A file where the folder should be cannot become the configuration home.
  std::string blocker = tmp.Join("blocker");
  FILE* f = fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string fallback = tmp.Join("system");
  std::string dirs = "relative:" + fallback;
  ScopedEnv xdg("XDG_CONFIG_HOME", (blocker + "/config").c_str());
  ScopedEnv configDirs("XDG_CONFIG_DIRS", dirs.c_str());
  auto path = GetDesktopConfigPath();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, fallback + "/vorn-desktop");
}

// Automation is refused on the usual folder however $XDG_CONFIG_HOME spells it.
TEST(PathsTest, DefaultConfigHomeIsRecognisedInEverySpelling) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Path().c_str());
  std::filesystem::create_directory(tmp.Join(".config"));
  std::filesystem::create_directory_symlink(tmp.Join(".config"), tmp.Join("link"));
  const struct {
    const char* name;
    std::optional<std::string> xdg;
    bool isDefault;
  } cases[] = {
      {"unset", std::nullopt, true},
      {"empty", "", true},
      {"relative", "elsewhere", true},
      {"the usual folder", tmp.Join(".config"), true},
      {"with a trailing slash", tmp.Join(".config/"), true},
      {"with dot segments", tmp.Join("x/../.config"), true},
      {"through a link", tmp.Join("link"), true},
      {"another folder", tmp.Join("other"), false},
      {"inside the usual folder", tmp.Join(".config/sub"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", tc.xdg ? tc.xdg->c_str() : nullptr);
    EXPECT_EQ(IsDefaultConfigHome(), tc.isDefault);
  }
}

}  // namespace
}  // namespace vorn::util
