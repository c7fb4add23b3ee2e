/*
 * Turns the signed-in member's picture address into a data: URL that the page can show inline.
 * GetAvatar takes the address from the current user and asks the helper's cache first; on a miss
 * FetchAvatar downloads the picture, PictureType judges the body, and the Base64 text is cached
 * under that address. Failures are not cached, so the next call tries the download again.
 */
#include "app/avatar.h"

#include <gio/gio.h>

#include <array>
#include <chrono>
#include <memory>
#include <string_view>

#include "app/helper.h"
#include "app/response.h"
#include "net/curl_transport.h"
#include "net/http_client.h"
#include "net/web_address.h"

namespace vorn::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kResultLifetime = 30min;
constexpr std::array<std::string_view, 4> kPictureTypes = {"image/png", "image/jpeg", "image/gif",
                                                           "image/webp"};

// The picture type of `bytes` as the shared MIME database tells it; empty for anything
// that is not surely one of kPictureTypes.
std::string PictureType(const std::string& bytes) {
  gboolean uncertain = FALSE;
  // No file name is passed, so the guess rests on the bytes alone.
  gchar* guessed = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(bytes.data()),
                                        bytes.size(), &uncertain);
  gchar* mime = guessed != nullptr ? g_content_type_get_mime_type(guessed) : nullptr;
  std::string type = mime != nullptr ? mime : "";
  g_free(mime);
  g_free(guessed);
  for (std::string_view known : kPictureTypes) {
    if (!uncertain && type == known) return type;
  }
  return {};
}

}  // namespace

util::Result<std::string> FetchAvatar(const std::string& address, const AvatarFetch& how,
                                      const util::ContextPtr& ctx) {
  auto web = net::ParseWebAddress(address);
  if (!web) return util::Fail("avatar: not an http or https address");
  net::CurlTransportOptions options;
  options.keepAlive = false;
  options.maxResponseBytes = how.maxBytes;
  net::HttpClient client(std::make_shared<net::CurlTransport>(options), nullptr, how.timeout);
  net::HttpRequest request;
  request.url = web->url;
  // A picture's address may be signed in its query.
  request.displayUrl = web->display;
  request.headers.Set("User-Agent", how.userAgent);
  request.ctx = ctx;
  auto response = client.Do(std::move(request));
  if (!response) return util::Fail(util::Error::Wrap("avatar", response.error()));
  // Exactly 200 is needed: an answer such as 204 or 206 has no whole picture to show.
  if (response->statusCode != 200)
    return util::Fail("avatar: " + web->display + " answered " + response->status);
  const std::string type = PictureType(response->body);
  if (type.empty()) return util::Fail("avatar: " + web->display + " is not a picture");
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(response->body.data()),
                                   response->body.size());
  // Base64 makes four characters of three bytes, so a body at the 512 KiB default limit becomes
  // about 683 KiB of text.
  std::string url = "data:" + type + ";base64," + encoded;
  g_free(encoded);
  return url;
}

nlohmann::ordered_json Helper::GetAvatar() {
  auto user = getUser();
  std::string address;
  if (user && user->Member && user->Member->Member) address = user->Member->Member->AvatarURL;
  // No user, no member or no picture is not an error: the page gets an empty address.
  if (address.empty()) return Success({{"url", ""}});
  const std::string key = "avatar:" + address;
  if (auto cached = cache_.Get(key)) return Success({{"url", *cached}});
  // Only the user agent is set here; the size limit and the time-out keep the defaults of
  // AvatarFetch.
  auto url = FetchAvatar(address, {settings_.desktopUserAgent}, lifetime_);
  if (!url) return Error(kInternalServerError, url.error());
  cache_.Set(key, *url, kResultLifetime);
  return Success({{"url", *url}});
}

}  // namespace vorn::app
