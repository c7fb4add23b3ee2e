/*
 * Checks how a byte stream is cut into events, first on the parser alone and then through
 * WatchConfigSecrets against a local server. The parser takes pieces of any size and passes an
 * event to its callback once an empty line completes it. The client tests cover the ways a watch
 * can finish: the caller cancels, the answer ends, the status is not 2xx, or a line exceeds its
 * limit. Events delivered before an error remain valid.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "api/api_test_support.h"
#include "api/catalogue/event_stream.h"
#include "api/client.h"
#include "api/recording_server.h"
#include "api/server_error.h"

namespace vorn::api {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::StreamWriter;

// An event keeps its lines, each ended by a single \n even if the stream used \r\n, while the
// empty line that closes it is not included. Comment lines starting with a colon are dropped, and
// empty lines with nothing before them yield no event. An event not yet closed when the stream
// ends is discarded.
TEST(EventStreamParser, Table) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"one event", "data: a\n\n", {"data: a\n"}},
      {"lines of one event", "event: x\ndata: 1\ndata: 2\n\n", {"event: x\ndata: 1\ndata: 2\n"}},
      {"carriage returns", "data: a\r\n\r\ndata: b\r\n\r\n", {"data: a\n", "data: b\n"}},
      {"comments skipped", ": keep-alive\ndata: a\n: more\n\n", {"data: a\n"}},
      {"only a comment", ": ping\n\n", {}},
      {"empty lines between", "\n\n\ndata: a\n\n\n", {"data: a\n"}},
      {"open event at the end dropped", "data: a\n\ndata: b\n", {"data: a\n"}},
      {"no line end at the end", "data: a\n\ndata: b", {"data: a\n"}},
      {"a lone carriage return is data", "data: a\rb\n\n", {"data: a\rb\n"}},
      {"empty stream", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = ParseEventStream(c.stream);
    ASSERT_TRUE(events) << events.error().Text();
    EXPECT_EQ(*events, c.events);
  }
}

TEST(EventStreamParser, PiecesSplitAnywhere) {
  const std::string stream = "data: first\r\n\r\n: c\ndata: second\nid: 2\n\n";
  // Tries every split point, including the two ends, where one piece is empty. The cuts also fall
  // between \r and \n and inside the comment, so the parser must carry unfinished state from one
  // Feed to the next.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::vector<std::string> events;
    EventStreamParser parser([&](std::string_view e) { events.emplace_back(e); });
    ASSERT_TRUE(parser.Feed(std::string_view(stream).substr(0, cut)));
    ASSERT_TRUE(parser.Feed(std::string_view(stream).substr(cut)));
    EXPECT_EQ(events, (std::vector<std::string>{"data: first\n", "data: second\nid: 2\n"})) << cut;
  }
}

TEST(EventStreamParser, LimitsLinesAndEvents) {
  const EventStreamLimits limits{.maxLine = 8, .maxEvent = 16};
  struct Case {
    std::string name;
    std::string stream;
    bool ok;
  };
  // The line limit counts bytes without the line end, so "12345678\r\n" fits in 8. The event limit
  // counts the \n of each line: two lines of 7 make 8 + 8 = 16, which fits, and a further "1\n"
  // makes 18. Comments count against the line limit although they are skipped, and an overlong
  // line is refused even if its end never comes.
  const Case cases[] = {
      {"line at the limit", "12345678\n\n", true},
      {"line at the limit with CR", "12345678\r\n\n", true},
      {"line over the limit", "123456789\n\n", false},
      {"line over the limit, never ended", std::string(100, 'x'), false},
      {"long comment", ":23456789\n\n", false},
      {"event at the limit", "1234567\n1234567\n\n", true},
      {"event over the limit", "1234567\n1234567\n1\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(ParseEventStream(c.stream, limits)), c.ok);
  }
  std::vector<std::string> events;
  EventStreamParser parser([&](std::string_view e) { events.emplace_back(e); }, limits);
  EXPECT_TRUE(parser.Feed("ok\n\n"));
  EXPECT_FALSE(parser.Feed("123456789\n\n"));
  // A failed parser stays failed: this input would be fine by itself, but it is refused and yields
  // no event.
  EXPECT_FALSE(parser.Feed("later\n\n"));
  EXPECT_EQ(events, (std::vector<std::string>{"ok\n"}));
}

// The service sends an event, waits until the client has it, sends the next, and keeps
// the stream open until the client goes away.
TEST(WatchConfigSecrets, LiveStreamInOrderUntilCancelled) {
  // Guards the event list, which the client's callback fills while the server's stream function
  // waits on its size.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool serverSawClose = false;
  RecordingServer server([&](const RecordedRequest&) {
    CannedReply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.stream = [&](StreamWriter& w) {
      w.Write(": hello\n\ndata: {\"n\": 1}\n\n");
      {
        std::unique_lock lock(mu);
        // The second event is held back until the first has reached the callback, which shows that
        // events are delivered while the stream is open. The time limit keeps a broken client from
        // hanging the test.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() == 1; });
      }
      w.Write("data: {\"n\": 2}\r\n");
      // The empty line that closes the second event arrives in a separate write from the line
      // before it. The text after it is never completed, so it must not be delivered.
      w.Write("\r\ndata: never ended");
      bool closed = w.WaitClosed(std::chrono::seconds(30));
      std::lock_guard lock(mu);
      serverSawClose = closed;
    };
    return reply;
  });
  auto c = *Client::New(server.Url());
  auto ctx = util::Context::WithCancel(util::Context::Background());
  records::WatchConfigSecretsOptions query;
  query.Set("project", "p");
  auto result = c->Secrets.Config.WatchConfigSecrets(ctx, query, [&](std::string_view e) {
    std::lock_guard lock(mu);
    events.emplace_back(e);
    cv.notify_all();
    // Cancelling from inside the callback is what ends the call, as the server keeps the stream
    // open.
    if (events.size() == 2) ctx->Cancel();
  });
  // The status code tells how the answer began and stays 200, while the status reports how the
  // watch ended.
  EXPECT_EQ(result.statusCode, 200);
  ASSERT_FALSE(result.status);
  EXPECT_TRUE(util::Is(result.status.error(), util::ErrCanceled()));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"data: {\"n\": 1}\n", "data: {\"n\": 2}\n"}));
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/secrets/configs/config/secrets/watch?project=p");
}

// When the server finishes the answer normally, the watch succeeds, and the unclosed third event
// is dropped without an error. A null context and an empty query are accepted.
TEST(WatchConfigSecrets, EndsWithTheAnswer) {
  RecordingServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.stream = [](StreamWriter& w) { w.Write("data: a\n\ndata: b\n\ndata: open\n"); };
    return reply;
  });
  std::vector<std::string> events;
  auto result = (*Client::New(server.Url()))
                    ->Secrets.Config.WatchConfigSecrets(
                        nullptr, {}, [&](std::string_view e) { events.emplace_back(e); });
  EXPECT_TRUE(result.status) << result.status.error().Text();
  EXPECT_EQ(result.statusCode, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"data: a\n", "data: b\n"}));
}

// The body is a well-formed event, so only the 403 can keep it from the callback.
TEST(WatchConfigSecrets, OnlyA2xxAnswerIsReadAsEvents) {
  RecordingServer server([](const RecordedRequest&) {
    return CannedReply{403, {}, "data: not an event\n\n", nullptr};
  });
  int events = 0;
  auto result =
      (*Client::New(server.Url()))
          ->Secrets.Config.WatchConfigSecrets(nullptr, {}, [&](std::string_view) { ++events; });
  EXPECT_EQ(result.statusCode, 403);
  EXPECT_FALSE(result.status);
  EXPECT_EQ(events, 0);
}

TEST(WatchConfigSecrets, AnOverlongLineEndsTheStream) {
  RecordingServer server([](const RecordedRequest&) {
    CannedReply reply;
    reply.stream = [](StreamWriter& w) {
      w.Write("data: a\n\n");
      w.Write(std::string(1000, 'x'));
      // Holding the connection open means the error has to come from the limit: 1000 bytes without
      // a line end exceed 100 long before the stream finishes.
      w.WaitClosed(std::chrono::seconds(30));
    };
    return reply;
  });
  std::vector<std::string> events;
  auto result = (*Client::New(server.Url()))
                    ->Secrets.Config.WatchConfigSecrets(
                        nullptr, {}, [&](std::string_view e) { events.emplace_back(e); },
                        EventStreamLimits{.maxLine = 100, .maxEvent = 1000});
  ASSERT_FALSE(result.status);
  EXPECT_NE(result.status.error().Text().find("longer than 100 bytes"), std::string::npos);
  EXPECT_EQ(result.statusCode, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"data: a\n"}));
}

}  // namespace
}  // namespace vorn::api
