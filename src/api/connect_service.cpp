#include "api/connect_service.h"

#include "api/client.h"

namespace vorn::api {

CallResult<Connect> ConnectService::Vorn(ConnectOptions options, const util::ContextPtr& ctx) {
  options.ClientVersion = 2;
  auto body = options.ToJson();
  return c->Call<Connect>("POST", "v1/connect", &body, ctx);
}

}  // namespace vorn::api
