#pragma once

#include <cstdint>
#include <optional>

#include "net/http_message.h"
#include "util/error.h"

namespace vorn::api {

// An answer of the service: the HTTP response (its body already consumed) and the
// paging headers, each 0 unless sent as a decimal integer.
struct Response {
  net::HttpResponse http;
  std::int64_t TotalItems = 0;    // X-Total
  std::int64_t TotalPages = 0;    // X-Total-Pages
  std::int64_t ItemsPerPage = 0;  // X-Per-Page
  std::int64_t CurrentPage = 0;   // X-Page
  std::int64_t NextPage = 0;      // X-Next-Page
  std::int64_t PreviousPage = 0;  // X-Prev-Page

  int StatusCode() const { return http.statusCode; }

  // Wraps `http`, filling the paging fields from its headers.
  static Response From(net::HttpResponse http);
};

// What `DoRequest` gives back: the answer whenever one arrived, and the failure if any
// (both are set when the service answered with an error).
struct DoResult {
  std::optional<Response> response;
  util::Status status;
};

// An endpoint's decoded answer record next to the same two.
template <class T>
struct CallResult {
  std::optional<T> value;
  std::optional<Response> response;
  util::Status status;
};

}  // namespace vorn::api
