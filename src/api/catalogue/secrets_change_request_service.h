/*
 * Declares the calls that act on a single unit of a secrets change request, on top of the
 * operations inherited from the generated base. A caller names the change request first and the
 * unit second; both are plain integers, so the compiler will not notice a swap. Only `Approve`
 * carries options, which become the JSON body, while the other two send none.
 */
#pragma once

#include <string_view>

#include "api/catalogue/group_ops.h"

namespace vorn::api {

// Adds no state of its own: constructors and the client come from the base. Each call returns the
// whole change request as its record, not just the unit it acted on.
class SecretsChangeRequestService : public SecretsChangeRequestServiceOps {
 public:
  using SecretsChangeRequestServiceOps::SecretsChangeRequestServiceOps;

  // POST v1/secrets/change_requests/<id>/units/<unit>/approve
  CallResult<records::SecretsChangeRequest> Approve(
      const util::ContextPtr& ctx, std::int64_t changeRequestID, std::int64_t unitID,
      const records::SecretsChangeRequestUnitApproveOptions& options) const;
  // DELETE v1/secrets/change_requests/<id>/units/<unit>/approve
  CallResult<records::SecretsChangeRequest> Unapprove(const util::ContextPtr& ctx,
                                                      std::int64_t changeRequestID,
                                                      std::int64_t unitID) const;
  // POST v1/secrets/change_requests/<id>/units/<unit>/apply
  CallResult<records::SecretsChangeRequest> Apply(const util::ContextPtr& ctx,
                                                  std::int64_t changeRequestID,
                                                  std::int64_t unitID) const;

 private:
  // The one call behind the three: the table row gives the method, `action` the last
  // path segment.
  CallResult<records::SecretsChangeRequest> unitAction(const util::ContextPtr& ctx, OpId id,
                                                       std::int64_t changeRequestID,
                                                       std::int64_t unitID, std::string_view action,
                                                       const nlohmann::ordered_json* body) const;
};

}  // namespace vorn::api
