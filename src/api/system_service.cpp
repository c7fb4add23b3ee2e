/*
 * Each method issues one GET through the client's `Call`, whose template argument picks the record
 * the answer is decoded into.
 */
#include "api/system_service.h"

#include "api/client.h"

namespace vorn::api {

CallResult<SystemSettings> SystemService::GetSettings(const util::ContextPtr& ctx) {
  return c->Call<SystemSettings>("GET", "v1/system/settings", nullptr, ctx);
}

CallResult<SystemIPs> SystemService::GetIPs(const util::ContextPtr& ctx) {
  return c->Call<SystemIPs>("GET", "v1/system/ips", nullptr, ctx);
}

}  // namespace vorn::api
