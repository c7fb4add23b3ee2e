#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace vorn::validator {

// A parsed URL reference: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or
// scheme:opaque[?query][#fragment]. Host, path and fragment hold the decoded text.
struct Url {
  std::string scheme;  // lower case
  std::string opaque;
  std::optional<std::string> userinfo;  // as written
  std::string host;                     // "host" or "host:port", as written
  std::string path;
  std::string rawPath;  // the path as written, when it differs from the default encoding
  bool omitHost = false;
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;
  std::string rawFragment;

  // The URL written out again, with the reserved characters of each part escaped.
  std::string String() const;
  // The host without the port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the host, or "" (also for a ":" followed by nothing).
  std::string Port() const;
  // Drops path and fragment, keeping scheme, authority and query.
  void ClearPathAndFragment();
};

// Parses a URL reference, absolute or relative. Errors read
// `parse "<url>": <reason>`, for example `parse "http://h:x": invalid port ":x" after host`.
util::Result<Url> ParseUrl(std::string_view raw);

// Parses a URL as it may appear in a request line: absolute, or an absolute path; the
// text after a "#" is not treated as a fragment.
util::Result<Url> ParseRequestUri(std::string_view raw);

// Splits "host:port", "[v6]:port" or ":port" into host and port; none when there is no
// port, too many colons or stray brackets.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// `s` in double quotes with quotes, backslashes and unprintable bytes escaped.
std::string QuoteText(std::string_view s);

}  // namespace vorn::validator
