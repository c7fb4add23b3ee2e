#include "api/check_response.h"

#include <fmt/format.h>

#include "api/json_fields.h"
#include "api/server_error.h"
#include "net/http_status.h"

namespace vorn::api {

util::Status checkResponse(int statusCode, std::string_view body) {
  if (statusCode >= 200 && statusCode <= 299) return util::Ok();
  auto failed = [&] { return util::Fail("failed: " + std::string(body)); };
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
