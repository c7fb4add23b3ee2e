/*
 * Filters, renders and delivers log lines using process-wide state: an atomic level, an atomic
 * format and one sink behind a mutex. Entry::Log tests the level, renders the line without the
 * lock, then delivers it under the lock, so threads do not mix their lines. With no sink set, the
 * line goes to standard error.
 */
#include "util/log.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vorn::log {
namespace {

// Atomic, so a log call can read the level and format without taking the sink's mutex.
std::atomic<Level> g_level{Level::Info};
std::atomic<Format> g_format{Format::Text};
// The mutex covers both replacing the sink and calling it.
struct SinkSlot {
  std::mutex mu;
  Sink sink;
};

// Never destroyed: a thread that still logs while the program's statics are torn down
// finds the sink (or standard error) rather than a destroyed function.
SinkSlot& TheSink() {
  static auto* slot = new SinkSlot();
  return *slot;
}

std::string NowRfc3339() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  // Flooring to seconds leaves 0 to 999 ms, padded to three digits below: 7 ms prints as ".007Z".
  auto ms = duration_cast<milliseconds>(now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(system_clock::to_time_t(secs)),
                     ms);
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is printed as a pair of quotes, so it stays visible after the equals sign.
  if (s.empty()) return true;
  // The parameter is unsigned because isalnum is undefined for negative values, which bytes of
  // non-ASCII text can be.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) {
    return !(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' ||
             c == '^' || c == '+' || c == ':');
  });
}

// Line breaks come out escaped, so a value stays on its line. Invalid UTF-8 is replaced; the
// default handler would throw from a log call.
std::string Quote(std::string_view s) {
  // JSON string escaping is a safe quoting for the text form too.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendTextPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  out += NeedsQuoting(value) ? Quote(value) : std::string(value);
}

std::string Render(Level level, std::string_view message, const std::vector<Field>& fields) {
  if (g_format.load() == Format::Json) {
    nlohmann::ordered_json j;
    // Fields go in first, so one named "level", "msg" or "time" is overwritten by the line's own
    // value.
    for (const auto& [k, v] : fields) j[k] = v;
    j["level"] = std::string(LevelName(level));
    j["msg"] = std::string(message);
    j["time"] = NowRfc3339();
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out = "time=" + Quote(NowRfc3339());
  out += " level=";
  out += LevelName(level);
  AppendTextPair(out, "msg", message);
  for (const auto& [k, v] : fields) AppendTextPair(out, k, v);
  return out;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

Level GetLevel() {
  return g_level.load();
}
void SetLevel(Level level) {
  g_level.store(level);
}
bool IsEnabled(Level level) {
  // More severe levels have lower numbers: at Info, Warning passes and Debug does not.
  return level <= g_level.load();
}
void SetFormat(Format format) {
  g_format.store(format);
}
Format GetFormat() {
  return g_format.load();
}

void SetSink(Sink sink) {
  SinkSlot& slot = TheSink();
  std::lock_guard lock(slot.mu);
  slot.sink = std::move(sink);
}

void ResetSink() {
  SetSink(nullptr);
}

// Changes a copy, so an entry used as a base for others stays as it was. A key already present
// keeps its position and takes the new value; a new key goes to the end.
Entry Entry::WithField(std::string key, std::string value) const {
  Entry copy = *this;
  for (auto& field : copy.fields_) {
    if (field.first == key) {
      field.second = std::move(value);
      return copy;
    }
  }
  copy.fields_.emplace_back(std::move(key), std::move(value));
  return copy;
}

void Entry::Log(Level level, std::string_view message) const {
  if (!IsEnabled(level)) return;
  std::string line = Render(level, message, fields_);
  SinkSlot& slot = TheSink();
  std::lock_guard lock(slot.mu);
  // The sink runs with the mutex held, so one thread at a time is in it. It must not log or
  // replace the sink itself: the mutex is not recursive.
  if (slot.sink) {
    slot.sink(line);
    return;
  }
  // Added to the line first, so a single write carries both.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ConfigureFromEnvironment() {
  const char* value = std::getenv("VORN_LOG_LEVEL");
  if (value == nullptr || *value == '\0') return;
  if (auto level = ParseLevel(value)) SetLevel(*level);
}

}  // namespace vorn::log
