// Messages about a channel in the wrong state end the connection: the server may not
// speak on a channel before it is confirmed, nor answer an open twice.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ssh/fuzz_hooks.h"
#include "ssh/messages.h"

namespace vorn::ssh {
namespace {

Bytes AuditOpen() {
  Writer w(msg::kChannelOpen);
  w.String(std::string_view("audit")).U32(7).U32(1 << 20).U32(32 * 1024);
  return w.Take();
}

Bytes OnChannel(std::uint8_t type, ByteView rest = {}) {
  Writer w(type);
  w.U32(0).Raw(rest);  // the first channel gets local id 0
  return w.Take();
}

Bytes Data() {
  Writer w;
  w.String(std::string_view("hi"));
  return OnChannel(msg::kChannelData, w.View());
}

// A message that leaves every channel alone.
Bytes Nothing() {
  Writer w(msg::kGlobalRequest);
  w.String(std::string_view("x@test")).Bool(false);
  return w.Take();
}

TEST(ChannelStateTest, MessagesForAChannelInTheWrongStateAreProtocolErrors) {
  Writer confirm, failure;
  confirm.U32(9).U32(1 << 20).U32(32 * 1024);
  failure.U32(2).String(std::string_view("no")).String(std::string_view(""));
  // The hook accepts the offered channels after the message in the middle.
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    bool fails;
  } cases[] = {
      {"data before the channel is accepted", {AuditOpen(), Data()}, true},
      {"EOF before the channel is accepted", {AuditOpen(), OnChannel(msg::kChannelEof)}, true},
      {"CLOSE before the channel is accepted", {AuditOpen(), OnChannel(msg::kChannelClose)}, true},
      {"confirmation for an open channel",
       {AuditOpen(), Nothing(), OnChannel(msg::kChannelOpenConfirmation, confirm.View())},
       true},
      {"failure for an open channel",
       {AuditOpen(), Nothing(), OnChannel(msg::kChannelOpenFailure, failure.View())},
       true},
      {"data once accepted", {AuditOpen(), Nothing(), Data()}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<ByteView> views(tc.messages.begin(), tc.messages.end());
    auto error = detail::FeedConnectionMessages(views);
    EXPECT_EQ(error.has_value(), tc.fails) << (error ? error->Text() : "no error");
    if (error && tc.fails) {
      EXPECT_NE(error->Text().find("in the wrong state"), std::string::npos) << error->Text();
    }
  }
}

}  // namespace
}  // namespace vorn::ssh
