/*
 * Wraps one transport round trip with the client's cookie jar and time limit, and puts the method
 * and URL in front of a failure's text.
 */
#include "net/http_client.h"

#include "net/ascii.h"

namespace vorn::net {

std::string MethodOpName(std::string_view method) {
  std::string out(method);
  // The first character is kept as it is: "POST" becomes "Post", and an empty method stays empty.
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(AsciiLower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, std::shared_ptr<CookieJar> jar,
                       std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), jar_(std::move(jar)), timeout_(timeout) {}

util::Result<HttpResponse> HttpClient::Do(HttpRequest request) const {
  util::ContextPtr parent = request.ctx ? request.ctx : util::Context::Background();
  util::ContextPtr ctx = parent;
  if (timeout_ > std::chrono::milliseconds::zero()) {
    ctx = util::Context::WithTimeout(parent, timeout_);
  }
  request.ctx = ctx;
  request.cookies = jar_;
  auto response = transport_->RoundTrip(request);
  if (response) return response;

  std::string text = MethodOpName(request.method) + " \"" + request.UrlForDisplay() +
                     "\": " + response.error().Text();
  // Names the client's own limit only if one was set and has ended while the caller's context is
  // still live.
  if (ctx != parent && ctx->Done() && !parent->Done()) {
    text += " (Client.Timeout exceeded while awaiting headers)";
  }
  return util::Fail(util::Error::WithCause(std::move(text), response.error()));
}

}  // namespace vorn::net
