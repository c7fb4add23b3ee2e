#pragma once

#include "api/catalogue/op.h"
#include "net/http_message.h"

namespace vorn::api {

// The two halves of `Invoke`, for the calls that change a step between them (a header
// of their own, a request sent past the authorisation, a streamed answer).

// The request of operation `id` as `Client::NewRequest` makes it, with the caller's
// context; a query with credentials is blanked in the URL that errors and logs show.
util::Result<net::HttpRequest> BuildRequest(const Client& client, OpId id, const Invocation& in);

// Sends `request` through `Client::DoRequest` and reads the answer as `kind` says.
RawAnswer SendRequest(const Client& client, const net::HttpRequest& request, AnswerKind kind);

}  // namespace vorn::api
