#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::net {

// "content-type" -> "Content-Type": the first letter and every letter after '-' upper
// case, the rest lower case. Names holding anything but token characters come back
// unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether `name` is a valid header field name and `value` a valid field value (no
// control characters that could split or end the header line).
bool IsValidHeaderName(std::string_view name);
bool IsValidHeaderValue(std::string_view value);

// Header lines in arrival order; names are kept in canonical form and looked up
// case-insensitively.
class HttpHeaders {
 public:
  using Line = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string value);
  // Replaces every value of `name` by this one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or nullopt when the header is absent.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Line>& Lines() const { return lines_; }
  bool Empty() const { return lines_.empty(); }
  void Clear() { lines_.clear(); }

 private:
  std::vector<Line> lines_;
};

}  // namespace vorn::net
