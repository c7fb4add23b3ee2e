/*
 * Stamps the version on its own copy of the options before serialising, so a caller's value never
 * reaches the body.
 */
#include "api/connect_service.h"

namespace vorn::api {

CallResult<Connect> ConnectService::Vorn(ConnectOptions options, const util::ContextPtr& ctx) {
  options.ClientVersion = 2;
  auto body = options.ToJson();
  return One<Connect>::Decode(Invoke(*c, OpId::ConnectService_Vorn, {ctx, {}, nullptr, &body}));
}

}  // namespace vorn::api
