#pragma once

#include <string_view>

#include "api/catalogue/group_ops.h"

namespace vorn::api {

class UserService : public UserServiceOps {
 public:
  using UserServiceOps::UserServiceOps;

  // GET v1/internal/ui/usage/<type>, with "project" and "environment" in the query when
  // given (and no "?" at all when neither is).
  CallResult<records::UsageLimit> UsageLimitForEnvironment(const util::ContextPtr& ctx,
                                                           std::string_view limitType,
                                                           std::string_view project,
                                                           std::string_view environment) const;
  CallResult<records::UsageLimit> UsageLimitForProject(const util::ContextPtr& ctx,
                                                       std::string_view limitType,
                                                       std::string_view project) const;
  CallResult<records::UsageLimit> UsageLimit(const util::ContextPtr& ctx,
                                             std::string_view limitType) const;
};

}  // namespace vorn::api
