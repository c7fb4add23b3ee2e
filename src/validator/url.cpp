/*
 * Splits URL text into the fields of Url and writes them back as text. ParseUrl cuts off the
 * fragment first and ParseRequestUri does not; both then run Parse, which peels off the scheme,
 * the query, the authority and finally the path. Unescape decodes parts on the way in and Escape
 * encodes them in Url::String, with ShouldEscape holding the character rules. The raw path and
 * fragment are kept beside the decoded ones when re-escaping would not give back the input.
 */
#include "validator/url.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::validator {
namespace {

// The part of the URL being handled; it decides which characters may stand unescaped.
enum class Mode { Path, Host, UserPassword, Fragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked IsHex first: any other character would give a meaningless number.
// 'F' gives 15.
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Also serves as the list of permitted host characters, because Unescape rejects ASCII bytes in a
// host for which this returns true. A change for Mode::Host therefore alters both what is written
// and what is accepted.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::Host) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      // Colon and brackets stay plain because the host field includes the port and IPv6 brackets,
      // as in "[::1]:80".
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          // A plain "?" in a path would start the query when the text is parsed again; the other
          // characters of this group may stay.
          return c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment:
          return false;
        case Mode::Host:
          return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Decodes %XX escapes, so "a%20b" becomes "a b". A "+" is left alone in every mode.
util::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end has i + 2 equal to the size and
      // fails.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return util::Fail(fmt::format("invalid URL escape {}", QuoteText(s.substr(i, 3))));
      }
      // In a host only %25 and escapes of non-ASCII bytes may appear.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return util::Fail(fmt::format("invalid URL escape {}", QuoteText(s.substr(i, 3))));
      }
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass unescaped, so a host may contain raw UTF-8.
    if (mode == Mode::Host && c < 0x80 && ShouldEscape(c, mode)) {
      return util::Fail(
          fmt::format("invalid character {} in host name", QuoteText(s.substr(i, 1))));
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Works byte by byte, so a two-byte UTF-8 character turns into two escapes, for example "%C3%A9".
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether `s` is already a valid escaped form in `mode`.
bool ValidEncoded(std::string_view s, Mode mode) {
  // Brackets pass here although Escape would encode them in a path, which lets String keep "/[a]"
  // as it was typed. A "%" passes without a look at its digits; callers follow up with Unescape,
  // which checks them.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Expects the text from the colon on. Both "" and ":" count as valid, and the number's size is not
// examined.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ContainsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// `rest` is a view into the parsed text, so that text must outlive the split.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

util::Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return util::Fail("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char x) { return static_cast<char>(std::tolower(x)); });
      return SchemeSplit{std::move(scheme), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

util::Result<std::string> ParseHost(std::string_view host) {
  std::string_view colonPort;
  if (host.starts_with('[')) {
    // In a bracketed host the port is sought after the last "]", so the colons of the IPv6 address
    // are not taken for it: "[::1]:80" leaves ":80" to check.
    std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return util::Fail("missing ']' in host");
    colonPort = host.substr(i + 1);
  } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    colonPort = host.substr(i);
  }
  if (!ValidOptionalPort(colonPort)) {
    return util::Fail(fmt::format("invalid port {} after host", QuoteText(colonPort)));
  }
  // Brackets and port stay in the result; Hostname() and Port() separate them later.
  return Unescape(host, Mode::Host);
}

// "%" is admitted without decoding because the user info is stored and written back as it came.
// "@" is admitted because Parse splits at the last one.
bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

util::Status SetPath(Url& u, std::string_view p) {
  auto path = Unescape(p, Mode::Path);
  if (!path) return util::Fail(path.error());
  u.path = std::move(*path);
  // The raw form is stored just when escaping the decoded path gives something else. "/a%2Fb"
  // decodes to "/a/b", which escapes to itself, so the original is kept; "/a%20b" comes back
  // unchanged and rawPath stays empty.
  u.rawPath = Escape(u.path, Mode::Path) == p ? std::string() : std::string(p);
  return util::Ok();
}

util::Status SetFragment(Url& u, std::string_view f) {
  auto frag = Unescape(f, Mode::Fragment);
  if (!frag) return util::Fail(frag.error());
  u.fragment = std::move(*frag);
  u.rawFragment = Escape(u.fragment, Mode::Fragment) == f ? std::string() : std::string(f);
  return util::Ok();
}

// The shared parser. With viaRequest set it refuses empty text and, apart from "*", relative
// references without a leading slash. The order of steps matters: the query must be gone before
// slashes, colons and "@" are searched, since it may contain them all.
util::Result<Url> Parse(std::string_view raw, bool viaRequest) {
  if (ContainsControl(raw)) return util::Fail("invalid control character in URL");
  if (raw.empty() && viaRequest) return util::Fail("empty url");
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = GetScheme(raw);
  if (!split) return util::Fail(split.error());
  u.scheme = std::move(split->scheme);
  std::string_view rest = split->rest;

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A scheme without a slash after it, as in "mailto:joe", leaves host and path empty. Callers
      // that need a host must test for it, as HttpUrlNoPortRule does.
      u.opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return util::Fail("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return util::Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" ends the user info, so "a@b@host" has the user info "a@b" and the host "host".
    std::size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return util::Fail(host.error());
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return util::Fail("invalid userinfo");
      u.userinfo = std::string(userinfo);
    }
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omitHost = true;
  }

  if (auto s = SetPath(u, rest); !s) return util::Fail(s.error());
  return u;
}

util::Error ParseError(std::string_view url, const util::Error& cause) {
  return util::Error(fmt::format("parse {}: {}", QuoteText(url), cause.Text()));
}

}  // namespace

// Quotes text for error messages, making control and malformed bytes visible: a newline becomes
// \n, byte 0x01 becomes \x01.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep a well-formed UTF-8 sequence, escape any other byte.
    std::size_t len = 0;
    // The lead byte sets the expected length. 0x80 to 0xC1 and bytes above 0xF4 cannot start a
    // sequence, so len stays 0 and the byte is escaped.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // The length test comes first, so a sequence cut off at the end of the text is not read past
    // it.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      // The loop's own ++i steps over the last byte.
      i += len - 1;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  return out;
}

