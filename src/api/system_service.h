/*
 * Declares a thin group of calls over a `Client`, held by a raw pointer it does not own, so the
 * client must outlive it.
 */
#pragma once

#include "api/response.h"
#include "api/system_ips.h"
#include "api/system_settings.h"
#include "util/context.h"

namespace vorn::api {

class Client;

class SystemService {
 public:
  explicit SystemService(Client* client) : c(client) {}

  // GET v1/system/settings
  CallResult<SystemSettings> GetSettings(const util::ContextPtr& ctx = nullptr);
  // GET v1/system/ips
  CallResult<SystemIPs> GetIPs(const util::ContextPtr& ctx = nullptr);

 private:
  Client* c;
};

}  // namespace vorn::api
