#include "api/check_response.h"

#include <fmt/format.h>

#include "api/json_fields.h"
#include "api/server_error.h"
#include "net/http_status.h"

namespace vorn::api {
namespace {

// An error page can be megabytes long; an error text quotes its beginning.
constexpr std::size_t kMaxQuotedBody = 1024;

std::string QuotedBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  std::size_t cut = kMaxQuotedBody;
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", body.substr(0, cut), body.size());
}

}  // namespace

util::Status checkResponse(int statusCode, std::string_view body) {
  if (statusCode >= 200 && statusCode <= 299) return util::Ok();
  auto failed = [&] { return util::Fail("failed: " + QuotedBody(body)); };
  auto json = ParseJson(body);
  if (!json) return failed();
  ServerError err;
  if (!json->is_null()) {
    auto decoded = ServerError::FromJson(*json);
    if (!decoded) return failed();
    err = std::move(*decoded);
  }
  if (err.ErrorDescription.empty()) {
    err.ErrorDescription =
        fmt::format("Unexpected response code: {} {}", statusCode, net::StatusText(statusCode));
  }
  return util::Fail(util::Error::Of(std::move(err)));
}

}  // namespace vorn::api
