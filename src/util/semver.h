#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vorn::util {

// A semantic version (major.minor.patch, pre-release identifiers, build metadata).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
  std::string metadata;

  // Canonical form without a leading "v": "1.2.3", "1.2.3-rc.1+build.5".
  std::string String() const;

  // Precedence: <0, 0, >0. Build metadata does not count.
  int Compare(const SemVer& other) const;
};

// Reads "1.2.3", "v1.2.3-rc.1+meta"; missing minor or patch parts count as 0 ("v2" is
// 2.0.0). Numeric pre-release identifiers must not have leading zeros.
Result<SemVer> ParseSemVer(std::string_view text);

}  // namespace vorn::util
