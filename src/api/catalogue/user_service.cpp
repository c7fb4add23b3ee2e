#include "api/catalogue/user_service.h"

#include "api/catalogue/send.h"

namespace vorn::api {

CallResult<records::UsageLimit> UserService::UsageLimitForEnvironment(
    const util::ContextPtr& ctx, std::string_view limitType, std::string_view project,
    std::string_view environment) const {
  Query query;
  if (!project.empty()) query["project"] = {std::string(project)};
  if (!environment.empty()) query["environment"] = {std::string(environment)};
  const PathArg args[] = {PathArg::Text(limitType)};
  constexpr OpId id = OpId::UserService_UsageLimitForEnvironment;
  return One<records::UsageLimit>::Decode(
      Invoke(*c, id, {ctx, args, query.empty() ? nullptr : &query, nullptr}));
}

CallResult<records::UsageLimit> UserService::UsageLimitForProject(const util::ContextPtr& ctx,
                                                                  std::string_view limitType,
                                                                  std::string_view project) const {
  return UsageLimitForEnvironment(ctx, limitType, project, {});
}

CallResult<records::UsageLimit> UserService::UsageLimit(const util::ContextPtr& ctx,
                                                        std::string_view limitType) const {
  return UsageLimitForEnvironment(ctx, limitType, {}, {});
}

}  // namespace vorn::api
