#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http_headers.h"
#include "util/context.h"

namespace vorn::net {

class CookieJar;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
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
