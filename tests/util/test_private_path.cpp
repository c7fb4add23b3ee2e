#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "util/private_path.h"

namespace vorn::util {
namespace {

using testing::TempDir;

// A user other than the one running the tests; only root can hand a file to it.
constexpr uid_t kOtherUser = 65534;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

void WriteFile(const std::string& path, mode_t mode) {
  std::ofstream(path) << "x";
  chmod(path.c_str(), mode);
}

struct Case {
  const char* name;
  // Puts what the check meets at the returned path.
  std::function<std::string(const TempDir&)> plant;
  // "" for success, else a part of the error.
  std::string error;
  // The mode afterwards (of a plain file or folder), or 0 not to check.
  mode_t mode = 0;
  bool needsRoot = false;
};

void RunCases(const std::vector<Case>& cases,
              const std::function<Status(const std::string&)>& check) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.needsRoot && geteuid() != 0) {
      std::printf("skipped without root: %s\n", tc.name);
      continue;
    }
    TempDir dir;
    const std::string path = tc.plant(dir);
    const Status st = check(path);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text().rfind(path + ": ", 0), 0u) << st.error().Text();
      EXPECT_NE(st.error().Text().find(tc.error), std::string::npos) << st.error().Text();
    }
    if (tc.mode != 0) {
      EXPECT_EQ(StatOf(path).st_mode & 07777, tc.mode);
    }
  }
}

TEST(PrivatePathTest, FoldersAreTheUsersOwnAndClosedToOthers) {
  const std::vector<Case> cases = {
      {"owner only stays",
       [](const TempDir& d) {
         mkdir(d.Join("f").c_str(), 0700);
         return d.Join("f");
       },
       "", 0700},
      {"readable by all is tightened",
       [](const TempDir& d) {
         mkdir(d.Join("f").c_str(), 0755);
         chmod(d.Join("f").c_str(), 0755);
         return d.Join("f");
       },
       "", 0700},
      {"writable by all, sticky, is tightened",
       [](const TempDir& d) {
         mkdir(d.Join("f").c_str(), 0700);
         chmod(d.Join("f").c_str(), 01777);
         return d.Join("f");
       },
       "", 0700},
      {"owned by another user is refused and left alone",
       [](const TempDir& d) {
         mkdir(d.Join("f").c_str(), 0755);
         chmod(d.Join("f").c_str(), 0755);
         (void)!chown(d.Join("f").c_str(), kOtherUser, kOtherUser);
         return d.Join("f");
       },
       "belongs to user", 0755, true},
      {"missing", [](const TempDir& d) { return d.Join("nothing"); }, "No such file"},
  };
  RunCases(cases, EnsurePrivateFolder);
}

TEST(PrivatePathTest, FilesAreTheUsersOwnClosedToOthersAndNeverFollowed) {
  const std::vector<Case> cases = {
      {"missing is created owner only", [](const TempDir& d) { return d.Join("state.sql"); }, "",
       0600},
      {"readable by all is tightened",
       [](const TempDir& d) {
         WriteFile(d.Join("state.sql"), 0644);
         return d.Join("state.sql");
       },
       "", 0600},
      {"owned by another user is refused and left alone",
       [](const TempDir& d) {
         WriteFile(d.Join("state.sql"), 0644);
         (void)!chown(d.Join("state.sql").c_str(), kOtherUser, kOtherUser);
         return d.Join("state.sql");
       },
       "belongs to user", 0644, true},
      {"a link to an existing file is refused",
       [](const TempDir& d) {
         WriteFile(d.Join("elsewhere"), 0644);
         symlink(d.Join("elsewhere").c_str(), d.Join("state.sql").c_str());
         return d.Join("state.sql");
       },
       "a symbolic link"},
      {"a dangling link is refused, not followed to create its target",
       [](const TempDir& d) {
         symlink(d.Join("created-through-link").c_str(), d.Join("state.sql").c_str());
         return d.Join("state.sql");
       },
       "a symbolic link"},
      {"a fifo is refused without waiting for a writer",
       [](const TempDir& d) {
         mkfifo(d.Join("state.sql").c_str(), 0600);
         return d.Join("state.sql");
       },
       "not a plain file"},
      {"a folder is refused",
       [](const TempDir& d) {
         mkdir(d.Join("state.sql").c_str(), 0700);
         return d.Join("state.sql");
       },
       "not a plain file"},
  };
  RunCases(cases, EnsurePrivateFile);
}

// Without root, another user's folder or file usually cannot even be opened; that too is
// reported as theirs, not as "permission denied". Checked from a child process that
// becomes another user, looking at the test's own (root's) folder and file.
TEST(PrivatePathTest, WhatCannotBeOpenedIsStillNamedAsAnotherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can become another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0711), 0);  // the child may pass, not list
  ASSERT_EQ(mkdir(dir.Join("folder").c_str(), 0700), 0);
  WriteFile(dir.Join("state.sql"), 0600);
  const struct {
    const char* name;
    std::string path;
    std::function<Status(const std::string&)> check;
  } cases[] = {
      {"folder", dir.Join("folder"), EnsurePrivateFolder},
      {"file", dir.Join("state.sql"), EnsurePrivateFile},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(out[0]);
      if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
      const Status st = tc.check(tc.path);
      const std::string text = st ? "ok" : st.error().Text();
      (void)!write(out[1], text.data(), text.size());
      _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(text.rfind(tc.path + ": belongs to user root (uid 0), not to you", 0), 0u) << text;
  }
}

TEST(PrivatePathTest, NothingIsCreatedThroughAPlantedLink) {
  TempDir dir;
  ASSERT_EQ(symlink(dir.Join("target").c_str(), dir.Join("lock").c_str()), 0);
  auto fd = OpenPrivateFile(dir.Join("lock"), O_RDWR);
  ASSERT_FALSE(fd);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("target")));
}

TEST(PrivatePathTest, TheOpenedFileIsTheCheckedOneAndReadyForUse) {
  TempDir dir;
  WriteFile(dir.Join("lock"), 0666);
  auto fd = OpenPrivateFile(dir.Join("lock"), O_RDWR);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_EQ(write(*fd, "y", 1), 1);
  EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  close(*fd);
  EXPECT_EQ(StatOf(dir.Join("lock")).st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vorn::util
