/*
 * Downloads a config's secrets as one text, or watches them as a stream of events. Both calls
 * build the request from the table row and hand it straight to the HTTP client instead of using
 * `SendRequest`, which keeps them out of the client's authorised path. The download checks the
 * status after the full body has arrived, whereas the watch parses pieces as they come in.
 */
#include "api/catalogue/secrets_config_service.h"

#include <optional>

#include "api/catalogue/send.h"
#include "api/check_response.h"
#include "api/client.h"

namespace vorn::api {

CallResult<std::string> SecretsConfigService::DownloadConfigSecrets(
    const util::ContextPtr& ctx, const records::DownloadConfigSecretsOptions& query) const {
  Query q = query.ToQuery();
  auto request = BuildRequest(*c, OpId::SecretsConfigService_DownloadConfigSecrets, {ctx, {}, &q});
  if (!request) return {std::nullopt, std::nullopt, util::Fail(request.error())};
  auto answer = c->HttpClient().Do(std::move(*request));
  if (!answer) return {std::nullopt, std::nullopt, util::Fail(answer.error())};
  Response response = Response::From(std::move(*answer));
  // The body is returned as the value or read for the error text, so the response handed back
  // carries an empty one.
  std::string body = std::move(response.http.body);
  response.http.body.clear();
  if (auto st = checkResponse(response.StatusCode(), body); !st) {
    return {std::nullopt, std::move(response), std::move(st)};
  }
  return {std::move(body), std::move(response), util::Ok()};
}

WatchResult SecretsConfigService::WatchConfigSecrets(
    const util::ContextPtr& ctx, const records::WatchConfigSecretsOptions& query,
    const EventHandler& onEvent, EventStreamLimits limits) const {
  WatchResult out;
  Query q = query.ToQuery();
  auto request = BuildRequest(*c, OpId::SecretsConfigService_WatchConfigSecrets, {ctx, {}, &q});
  if (!request) {
    out.status = util::Fail(request.error());
    return out;
  }
  request->headers.Set("Cache-Control", "no-cache");
  request->headers.Set("Accept", "text/event-stream");
  request->headers.Set("Connection", "keep-alive");
  // Asks for an uncompressed answer, since the parser is fed the pieces as they arrive.
  request->headers.Set("Accept-Encoding", "identity");
  // A stream is not repeated: its events were already handed on.
  request->repeatable = false;

  EventStreamParser parser(onEvent, limits);
  std::optional<util::Error> streamError;
  // The sink holds references to `out`, `parser` and `streamError`, so they must outlive `Do`.
  request->bodySink = [&](const net::HttpResponse& head, std::string_view piece) {
    out.statusCode = head.statusCode;
    if (auto st = parser.Feed(piece); !st) {
      streamError = st.error();
      // Returning false stops the transfer; the reason is kept in `streamError`.
      return false;
    }
    return true;
  };
  auto answer = c->HttpClient().Do(std::move(*request));
  // Checked before `answer`, so that the parser's own error is reported rather than the outcome of
  // the stopped transfer.
  if (streamError) {
    out.status = util::Fail(*streamError);
    return out;
  }
  if (!answer) {
    out.status = util::Fail(answer.error());
    return out;
  }
  // Sets the status even when the body was empty and the sink never ran.
  out.statusCode = answer->statusCode;
  parser.Finish();
  out.status = checkResponse(*answer);
  return out;
}

}  // namespace vorn::api
