#pragma once

#include <string_view>

#include "api/catalogue/group_ops.h"

namespace vorn::api {

// Every call takes the caller's context, so that a node can abandon a call it no longer
// needs.
class MeshInternalNodeService : public MeshInternalNodeServiceOps {
 public:
  using MeshInternalNodeServiceOps::MeshInternalNodeServiceOps;

  // POST v1/internal/mesh/nodes/enroll with the enrolment key in "X-Mesh-Enroll-Key".
  CallResult<records::MeshInternalNodeEnrollResult> Enroll(
      const util::ContextPtr& ctx, std::string_view enrollKey,
      const records::MeshInternalNodeEnrollOptions& options) const;
};

}  // namespace vorn::api
