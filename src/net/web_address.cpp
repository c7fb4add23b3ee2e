/*
 * Checks an address with curl's URL parser and returns it in full and in a shortened form for
 * display.
 */
#include "net/web_address.h"

#include <curl/curl.h>

#include <memory>

namespace vorn::net {
namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> Part(const Url& url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK || value == nullptr)
    return std::nullopt;
  // curl allocated the text, so it is copied and given back with curl_free.
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<WebAddress> ParseWebAddress(std::string_view text) {
  Url url(curl_url(), curl_url_cleanup);
  // Without a scheme of its own the text is refused, not guessed at.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = Part(url, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  auto host = Part(url, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  auto full = Part(url, CURLUPART_URL);
  if (!full) return std::nullopt;
  // The full form is taken before the parts are cleared below, since both come from the same
  // handle.
  WebAddress address{*full, {}};
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  // Scheme, host, port and path remain; empty if curl cannot put them together.
  address.display = Part(url, CURLUPART_URL).value_or("");
  return address;
}

}  // namespace vorn::net
