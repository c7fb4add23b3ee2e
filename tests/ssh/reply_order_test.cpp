// Replies to the server's global requests leave in request order, whoever answers first.

#include "ssh/reply_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/request.h"

namespace vorn::ssh {
namespace {

struct Sent {
  std::vector<std::string> replies;
  std::shared_ptr<ReplyOrder> order = std::make_shared<ReplyOrder>([this](bool ok, ByteView p) {
    replies.push_back((ok ? "ok:" : "refused:") + std::string(p.begin(), p.end()));
  });
  RequestPtr Request(const char* name, bool wantReply = true) {
    return std::make_shared<ssh::Request>(name, wantReply, Bytes{}, order);
  }
};

TEST(ReplyOrderTest, RefusalOfAnUnclaimedRequestWaitsForTheClaimedOneBeforeIt) {
  Sent sent;
  auto claimed = sent.Request("keepalive@vorn");
  sent.Request("nobody@test");  // dropped unanswered: refused
  EXPECT_TRUE(sent.replies.empty());
  claimed->Reply(true, AsBytes("alive"));
  EXPECT_EQ(sent.replies, (std::vector<std::string>{"ok:alive", "refused:"}));
}

TEST(ReplyOrderTest, AnswersGivenInAnyOrderLeaveInRequestOrder) {
  Sent sent;
  auto first = sent.Request("a");
  auto second = sent.Request("b");
  auto silent = sent.Request("c", false);  // wants no reply, so holds nobody up
  auto third = sent.Request("d");
  third->Reply(true, AsBytes("3"));
  silent->Reply(true);
  second->Reply(true, AsBytes("2"));
  EXPECT_TRUE(sent.replies.empty());
  first->Reply(false, AsBytes("ignored"));
  first->Reply(true, AsBytes("again"));  // a second answer changes nothing
  EXPECT_EQ(sent.replies, (std::vector<std::string>{"refused:", "ok:2", "ok:3"}));
}

}  // namespace
}  // namespace vorn::ssh
