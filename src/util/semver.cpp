/*
 * Parses version text into its parts, writes it back in canonical form and ranks two versions.
 * Parsing cuts the metadata off first, then the pre-release, and what is left must be one to three
 * numbers. Comparison relies on what parsing guarantees: pre-release identifiers are non-empty and
 * numeric ones carry no leading zeros.
 */
#include "util/semver.h"

#include <algorithm>
#include <charconv>

namespace vorn::util {
namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A number too large for 64 bits fails here rather than wrapping. Leading zeros pass: "01" reads
// as 1.
bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (!IsDigits(s)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept, so "1..2" yields an empty middle part that the callers' checks refuse. The
// parts view `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numeric identifiers are compared as text, so their length has no limit: without leading zeros
// the longer one is larger ("9" before "10"), and equal lengths order digit by digit.
int CompareIdentifier(const std::string& a, const std::string& b) {
  const bool na = IsDigits(a);
  const bool nb = IsDigits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank lower
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string SemVer::String() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) out += (i == 0 ? "-" : ".") + prerelease[i];
  if (!metadata.empty()) out += "+" + metadata;
  return out;
}

int SemVer::Compare(const SemVer& other) const {
  const std::uint64_t a[] = {major, minor, patch};
  const std::uint64_t b[] = {other.major, other.minor, other.patch};
  for (int i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // A version without pre-release ranks above the same version with one.
  if (prerelease.empty() != other.prerelease.empty()) return prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i) {
    if (int c = CompareIdentifier(prerelease[i], other.prerelease[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: "1.0.0-rc" comes before
  // "1.0.0-rc.1".
  if (prerelease.size() == other.prerelease.size()) return 0;
  return prerelease.size() < other.prerelease.size() ? -1 : 1;
}

Result<SemVer> ParseSemVer(std::string_view text) {
  auto invalid = [&] { return Fail("invalid semantic version \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  SemVer v;
  // Metadata goes first because it may contain dashes: in "1.2.3+a-b" the dash must not start a
  // pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view meta = rest.substr(plus + 1);
    for (auto id : Split(meta, '.')) {
      if (!IsIdentifier(id)) return invalid();
    }
    v.metadata = std::string(meta);
    rest = rest.substr(0, plus);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : Split(rest.substr(dash + 1), '.')) {
      if (!IsIdentifier(id) || (IsDigits(id) && id.size() > 1 && id[0] == '0')) return invalid();
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = Split(rest, '.');
  // Must come before the loop, which indexes the three fields by part.
  if (numbers.size() > 3) return invalid();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (!ParseNumber(numbers[i], *fields[i])) return invalid();
  }
  return v;
}

}  // namespace vorn::util
