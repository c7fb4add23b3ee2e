#include "api/catalogue/mesh_internal_node_service.h"

#include "api/catalogue/send.h"

namespace vorn::api {

CallResult<records::MeshInternalNodeEnrollResult> MeshInternalNodeService::Enroll(
    const util::ContextPtr& ctx, std::string_view enrollKey,
    const records::MeshInternalNodeEnrollOptions& options) const {
  using Answer = One<records::MeshInternalNodeEnrollResult>;
  constexpr OpId id = OpId::MeshInternalNodeService_Enroll;
  auto body = options.ToJson();
  auto request = BuildRequest(*c, id, {ctx, {}, nullptr, &body});
  if (!request) return {std::nullopt, std::nullopt, util::Fail(request.error())};
  request->headers.Set("X-Mesh-Enroll-Key", std::string(enrollKey));
  // The key is a credential: it must not follow a redirect to another host.
  request->bodyHasCredentials = true;
  return Answer::Decode(SendRequest(*c, *request, Spec(id).answerKind));
}

}  // namespace vorn::api
