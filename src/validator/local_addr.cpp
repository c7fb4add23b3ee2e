#include "validator/local_addr.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace vorn::validator {
namespace {

// A whole decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> ParseWholeInteger(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // The sign is taken off by hand because from_chars accepts no sign for an unsigned type; "+-5"
    // therefore fails.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMaxPositive) return std::nullopt;
  if (negative && magnitude > kMaxPositive + 1) return std::nullopt;
  // Negating while unsigned avoids signed overflow: a magnitude of 2^63 stays 2^63 and converts to
  // INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

constexpr std::string_view kUnixSocketHint =
    "unix socket path must be absolute, e.g. unix:///var/run/app.sock";

}  // namespace

util::Result<Url> ParseHttpAddr(std::string_view addr) {
  if (auto port = ParseWholeInteger(addr)) {
    return ParseUrl(fmt::format("http://127.0.0.1:{}", *port));
  }
  std::string text(addr);
  // Without this, "localhost:3000" would parse as scheme "localhost" with the opaque part "3000".
  if (text.find("://") == std::string::npos) text = "http://" + text;

  auto u = ParseUrl(text);
  if (!u) return u;

  if (u->scheme == "unix") {
    if (!u->host.empty() || u->path.empty() || !u->opaque.empty()) {
      return util::Fail(std::string(kUnixSocketHint));
    }
    u->fragment.clear();
    u->rawFragment.clear();
    return u;
  }
  if (u->scheme != "http" && u->scheme != "https") u->scheme = "http";
  u->ClearPathAndFragment();
  return u;
}

util::Result<LocalAddr> ParseLocalAddr(std::string_view protocol, std::string_view addr) {
  util::Result<Url> u = util::Fail("");
  if (protocol == "http") {
    u = ParseHttpAddr(addr);
  } else if (protocol == "tcp") {
    // "8080" has no colon to split at, so it gets the loopback host; "db:5432" keeps its own.
    std::string text = SplitHostPort(addr) ? fmt::format("http://{}", addr)
                                           : fmt::format("http://127.0.0.1:{}", addr);
    u = ParseUrl(text);
  } else if (protocol == "ssh") {
    return LocalAddr{};
  } else {
    return util::Fail(fmt::format("unsupported protocol: {}", protocol));
  }
  if (!u) return util::Fail(util::Error::Wrap("failed to parse local address", u.error()));
  return LocalAddr{u->String(), u->host};
}

}  // namespace vorn::validator
