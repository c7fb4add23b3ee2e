#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/instance.h"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string folder_;
};

// Records what later launches asked for.
struct Raises {
  std::mutex mu;
  std::vector<std::string> ids;
  void Attach(PrimaryInstance& primary) {
    primary.OnRaise([this](const std::string& id) {
      std::lock_guard lock(mu);
      ids.push_back(id);
    });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return ids;
  }
};

// A connection to the primary's socket, or -1.
int Connect(const std::string& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = folder + "/instance.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` as it is to the primary's socket and returns the answer.
std::string SendRaw(const std::string& folder, const std::string& request) {
  int fd = Connect(folder);
  if (fd < 0) return "connect failed";
  (void)!write(fd, request.data(), request.size());
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[64];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
  close(fd);
  return answer;
}

TEST_F(InstanceTest, ALaterLaunchAsksTheRunningProgramToShowItsWindow) {
  auto first = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(*first, nullptr);
  Raises raises;
  raises.Attach(**first);

  // flock excludes two handles of one process too, so the later launch can live here.
  auto second = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "launcher-42_TIME1");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, nullptr);
  auto third = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, nullptr);
  EXPECT_EQ(raises.Seen(), (std::vector<std::string>{"launcher-42_TIME1", ""}));
  EXPECT_EQ(fs::status(folder_ + "/instance.sock").permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(InstanceTest, AutomationRefusesAFolderInUseInsteadOfHandingOver) {
  auto first = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(first && *first);
  Raises raises;
  raises.Attach(**first);
  auto driven = InstanceClaim::Claim(folder_, InstanceClaim::Mode::Exclusive, "");
  ASSERT_FALSE(driven);
  EXPECT_EQ(driven.error().Text(),
            "another Vorn Desktop is running with the configuration folder " + folder_);
  EXPECT_TRUE(raises.Seen().empty());
}

TEST_F(InstanceTest, AStartWithoutAWindowLeavesTheRunningProgramAsItIs) {
  auto first = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(first && *first);
  Raises raises;
  raises.Attach(**first);
  auto hidden = InstanceClaim::Claim(folder_, InstanceClaim::Mode::Quiet, "");
  ASSERT_TRUE(hidden) << hidden.error().Text();
  EXPECT_EQ(*hidden, nullptr);
  EXPECT_TRUE(raises.Seen().empty());

  // With nobody running it is the program like any other.
  first->reset();
  auto alone = InstanceClaim::Claim(folder_, InstanceClaim::Mode::Quiet, "");
  ASSERT_TRUE(alone) << alone.error().Text();
  EXPECT_NE(*alone, nullptr);
}

TEST_F(InstanceTest, OtherFoldersRunSideBySideAndAnEndedProgramFreesItsFolder) {
  std::string other = folder_ + "/other";
  fs::create_directory(other);
  auto first = InstanceClaim::Claim(folder_, InstanceClaim::Mode::Exclusive, "");
  auto beside = InstanceClaim::Claim(other, InstanceClaim::Mode::Exclusive, "");
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(beside && *beside);
  first->reset();
  EXPECT_FALSE(fs::exists(folder_ + "/instance.sock"));
  auto again = InstanceClaim::Claim(folder_, InstanceClaim::Mode::Exclusive, "");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(*again, nullptr);
}

TEST_F(InstanceTest, ASocketLeftByACrashedProgramIsReplaced) {
  // A crash leaves the socket file; the kernel has already dropped the lock.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = folder_ + "/instance.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);

  auto first = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(*first, nullptr);
  auto second = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, nullptr);
}

TEST_F(InstanceTest, MalformedRequestsGetNoAnswerAndChangeNothing) {
  auto first = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(first && *first);
  Raises raises;
  raises.Attach(**first);
  const std::vector<std::string> requests = {
      "",                             // closed at once
      "raise",                        // no line end
      "show\n",                       // unknown request
      "raisetoo\n",                   // not the word raise
      std::string(4096, 'x') + "\n",  // longer than any request
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 20));
    EXPECT_EQ(SendRaw(folder_, request), "");
  }
  EXPECT_TRUE(raises.Seen().empty());
  // A start-up id that is not a short printable word is not passed on; the ask still is.
  EXPECT_EQ(SendRaw(folder_, "raise bad\tid\n"), "ok\n");
  EXPECT_EQ(SendRaw(folder_, "raise " + std::string(300, 'a') + "\n"), "ok\n");
  EXPECT_EQ(raises.Seen(), (std::vector<std::string>{"", ""}));
}

