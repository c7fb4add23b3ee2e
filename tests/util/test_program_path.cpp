#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/piped_process.h"
#include "support/temp_dir.h"
#include "util/program_path.h"

namespace vorn::util {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program's file changes under it while it runs: a package upgrade puts a new file in
// its place, an uninstall removes it. What it then says of itself is the path it was
// started from, never the kernel's "<path> (deleted)".
TEST(ProgramPathTest, NamesThePathTheProgramWasStartedFrom) {
  enum class Change { None, Replaced, Removed };
  struct Case {
    std::string name;  // of the program's file
    Change change;
  };
  const std::vector<Case> cases = {
      {"vorn-desktop", Change::None},
      {"vorn-desktop", Change::Replaced},
      {"vorn-desktop", Change::Removed},
      // A name that ends like the kernel's mark keeps it.
      {"vorn-desktop (deleted)", Change::None},
      {"vorn-desktop (deleted)", Change::Removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.change)));
    vorn::testing::TempDir dir;
    const std::string program = dir.Join(c.name);
    fs::copy_file("/bin/cat", program);
    vorn::testing::PipedProcess running({program}, SIGTERM, true);
    ASSERT_TRUE(running.Started());
    running.Write("up\n");
    ASSERT_EQ(running.Line(10s), "up");  // it runs the copy now
    if (c.change == Change::Replaced) {
      fs::copy_file("/bin/cat", program + ".new");
      fs::rename(program + ".new", program);
    } else if (c.change == Change::Removed) {
      fs::remove(program);
    }
    EXPECT_EQ(ExecutableOf("/proc/" + std::to_string(running.Pid()) + "/exe"), program);
  }
}

}  // namespace
}  // namespace vorn::util
