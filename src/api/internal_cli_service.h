#pragma once

#include <string_view>

#include "api/client_login.h"
#include "api/client_settings.h"
#include "api/response.h"
#include "api/user_cli.h"
#include "net/url_values.h"
#include "util/context.h"

namespace vorn::api {

class Client;

class InternalCliService {
 public:
  explicit InternalCliService(Client* client) : c(client) {}

  // GET v1/internal/cli: the signed-in user.
  CallResult<UserCli> CurrentUser(const util::ContextPtr& ctx = nullptr);
  // GET v1/internal/cli/settings
  CallResult<ClientSettings> GetSettings(const util::ContextPtr& ctx = nullptr);

  // POST v1/internal/cli/login/token with the caller's form fields (code exchange or
  // refresh). A 400 answer carrying an OAuth 2.0 error fails with `ClientLoginError`.
  util::Result<ClientLoginTokenResponse> LoginToken(const net::UrlValues& form,
                                                    const util::ContextPtr& ctx = nullptr);
  // POST v1/internal/cli/login/revoke: gives up a refresh token.
  util::Status LoginRevoke(std::string_view token, const util::ContextPtr& ctx = nullptr);

 private:
  Client* c;
};

}  // namespace vorn::api