// A peer that sends a byte now and then, each well within any per-read time-out, is cut
// off once the connection's one deadline has passed, and the program is then free to
// answer the next launch. Before, every byte restarted the wait and such a peer held the
// socket for over half an hour.
TEST_F(InstanceTest, APeerDrippingItsRequestIsCutOffAtTheConnectionsDeadline) {
  auto first = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(first && *first);
  Raises raises;
  raises.Attach(**first);

  int drip = Connect(folder_);
  ASSERT_GE(drip, 0);
  // Far more bytes than the deadline allows at one a second, yet fewer than a request
  // may have: only the deadline can end this.
  constexpr int kBytes = 60;
  int sent = 0;
  bool cut = false;
  for (; sent < kBytes && !cut; ++sent) {
    if (send(drip, "r", 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    pollfd p{drip, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      char byte;
      cut = read(drip, &byte, 1) <= 0;
    }
  }
  close(drip);
  EXPECT_TRUE(cut) << "still connected after " << sent << " bytes";
  EXPECT_TRUE(raises.Seen().empty());

  auto later = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(*later, nullptr);
  EXPECT_EQ(raises.Seen().size(), 1u);
}

// A link planted where the lock goes would have this program create and lock a file of
// someone else's choosing.
TEST_F(InstanceTest, ALinkInPlaceOfTheLockIsRefusedAndNotFollowed) {
  ASSERT_EQ(symlink((folder_ + "/elsewhere").c_str(), (folder_ + "/instance.lock").c_str()), 0);
  auto claim = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Text(), folder_ +
                                      "/instance.lock: a symbolic link, not a file: remove "
                                      "it, then start again");
  EXPECT_FALSE(fs::exists(folder_ + "/elsewhere"));
  EXPECT_FALSE(fs::exists(folder_ + "/instance.sock"));
}

// The program ends: a raise already running completes before Stop returns, and nothing
// reaches the window afterwards, neither a launch that was still sending its request nor
// a later one. The folder stays taken until the program is gone.
TEST_F(InstanceTest, NoRaiseReachesTheWindowOnceStopped) {
  auto first = InstanceClaim::Claim(folder_, InstanceClaim::Mode::HandOver, "");
  ASSERT_TRUE(first && *first);
  PrimaryInstance& primary = **first;

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  int raises = 0;
  primary.OnRaise([&](const std::string&) {
    std::unique_lock lock(mu);
    ++raises;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  std::thread asking([&] { SendRaw(folder_, "raise\n"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  // A launch that has connected but not finished its line when the program ends.
  int slow = Connect(folder_);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(send(slow, "raise", 5, MSG_NOSIGNAL), 5);

  bool finishedWhenStopped = false;
  std::thread stopping([&] {
    primary.Stop();
    std::lock_guard lock(mu);
    finishedWhenStopped = finished;
  });
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopping.join();
  asking.join();
  EXPECT_TRUE(finishedWhenStopped) << "Stop returned while a raise was still running";

  (void)send(slow, "\n", 1, MSG_NOSIGNAL);
  char answer[8];
  EXPECT_LE(read(slow, answer, sizeof answer), 0) << "the stopped instance answered";
  close(slow);
  EXPECT_EQ(SendRaw(folder_, "raise\n"), "connect failed");
  EXPECT_FALSE(fs::exists(folder_ + "/instance.sock"));
  primary.Stop();
  EXPECT_EQ(raises, 1);

  auto other = InstanceClaim::Claim(folder_, InstanceClaim::Mode::Exclusive, "");
  ASSERT_FALSE(other) << "the folder was free before the program ended";
}

}  // namespace
}  // namespace vorn::shell
