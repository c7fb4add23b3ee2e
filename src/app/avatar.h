#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace vorn::app {

// How the member's picture is fetched.
struct AvatarFetch {
  std::string userAgent;
  // A picture of a few hundred pixels takes tens of KiB; the page gets it inline.
  std::size_t maxBytes = 512 * 1024;
  std::chrono::milliseconds timeout{15'000};
};

// The picture at `address` (http or https) as a data: URL, for a page that loads no
// image from elsewhere. Only PNG, JPEG, GIF and WebP pictures, told by their bytes, not
// by what the server calls them: anything else (a page, an SVG document) is refused.
util::Result<std::string> FetchAvatar(const std::string& address, const AvatarFetch& how,
                                      const util::ContextPtr& ctx);

}  // namespace vorn::app
