#include "api/internal_cli_service.h"

#include "api/client.h"
#include "api/json_fields.h"

namespace vorn::api {

CallResult<UserCli> InternalCliService::CurrentUser(const util::ContextPtr& ctx) {
  return c->Call<UserCli>("GET", "v1/internal/cli", nullptr, ctx);
}

CallResult<ClientSettings> InternalCliService::GetSettings(const util::ContextPtr& ctx) {
  return c->Call<ClientSettings>("GET", "v1/internal/cli/settings", nullptr, ctx);
}

util::Result<ClientLoginTokenResponse> InternalCliService::LoginToken(const net::UrlValues& form,
                                                                      const util::ContextPtr& ctx) {
  std::optional<ClientLoginTokenResponse> out;
  auto status = c->postForm("v1/internal/cli/login/token", form, ctx, [&](const std::string& body) {
    auto json = ParseJson(body);
    if (!json) return util::Status(util::Fail(json.error()));
    auto decoded = ClientLoginTokenResponse::FromJson(*json);
    if (!decoded) return util::Status(util::Fail(decoded.error()));
    out = std::move(*decoded);
    return util::Ok();
  });
  if (!status) return util::Fail(status.error());
  return std::move(*out);
}

util::Status InternalCliService::LoginRevoke(std::string_view token, const util::ContextPtr& ctx) {
  return c->postForm("v1/internal/cli/login/revoke", {{"token", {std::string(token)}}}, ctx,
                     nullptr);
}

}  // namespace vorn::api