// Cutting at the first "#" before parsing keeps any "?" or "/" in the fragment out of the query
// and path. Errors quote the text before "#", except those found in the fragment itself, which
// quote the whole input.
util::Result<Url> ParseUrl(std::string_view raw) {
  std::size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  auto u = Parse(main, false);
  if (!u) return util::Fail(ParseError(main, u.error()));
  if (hash != std::string_view::npos && hash + 1 < raw.size()) {
    if (auto s = SetFragment(*u, raw.substr(hash + 1)); !s) {
      return util::Fail(ParseError(raw, s.error()));
    }
  }
  return u;
}

util::Result<Url> ParseRequestUri(std::string_view raw) {
  auto u = Parse(raw, true);
  if (!u) return util::Fail(ParseError(raw, u.error()));
  return u;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || userinfo) {
      // Skips the slashes when the input had none, unless a host or user info has been set since.
      if (!(omitHost && host.empty() && !userinfo)) {
        if (!host.empty() || !path.empty() || userinfo) out += "//";
        if (userinfo) {
          out += *userinfo;
          out += '@';
        }
        out += Escape(host, Mode::Host);
      }
    }
    std::string escapedPath;
    // The raw path is used only while it still decodes to `path`, so after a change to `path`
    // alone the stale raw form is ignored and the new value is escaped.
    if (!rawPath.empty() && ValidEncoded(rawPath, Mode::Path) &&
        Unescape(rawPath, Mode::Path).value_or(std::string()) == path) {
      escapedPath = rawPath;
    } else if (path == "*") {
      escapedPath = "*";
    } else {
      escapedPath = Escape(path, Mode::Path);
    }
    // Keeps host and path apart when the path has no leading slash: host "h" and path "a" give
    // "//h/a".
    if (!escapedPath.empty() && escapedPath.front() != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      std::string_view segment = std::string_view(escapedPath).substr(0, escapedPath.find('/'));
      // Without "./" a relative path such as "a:b" would be read back as scheme "a".
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escapedPath;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    if (!rawFragment.empty() && ValidEncoded(rawFragment, Mode::Fragment) &&
        Unescape(rawFragment, Mode::Fragment).value_or(std::string()) == fragment) {
      out += rawFragment;
    } else {
      out += Escape(fragment, Mode::Fragment);
    }
  }
  return out;
}

namespace {

// Accepts a host with or without a port and strips IPv6 brackets. "[::1]:80" gives "::1" and "80";
// for "[::1]" the last colon starts ":1]", which is no valid port, so the port stays empty.
std::pair<std::string, std::string> SplitUrlHost(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string Url::Hostname() const {
  return SplitUrlHost(host).first;
}
std::string Url::Port() const {
  return SplitUrlHost(host).second;
}

// The raw forms go together with the decoded ones; scheme, host, user info and query stay.
void Url::ClearPathAndFragment() {
  path.clear();
  rawPath.clear();
  fragment.clear();
  rawFragment.clear();
}

// Unlike SplitUrlHost it demands a colon, and it refuses an IPv6 address without brackets because
// the port would be ambiguous: "::1:80" fails, "[::1]:80" gives "::1" and "80". Host or port may
// be empty, and the port is returned unchecked.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::size_t j = 0;
  std::size_t k = 0;
  std::string_view host;
  if (hostport.front() == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // no port, or text between "]" and ":"
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k step past the one pair of brackets already matched, so any further bracket fails;
  // without that pair both are 0 and no bracket is allowed.
  if (hostport.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hostport.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

}  // namespace vorn::validator
