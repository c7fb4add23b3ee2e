/*
 * Splits text that arrives in arbitrary pieces into events, keeping one unfinished line in line_
 * and one unfinished event in event_. Feed gathers bytes into line_, and EndLine adds each
 * completed line to event_ or hands event_ over. Both buffers carry over between calls, so a line,
 * or a "\r\n" pair, may be cut anywhere. The first failure sets failed_ for good, so a parser
 * serves one stream.
 */
#include "api/catalogue/event_stream.h"

namespace vorn::api {

EventStreamParser::EventStreamParser(Handler handler, EventStreamLimits limits)
    : handler_(std::move(handler)), limits_(limits) {}

util::Status EventStreamParser::Feed(std::string_view piece) {
  if (failed_) return util::Fail("event stream: already failed");
  while (!piece.empty()) {
    std::size_t nl = piece.find('\n');
    std::string_view part = piece.substr(0, nl);
    // A carriage return may still come before the line feed, hence the one byte more.
    if (line_.size() + part.size() > limits_.maxLine + 1) {
      failed_ = true;
      return util::Fail("event stream: a line is longer than " + std::to_string(limits_.maxLine) +
                        " bytes");
    }
    line_.append(part);
    if (nl == std::string_view::npos) break;
    piece.remove_prefix(nl + 1);
    if (auto st = EndLine(); !st) {
      failed_ = true;
      return st;
    }
  }
  return util::Ok();
}

util::Status EventStreamParser::EndLine() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // The exact limit, now that the line end is gone: with maxLine 4, "abcde" passes the check in
  // Feed but fails here, while "abcd\r" is down to 4 bytes and passes.
  if (line_.size() > limits_.maxLine) {
    return util::Fail("event stream: a line is longer than " + std::to_string(limits_.maxLine) +
                      " bytes");
  }
  if (line_.empty()) {
    // Repeated empty lines, or comments alone, deliver nothing.
    if (!event_.empty()) {
      // Moved out first, so event_ is already empty while the handler runs. The handler must copy
      // what it keeps, as the text dies with this block.
      std::string event = std::move(event_);
      event_.clear();
      if (handler_) handler_(event);
    }
  } else if (line_.front() != ':') {
    // The 1 counts the line feed added below.
    if (event_.size() + line_.size() + 1 > limits_.maxEvent) {
      return util::Fail("event stream: an event is longer than " +
                        std::to_string(limits_.maxEvent) + " bytes");
    }
    event_ += line_;
    event_ += '\n';
  }
  line_.clear();
  return util::Ok();
}

void EventStreamParser::Finish() {
  line_.clear();
  event_.clear();
}

// An error discards the events collected before it.
util::Result<std::vector<std::string>> ParseEventStream(std::string_view text,
                                                        EventStreamLimits limits) {
  std::vector<std::string> events;
  EventStreamParser parser([&events](std::string_view e) { events.emplace_back(e); }, limits);
  if (auto st = parser.Feed(text); !st) return util::Fail(st.error());
  parser.Finish();
  return events;
}

}  // namespace vorn::api
