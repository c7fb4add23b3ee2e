#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_headers.h"
#include "util/context.h"

namespace vorn::net {

class CookieJar;

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // The URL as error texts and log lines show it when `url` carries a secret in its
  // query; empty: `url` itself.
  std::string displayUrl;
  HttpHeaders headers;
  // The whole body, kept so that it can be sent again; nullopt: no body.
  std::optional<std::string> body;
  // Ends the exchange early; null: the request lives until it completes.
  util::ContextPtr ctx;
  // Cookies to send and to store; filled in by `HttpClient`.
  std::shared_ptr<CookieJar> cookies;
  // The body holds a secret (a refresh token, a code verifier): like a request with an
  // Authorization or X-Vorn-User-Token header, it never follows a redirect to another
  // host or from https to http.
  bool bodyHasCredentials = false;
  // false: sent at most once, never repeated after it may have reached the server (a
  // refresh grant spends its token on arrival).
  bool repeatable = true;
  // When set, the body of a 2xx answer is handed over piece by piece as it arrives
  // instead of being kept in the response: first once with the answer's head and an
  // empty piece, then with each piece. Returning false ends the exchange with an error.
  std::function<bool(const HttpResponse& head, std::string_view piece)> bodySink;

  const std::string& UrlForDisplay() const { return displayUrl.empty() ? url : displayUrl; }
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  std::string proto;   // "HTTP/1.1", "HTTP/2"
  HttpHeaders headers;
  std::string body;
  std::string url;  // after redirects
};

}  // namespace vorn::net
