/*
 * Exercises the file lock through Do, which runs a function under the lock and hands back its
 * result, or the reason the lock was not taken. Rivals for the lock are a second handle on another
 * thread and LockHolder, a helper process that keeps the lock until its input pipe closes. Where
 * the helper has to hold the lock first, the test waits for its "locked" line, so that order rests
 * on a message and not on a sleep. Flags set inside the callbacks show whether the function ran at
 * all.
 */
#include "session/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.h"
#include "util/context.h"

extern char** environ;

namespace vorn::session {
namespace {

using namespace std::chrono_literals;

// The lock holder helper in a process of its own; it holds the lock until its
// standard input is closed.
class LockHolder {
 public:
  // Reports no failure itself: if a pipe or the start of the helper fails, pid_ is -1 and
  // WaitLocked then returns false.
  explicit LockHolder(const std::string& lockPath) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the helper. If the helper held a copy of
    // in[1], closing stdin_ here would never give it end of file. The copies that dup2 makes on 0
    // and 1 lose the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string bin = VORN_LOCK_HOLDER;
    char* argv[] = {bin.data(), const_cast<char*>(lockPath.c_str()), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the helper's ends: with out[1] open here, a helper that died early would
    // show up only as a time-out, not as end of file.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~LockHolder() {
    // Covers a test that left early through an ASSERT. After an explicit Release this call does
    // nothing, as both members are -1 by then.
    Release();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // Whether the helper reports within `limit` that it holds the lock.
  bool WaitLocked(std::chrono::milliseconds limit = 20s) {
    if (pid_ <= 0 || stdout_ < 0) return false;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // "locked\n" is 7 bytes, and a pipe may deliver them in pieces, so reads are gathered until
    // that many have come.
    while (got.size() < 7) {
      // Worked out anew each round, so that slow pieces share one limit and do not each get a full
      // one.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[16];
      ssize_t n = read(stdout_, buf, sizeof buf);
      // Zero is end of file: the helper closed its output without reporting the lock.
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got == "locked\n";
  }
  // Ends the helper's hold and waits for it to exit; its exit status.
  int Release() {
    // End of file is what ends the helper's hold, so the close has to come before waitpid, which
    // would otherwise wait for a helper that is itself waiting.
    if (stdin_ >= 0) close(stdin_), stdin_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // 0 means the helper had the lock and let it go; 1 is its exit status when locking failed. A
    // helper ended by a signal gives -1, as does a second Release.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(FileLock, CreatesFolderAndFileAndReturnsTheFunctionsResult) {
  testing::TempDir dir;
  const std::string path = dir.Join("a/b/credentials.lock");
  FileLock lock(path);

  auto ok = lock.Do([] { return util::Ok(); });
  EXPECT_TRUE(ok);
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("a/b").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
  // owner alone for the folder, and likewise for the file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto failed = lock.Do([] { return util::Status(util::Fail("boom")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "boom");
  // Released after the failure: a second handle takes it at once.
  FileLock other(path, 0ms);
  EXPECT_TRUE(other.Do([] { return util::Ok(); }));
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
}

TEST(FileLock, FolderThatCannotBeCreatedIsReportedUnchanged) {
  testing::TempDir dir;
  // A plain file where a folder is needed makes the creation fail whatever rights the test runs
  // with.
  std::ofstream(dir.Join("file")) << "x";
  FileLock lock(dir.Join("file/sub/credentials.lock"));
  bool ran = false;
  auto st = lock.Do([&] {
    ran = true;
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  // The error names "file", the part that is in the way, not the deeper "file/sub" that was
  // needed.
  EXPECT_EQ(st.error().Text(), "mkdir " + dir.Join("file") + ": not a directory");
}

// A link planted where the lock goes is neither followed nor created through, and the
// function does not run unlocked.
TEST(FileLock, ALinkInPlaceOfTheLockIsRefused) {
  testing::TempDir dir;
  const std::string path = dir.Join("credentials.lock");
  // The link's target does not exist, so opening the lock through it with creation allowed would
  // make "elsewhere", which the last check looks for.
  ASSERT_EQ(symlink(dir.Join("elsewhere").c_str(), path.c_str()), 0);
  bool ran = false;
  auto st = FileLock(path).Do([&] {
    ran = true;
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.error().Text(),
            "lock " + path + ": a symbolic link, not a file: remove it, then start again");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("elsewhere")));
}

TEST(FileLock, TwoHandlesInOneProcessExcludeEachOther) {
  testing::TempDir dir;
  const std::string path = dir.Join("credentials.lock");
  FileLock first(path);
  FileLock second(path);

  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  // Atomic because one thread writes it while two others read it.
  std::atomic<bool> secondRan{false};
  std::thread holder([&] {
    EXPECT_TRUE(first.Do([&] {
      entered.set_value();
      releaseFuture.wait();
      EXPECT_FALSE(secondRan.load()) << "the second ran while the first held the lock";
      return util::Ok();
    }));
  });
  // Without this wait the second handle could get the lock first, and the checks below would fail
  // although the lock works.
  entered.get_future().wait();
  std::thread waiter([&] {
    EXPECT_TRUE(second.Do([&] {
      secondRan = true;
      return util::Ok();
    }));
  });
  // Gives the second handle time to break in. A slow machine can only make this check weaker, not
  // make it fail wrongly.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(secondRan.load());
  // Has to precede the joins: the holder waits for it, and the waiter waits for the holder.
  release.set_value();
  holder.join();
  waiter.join();
  EXPECT_TRUE(secondRan.load());
}

TEST(FileLock, WaitsForAnotherProcessAndProceedsWhenItLetsGo) {
  testing::TempDir dir;
  const std::string path = dir.Join("credentials.lock");
  LockHolder other(path);
  ASSERT_TRUE(other.WaitLocked());

  std::atomic<bool> ran{false};
  auto result = std::async(std::launch::async, [&] {
    return FileLock(path).Do([&] {
      ran = true;
      return util::Ok();
    });
  });
  // A time-out here means that Do is still blocked in the other thread; get() must therefore wait
  // until the helper has been released.
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(other.Release(), 0);
  auto st = result.get();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(ran.load());
}

TEST(FileLock, HolderPastTheTimeOutMakesTheOtherFail) {
  testing::TempDir dir;
  const std::string path = dir.Join("credentials.lock");
  LockHolder other(path);
  ASSERT_TRUE(other.WaitLocked());

  bool ran = false;
  auto st = FileLock(path, 250ms).Do([&] {
    ran = true;
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.error().Text(), "lock " + path + ": context deadline exceeded");
  // The path is put in front of the text, but the cause must still be recognisable to Is.
  EXPECT_TRUE(util::Is(st.error(), util::ErrDeadlineExceeded()));
  EXPECT_EQ(other.Release(), 0);
}

TEST(FileLock, AnEndedContextStopsTheWaitWithItsError) {
  testing::TempDir dir;
  const std::string path = dir.Join("credentials.lock");
  LockHolder other(path);
  ASSERT_TRUE(other.WaitLocked());

  const struct {
    const char* name;
    bool endedBefore;
  } cases[] = {{"ended before the call", true}, {"ended while waiting", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has its own context and flag, while one helper keeps the lock through both, so
    // neither case can succeed by finding the lock free.
    auto ctx = util::Context::WithCancel(util::Context::Background());
    if (tc.endedBefore) ctx->Cancel();
    std::atomic<bool> ran{false};
    // The lock's own time-out would end the wait too, but with another error.
    auto result = std::async(std::launch::async, [&] {
      return FileLock(path).Do(
          [&] {
            ran = true;
            return util::Ok();
          },
          ctx);
    });
    if (!tc.endedBefore) {
      std::this_thread::sleep_for(200ms);  // into the waiting, most likely
      ctx->Cancel();
    }
    auto st = result.get();
    ASSERT_FALSE(st);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(st.error().Text(), "lock " + path + ": context canceled");
    EXPECT_TRUE(util::Is(st.error(), util::ErrCanceled()));
  }
  EXPECT_EQ(other.Release(), 0);
}

TEST(FileLock, AnotherProcessWaitsWhileThisOneHolds) {
  testing::TempDir dir;
  const std::string path = dir.Join("credentials.lock");
  std::unique_ptr<LockHolder> other;
  auto st = FileLock(path).Do([&] {
    // Started inside the callback, so that the helper is sure to find the lock taken; the pointer
    // lives outside so that the helper outlasts the callback.
    other = std::make_unique<LockHolder>(path);
    EXPECT_FALSE(other->WaitLocked(300ms)) << "the helper took the lock while this process held it";
    return util::Ok();
  });
  ASSERT_TRUE(st);
  // The failed wait above read nothing, so the whole line is still to come on the same pipe once
  // Do has returned.
  ASSERT_TRUE(other->WaitLocked());
  EXPECT_EQ(other->Release(), 0);
}

TEST(FileLock, AbsentLockRunsWithoutLocking) {
  bool ran = false;
  // A null lock is a valid argument: the function runs unguarded and its success is passed back.
  EXPECT_TRUE(DoLocked(nullptr, [&] {
    ran = true;
    return util::Ok();
  }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vorn::session
