#pragma once

#include "api/connect.h"
#include "api/response.h"
#include "util/context.h"

namespace vorn::api {

class Client;

class ConnectService {
 public:
  explicit ConnectService(Client* client) : c(client) {}

  // POST v1/connect: asks for a node to connect a tunnel to. The record's
  // `ClientVersion` is always sent as 2.
  CallResult<Connect> Vorn(ConnectOptions options = {}, const util::ContextPtr& ctx = nullptr);

 private:
  Client* c;
};

}  // namespace vorn::api
