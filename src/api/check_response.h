#pragma once

#include <string_view>

#include "net/http_message.h"
#include "util/error.h"

namespace vorn::api {

// Statuses 200 to 299 pass. Any other answer becomes the service's `ServerError` from
// its body ("Unexpected response code: 404 Not Found" when the record has no text), or
// "failed: <body>" when the body is not such a record.
util::Status checkResponse(int statusCode, std::string_view body);
inline util::Status checkResponse(const net::HttpResponse& response) {
  return checkResponse(response.statusCode, response.body);
}

}  // namespace vorn::api
