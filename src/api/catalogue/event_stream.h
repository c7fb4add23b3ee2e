#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vorn::api {

struct EventStreamLimits {
  std::size_t maxLine = 64 * 1024;     // bytes of one line, its line end aside
  std::size_t maxEvent = 1024 * 1024;  // bytes of one event's text
};

// Reads a server-sent event stream as it arrives. A line feed ends a line (a carriage
// return before it is dropped); a line starting with ":" is a comment; other non-empty
// lines are added to the current event, each followed by a line feed; an empty line
// hands the event to the handler, on the caller's thread, in stream order. A line or an
// event longer than its limit is an error, after which nothing more is delivered.
class EventStreamParser {
 public:
  using Handler = std::function<void(std::string_view event)>;
  explicit EventStreamParser(Handler handler, EventStreamLimits limits = {});

  util::Status Feed(std::string_view piece);
  // The end of the stream: an event not yet ended by an empty line is dropped.
  void Finish();

 private:
  util::Status EndLine();

  Handler handler_;
  EventStreamLimits limits_;
  std::string line_;
  std::string event_;
  bool failed_ = false;
};

// The events of a whole stream; for callers that already hold all of it.
util::Result<std::vector<std::string>> ParseEventStream(std::string_view text,
                                                        EventStreamLimits limits = {});

}  // namespace vorn::api
