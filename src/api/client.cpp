#include "api/client.h"

#include <openssl/evp.h>

#include "api/check_response.h"
#include "api/client_login_error.h"
#include "net/curl_transport.h"
#include "util/build.h"

namespace vorn::api {
namespace {

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::shared_ptr<net::HttpTransport> PlainTransport() {
  return std::make_shared<net::CurlTransport>();
}

}  // namespace

std::string joinURLPath(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

Option WithUserAgent(std::string userAgent) {
  return [ua = std::move(userAgent)](Client& c) { c.userAgent = ua; };
}

Option WithRetry() {
  return [](Client& c) { c.client.SetTransport(RetryTransport()); };
}

Option WithRetrySettings(RetrySettings settings) {
  return [settings = std::move(settings)](Client& c) {
    c.client.SetTransport(RetryTransport(settings));
  };
}

Option WithTokenSource(std::shared_ptr<TokenSource> source) {
  return [source = std::move(source)](Client& c) { c.tokenSource = source; };
}

Option WithUserToken(std::string token) {
  return [token = std::move(token)](Client& c) { c.headers["X-Vorn-User-Token"] = {token}; };
}

Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Client& c) { c.client.SetTimeout(timeout); };
}

Client::Client(std::string endpointURL)
    : endpoint(std::move(endpointURL)),
      client(PlainTransport(), std::make_shared<net::CookieJar>()) {}

util::Result<std::shared_ptr<Client>> Client::New(std::string_view baseURL,
                                                  const std::vector<Option>& options) {
  std::shared_ptr<Client> c(new Client(std::string(baseURL.empty() ? kDefaultBaseURL : baseURL)));
  for (const Option& option : options) {
    if (option) option(*c);
  }
  return c;
}

std::string Client::effectiveUserAgent() const {
  return userAgent.empty() ? build::UserAgent("Client") : userAgent;
}

util::Result<Request> Client::NewRequest(std::string_view method, std::string_view path,
                                         const Query* query,
                                         const nlohmann::ordered_json* body) const {
  Request request;
  request.method = std::string(method);
  request.url = joinURLPath(endpoint, path);
  if (query != nullptr) request.url += "?" + net::EncodeUrlValues(*query);
  if (body != nullptr) {
    try {
      // Invalid UTF-8 in texts is sent as U+FFFD rather than refused.
      request.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::ordered_json::exception& e) {
      return util::Fail(std::string("encode request body: ") + e.what());
    }
    *request.body += '\n';
  }
  request.headers.Set("User-Agent", effectiveUserAgent());
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) request.headers.Add(name, value);
  }
  if (body != nullptr) request.headers.Set("Content-Type", "application/json");
  return request;
}

util::Status Client::authorize(Request& request) const {
  if (!tokenSource) return util::Ok();
  auto token = tokenSource->Token(request.ctx);
  if (!token) return util::Fail(token.error());
  request.headers.Set("Authorization", "Bearer " + token->AccessToken);
  return util::Ok();
}

DoResult Client::DoRequest(const Request& request) const {
  return doRequest(request, nullptr);
}

DoResult Client::DoRequest(const Request& request, std::string& raw) const {
  return doRequest(request, [&raw](const std::string& body) {
    raw.append(body);
    return util::Ok();
  });
}

DoResult Client::doRequest(const Request& original, const BodyConsumer& consume) const {
  Request request = original;
  if (auto st = authorize(request); !st) return {std::nullopt, util::Fail(st.error())};
  auto answer = client.Do(request);
  if (!answer) return {std::nullopt, util::Fail(answer.error())};

  if (answer->statusCode == 401) {
    if (auto* invalidator = dynamic_cast<TokenInvalidator*>(tokenSource.get())) {
      std::string used = request.headers.Get("Authorization").value_or("");
      if (used.starts_with("Bearer ")) used.erase(0, 7);
      invalidator->Invalidate(used);
      Request again = original;  // the body is kept whole, so it is sent again as it was
      if (auto st = authorize(again); !st) return {std::nullopt, util::Fail(st.error())};
      answer = client.Do(again);
      if (!answer) return {std::nullopt, util::Fail(answer.error())};
    }
  }

  Response response = Response::From(std::move(*answer));
  std::string body = std::move(response.http.body);
  response.http.body.clear();
  util::Status status = checkResponse(response.http.statusCode, body);
  if (status && consume) status = consume(body);
  return {std::move(response), std::move(status)};
}

util::Status Client::RefreshSession(const util::ContextPtr& ctx) const {
  auto* invalidator = dynamic_cast<TokenInvalidator*>(tokenSource.get());
  if (invalidator == nullptr) return util::Fail("client is not signed in with a session");
  invalidator->Invalidate("");
  auto token = tokenSource->Token(ctx);
  if (!token) return util::Fail(token.error());
  return util::Ok();
}

util::Status Client::postForm(std::string_view path, const net::UrlValues& form,
                              const util::ContextPtr& ctx, const BodyConsumer& decode) const {
  Request request;
  request.method = "POST";
  request.url = joinURLPath(endpoint, path);
  request.body = net::EncodeUrlValues(form);
  request.ctx = ctx;
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.Set("User-Agent", effectiveUserAgent());
  // Grants, code verifiers and revoked tokens: sent once, and only to this host.
  request.bodyHasCredentials = true;
  request.repeatable = false;
  auto answer = client.Do(std::move(request));
  if (!answer) return util::Fail(answer.error());
  if (answer->statusCode >= 200 && answer->statusCode <= 299) {
    return decode ? decode(answer->body) : util::Ok();
  }
  if (answer->statusCode == 400) {
    if (auto json = ParseJson(answer->body); json && json->is_object()) {
      auto loginError = ClientLoginError::FromJson(*json);
      if (loginError && !loginError->Code.empty()) {
        return util::Fail(util::Error::Of(std::move(*loginError)));
      }
    }
  }
  return checkResponse(*answer);
}

Client& Client::WithHeader(std::string_view name, std::string value) {
  headers[std::string(name)].push_back(std::move(value));
  return *this;
}

Client& Client::FlushHeaders() {
  headers.clear();
  return *this;
}

void Client::SetUserCertificate(std::string_view certificate) {
  headers["X-User-Certificate"] = {Base64(certificate)};
}

}  // namespace vorn::api
