#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/catalogue/group_ops.h"

namespace vorn::api {

// The answer of a conditional read of a country preset.
struct CountryPresetResult {
  std::optional<records::MeshCountryPresetDetail> preset;  // absent when not modified
  std::string etag;                                        // the answer's "ETag"
  bool notModified = false;                                // a 304 answer
  std::optional<Response> response;
  util::Status status;
};

class MeshInternalClientService : public MeshInternalClientServiceOps {
 public:
  using MeshInternalClientServiceOps::MeshInternalClientServiceOps;

  // GET v1/internal/mesh/client/mesh_nodes, with the non-empty statuses joined by ","
  // as "status" (no query when none is left).
  CallResult<records::MeshNodesResult> MeshNodes(const util::ContextPtr& ctx,
                                                 const std::vector<std::string>& statuses) const;

  // GET v1/internal/mesh/client/country_presets/<name>, with "If-None-Match" when an
  // entity tag is given. Sent without a bearer token and without the retry after 401.
  CountryPresetResult CountryPresetGet(const util::ContextPtr& ctx, std::string_view name,
                                       std::string_view etag) const;
};

}  // namespace vorn::api
