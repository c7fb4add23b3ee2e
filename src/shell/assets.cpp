/*
 * Serves the page's files and icon from data built into the program. A lookup matches the path
 * exactly and picks the type by extension; FindForRequest adds the fallback for page routes. The
 * returned spans point straight at the embedded bytes, so nothing is copied.
 */
#include "shell/assets.h"

#include <cstddef>

namespace vorn::shell {
namespace embedded {
struct File {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};
extern const File kFiles[];
extern const std::size_t kFileCount;
extern const unsigned char* const kIcon;
extern const std::size_t kIconSize;
}  // namespace embedded

namespace {

class EmbeddedSource : public AssetSource {
 public:
  std::optional<Asset> Find(std::string_view path) const override {
    if (path.empty() || path == "/") path = "/index.html";
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      if (f.path == path) return Asset{{f.data, f.size}, MimeTypeFor(path)};
    }
    return std::nullopt;
  }
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap around for a shorter string.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const AssetSource& EmbeddedAssets() {
  static const EmbeddedSource source;
  return source;
}

std::span<const unsigned char> EmbeddedIcon() {
  return {embedded::kIcon, embedded::kIconSize};
}

std::optional<Asset> FindForRequest(const AssetSource& source, std::string_view path) {
  if (auto file = source.Find(path)) return file;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the segment.
  // "/settings" falls back to the index page, but a missing "/assets/app.js" stays missing, so a
  // script request is not answered with HTML.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.find('.') != std::string_view::npos) return std::nullopt;
  return source.Find("/index.html");
}

std::string_view MimeTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The dot is part of each suffix, so ".js" does not match "a.mjs" and the order is free.
  // Matching is case-sensitive.
  for (const auto& t : kTypes) {
    if (EndsWith(path, t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace vorn::shell
