#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::shell {

struct Asset {
  std::span<const unsigned char> data;
  std::string_view mimeType;
};

// Files of the page, served from the root of the window's origin.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is the request path ("/", "/assets/index.js"); "/" means "/index.html".
  virtual std::optional<Asset> Find(std::string_view path) const = 0;
};

// The page files built into the program.
const AssetSource& EmbeddedAssets();
// The application icon (PNG) built into the program.
std::span<const unsigned char> EmbeddedIcon();

// What a request for `path` is answered with: the file itself; or, when there is no such
// file and the last segment has no extension, index.html, because such a path is a
// route of the page (a reload on /settings) rather than a file.
std::optional<Asset> FindForRequest(const AssetSource& source, std::string_view path);

std::string_view MimeTypeFor(std::string_view path);

}  // namespace vorn::shell
