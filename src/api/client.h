#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/catalogue/groups.h"
#include "api/json_fields.h"
#include "api/list_options.h"
#include "api/response.h"
#include "api/retry_transport.h"
#include "api/token_source.h"
#include "net/http_client.h"
#include "net/url_values.h"
#include "util/context.h"

namespace vorn::api {

// Used when `New` gets an empty base URL.
inline constexpr std::string_view kDefaultBaseURL = "https://api.vorn.example/";

using Request = net::HttpRequest;

class Client;
using Option = std::function<void(Client&)>;

Option WithUserAgent(std::string userAgent);
// A fresh retrying transport (RETRY_MAX read now) in place of the plain one.
Option WithRetry();
// The same with explicit settings (shorter waits, another dialer).
Option WithRetrySettings(RetrySettings settings);
Option WithTokenSource(std::shared_ptr<TokenSource> source);
// The default header "X-Vorn-User-Token" with this single value.
Option WithUserToken(std::string token);
// Overall time-out of each request (the whole exchange, redirects and body included).
Option WithTimeout(std::chrono::milliseconds timeout);

template <class T>
concept DecodableRecord = requires(const nlohmann::json& j) {
  { T::FromJson(j) } -> std::same_as<util::Result<T>>;
};

// The service's REST API. Every request gets the user agent, the default headers and,
// with a token source, a bearer token; a 401 answer is retried once with a fresh token
// when the token source can be invalidated. Requests may run from several threads at
// once; the options and the header operations must not run while requests are in flight.
class Client {
 public:
  static util::Result<std::shared_ptr<Client>> New(std::string_view baseURL,
                                                   const std::vector<Option>& options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One field per service group or container of groups, in the table's order:
  // `Domain`, `User`, ..., `Bastion` (holding `Bastion.Node` and the other bastion
  // groups), `Capture`, `Passwords` (a group that also holds groups), `Secrets`.
#define VORN_FIELD_CLIENT(Type, Field) Type Field{this};
#define VORN_FIELD_Bastion(Type, Field)
#define VORN_FIELD_Capture(Type, Field)
#define VORN_FIELD_Passwords(Type, Field)
#define VORN_FIELD_Secrets(Type, Field)
#define VORN_CONTAINER(Type, Field) Type Field{this};
#define VORN_GROUP(Type, Field, Container, Count, Kind) VORN_FIELD_##Container(Type, Field)
#define VORN_OP(Group, Name, Method, Path, Args, Query, Body, Answer, Variant)
#include "api/catalogue/operations.inc"
#undef VORN_OP
#undef VORN_GROUP
#undef VORN_CONTAINER
#undef VORN_FIELD_CLIENT
#undef VORN_FIELD_Bastion
#undef VORN_FIELD_Capture
#undef VORN_FIELD_Passwords
#undef VORN_FIELD_Secrets

  // Every operation of the table as this client holds it, in table order, with the
  // object that sends it (null for the hand-written calls); and every group.
  struct OperationEntry {
    const OpSpec* spec;
    std::string path;  // "Bastion.Node.List"
    const OpRef* op;
  };
  struct GroupEntry {
    const GroupSpec* spec;
    std::string path;  // "Bastion.Node"
    const void* group;
  };
  std::vector<OperationEntry> ListOperations() const;
  std::vector<GroupEntry> ListGroups() const;

  // A request for `path` below the base URL, with the query (even an empty one adds
  // "?") and the JSON body (followed by a line feed).
  util::Result<Request> NewRequest(std::string_view method, std::string_view path,
                                   const Query* query = nullptr,
                                   const nlohmann::ordered_json* body = nullptr) const;

  // Authorises and sends the request, checks the answer and decodes it into `out`
  // (a record) or copies the raw body into `raw`. The response comes back whenever
  // an answer arrived, also together with an error.
  DoResult DoRequest(const Request& request) const;
  DoResult DoRequest(const Request& request, std::string& raw) const;
  template <DecodableRecord T>
  DoResult DoRequest(const Request& request, T& out) const {
    return doRequest(request, [&out](const std::string& body) -> util::Status {
      auto json = ParseJson(body);
      if (!json) return util::Fail(json.error());
      auto decoded = T::FromJson(*json);
      if (!decoded) return util::Fail(decoded.error());
      out = std::move(*decoded);
      return util::Ok();
    });
  }

  // Builds, sends and decodes in one go; what every JSON endpoint does.
  template <DecodableRecord T>
  CallResult<T> Call(std::string_view method, std::string_view path,
                     const nlohmann::ordered_json* body, const util::ContextPtr& ctx) const {
    auto request = NewRequest(method, path, nullptr, body);
    if (!request) return {std::nullopt, std::nullopt, util::Fail(request.error())};
    request->ctx = ctx;
    T out;
    DoResult r = DoRequest(*request, out);
    if (!r.status) return {std::nullopt, std::move(r.response), std::move(r.status)};
    return {std::move(out), std::move(r.response), util::Ok()};
  }

  // Renews the session token now (the new token stays with the token source); `ctx`
  // ends the wait for it.
  util::Status RefreshSession(const util::ContextPtr& ctx) const;

  Client& WithHeader(std::string_view name, std::string value);
  Client& FlushHeaders();
  // "X-User-Certificate": the certificate text in standard Base64.
  void SetUserCertificate(std::string_view certificate);

  const std::string& BaseURL() const {
    return endpoint;
  }
  const std::map<std::string, std::vector<std::string>>& Headers() const {
    return headers;
  }
  const net::HttpClient& HttpClient() const {
    return client;
  }

 private:
  explicit Client(std::string endpoint);

  using BodyConsumer = std::function<util::Status(const std::string& body)>;
  DoResult doRequest(const Request& request, const BodyConsumer& consume) const;
  util::Status authorize(Request& request) const;
  // The form path of the sign-in endpoints: no token, no default headers, no 401 retry.
  // `decode` null: the answer's body is not read.
  util::Status postForm(std::string_view path, const net::UrlValues& form,
                        const util::ContextPtr& ctx, const BodyConsumer& decode) const;
  std::string effectiveUserAgent() const;

  friend class InternalCliService;
  friend Option WithUserAgent(std::string);
  friend Option WithRetry();
  friend Option WithRetrySettings(RetrySettings);
  friend Option WithTokenSource(std::shared_ptr<TokenSource>);
  friend Option WithUserToken(std::string);
  friend Option WithTimeout(std::chrono::milliseconds);

  std::string userAgent;
  std::map<std::string, std::vector<std::string>> headers;
  std::string endpoint;
  net::HttpClient client;
  std::shared_ptr<TokenSource> tokenSource;
};

// The base URL without its trailing "/" and the path without its leading "/", joined by
// exactly one "/".
std::string joinURLPath(std::string_view base, std::string_view path);

}  // namespace vorn::api
