#include <sys/resource.h>

#include <gtest/gtest.h>

#include "util/open_files.h"

namespace vorn::util {
namespace {

// A soft limit below the hard one is raised to it (the usual 1024 would fail a busy
// tunnel's sockets).
TEST(OpenFilesTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  RaiseOpenFileLimit();

  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace vorn::util
