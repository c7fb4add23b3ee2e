#pragma once

#include <string_view>

#include "api/catalogue/group_ops.h"
#include "api/client_login.h"
#include "api/response.h"
#include "net/url_values.h"
#include "util/context.h"

namespace vorn::api {

// The command-line and desktop clients' own endpoints. `CurrentUser` and `GetSettings`
// (and the rest of the plain ones) come from the table; the sign-in forms are here.
class InternalCliService : public InternalCliServiceOps {
 public:
  using InternalCliServiceOps::InternalCliServiceOps;

  // POST v1/internal/cli/login/token with the caller's form fields (code exchange or
  // refresh). A 400 answer carrying an OAuth 2.0 error fails with `ClientLoginError`.
  util::Result<ClientLoginTokenResponse> LoginToken(const net::UrlValues& form,
                                                    const util::ContextPtr& ctx = nullptr);
  // POST v1/internal/cli/login/device: starts a device sign-in.
  util::Result<records::ClientLoginDeviceResponse> LoginDevice(
      const net::UrlValues& form, const util::ContextPtr& ctx = nullptr);
  // POST v1/internal/cli/login/revoke: gives up a refresh token.
  util::Status LoginRevoke(std::string_view token, const util::ContextPtr& ctx = nullptr);
};

}  // namespace vorn::api
