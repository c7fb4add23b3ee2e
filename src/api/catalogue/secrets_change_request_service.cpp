/*
 * Sends the approve, unapprove and apply calls for one unit of a change request. The public
 * methods differ only in the operation id, the last path segment and the body, and all of them go
 * through `unitAction`, which invokes the operation and decodes the answer.
 */
#include "api/catalogue/secrets_change_request_service.h"

namespace vorn::api {

CallResult<records::SecretsChangeRequest> SecretsChangeRequestService::unitAction(
    const util::ContextPtr& ctx, OpId id, std::int64_t changeRequestID, std::int64_t unitID,
    std::string_view action, const nlohmann::ordered_json* body) const {
  // The order must follow the path's placeholders: request 7, unit 3 and "apply" end in
  // "change_requests/7/units/3/apply".
  const PathArg args[] = {PathArg::Id(changeRequestID), PathArg::Id(unitID), PathArg::Text(action)};
  return One<records::SecretsChangeRequest>::Decode(Invoke(*c, id, {ctx, args, nullptr, body}));
}

CallResult<records::SecretsChangeRequest> SecretsChangeRequestService::Approve(
    const util::ContextPtr& ctx, std::int64_t changeRequestID, std::int64_t unitID,
    const records::SecretsChangeRequestUnitApproveOptions& options) const {
  // A named local, because `unitAction` takes a pointer that must stay valid until the call
  // returns.
  auto body = options.ToJson();
  return unitAction(ctx, OpId::SecretsChangeRequestService_Approve, changeRequestID, unitID,
                    "approve", &body);
}

CallResult<records::SecretsChangeRequest> SecretsChangeRequestService::Unapprove(
    const util::ContextPtr& ctx, std::int64_t changeRequestID, std::int64_t unitID) const {
  // The segment is "approve" here as well; the operation id selects the different HTTP method.
  return unitAction(ctx, OpId::SecretsChangeRequestService_Unapprove, changeRequestID, unitID,
                    "approve", nullptr);
}

CallResult<records::SecretsChangeRequest> SecretsChangeRequestService::Apply(
    const util::ContextPtr& ctx, std::int64_t changeRequestID, std::int64_t unitID) const {
  return unitAction(ctx, OpId::SecretsChangeRequestService_Apply, changeRequestID, unitID, "apply",
                    nullptr);
}

}  // namespace vorn::api
