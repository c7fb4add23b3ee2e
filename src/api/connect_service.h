#pragma once

#include "api/catalogue/group_ops.h"
#include "api/connect.h"
#include "api/response.h"
#include "util/context.h"

namespace vorn::api {

class ConnectService : public ConnectServiceOps {
 public:
  using ConnectServiceOps::ConnectServiceOps;

  // POST v1/connect: asks for a node to connect a tunnel to. The record's
  // `ClientVersion` is always sent as 2.
  CallResult<Connect> Vorn(ConnectOptions options = {}, const util::ContextPtr& ctx = nullptr);
};

}  // namespace vorn::api
