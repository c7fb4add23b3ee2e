/*
 * Wraps an HTTP answer and lifts its paging headers into numbers, with 0 standing for a missing or
 * unreadable one.
 */
#include "api/response.h"

#include <charconv>

namespace vorn::api {
namespace {

std::int64_t PagingValue(const net::HttpHeaders& headers, std::string_view name) {
  auto value = headers.Get(name);
  if (!value || value->empty()) return 0;
  std::string_view text = *value;
  // `from_chars` refuses a leading plus, so it is removed first.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up: "12a" gives 0, not 12.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return 0;
  return n;
}

}  // namespace

Response Response::From(net::HttpResponse http) {
  Response r;
  r.TotalItems = PagingValue(http.headers, "X-Total");
  r.TotalPages = PagingValue(http.headers, "X-Total-Pages");
  r.ItemsPerPage = PagingValue(http.headers, "X-Per-Page");
  r.CurrentPage = PagingValue(http.headers, "X-Page");
  r.NextPage = PagingValue(http.headers, "X-Next-Page");
  r.PreviousPage = PagingValue(http.headers, "X-Prev-Page");
  // Moved last, as the reads above need its headers.
  r.http = std::move(http);
  return r;
}

}  // namespace vorn::api
