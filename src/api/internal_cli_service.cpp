/*
 * Posts the sign-in forms to paths taken from the operation table and turns the answers into
 * records. The two login calls hand the client a decoder that fills a local optional, then move
 * the record out once the status is good.
 */
#include "api/internal_cli_service.h"

#include "api/client.h"
#include "api/json_fields.h"

namespace vorn::api {
namespace {

// Decodes a form answer into `out`.
template <class T>
auto DecodeInto(std::optional<T>& out) {
  // The lambda holds a reference to `out`, so it must not outlive the caller's local. Parse and
  // decode errors become the status, and `out` is set only after both succeed.
  return [&out](const std::string& body) -> util::Status {
    auto json = ParseJson(body);
    if (!json) return util::Fail(json.error());
    auto decoded = T::FromJson(*json);
    if (!decoded) return util::Fail(decoded.error());
    out = std::move(*decoded);
    return util::Ok();
  };
}

}  // namespace

util::Result<ClientLoginTokenResponse> InternalCliService::LoginToken(const net::UrlValues& form,
                                                                      const util::ContextPtr& ctx) {
  std::optional<ClientLoginTokenResponse> out;
  auto status =
      c->postForm(Spec(OpId::InternalCliService_LoginToken).path, form, ctx, DecodeInto(out));
  if (!status) return util::Fail(status.error());
  // Relies on a good status meaning that the decoder ran; otherwise `out` would be empty here.
  return std::move(*out);
}

util::Result<records::ClientLoginDeviceResponse> InternalCliService::LoginDevice(
    const net::UrlValues& form, const util::ContextPtr& ctx) {
  std::optional<records::ClientLoginDeviceResponse> out;
  auto status =
      c->postForm(Spec(OpId::InternalCliService_LoginDevice).path, form, ctx, DecodeInto(out));
  if (!status) return util::Fail(status.error());
  return std::move(*out);
}

util::Status InternalCliService::LoginRevoke(std::string_view token, const util::ContextPtr& ctx) {
  // No decoder is passed, as there is no record to fill.
  return c->postForm(Spec(OpId::InternalCliService_LoginRevoke).path,
                     {{"token", {std::string(token)}}}, ctx, nullptr);
}

}  // namespace vorn::api
