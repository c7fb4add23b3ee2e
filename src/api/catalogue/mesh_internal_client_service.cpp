/*
 * Holds the two hand-written calls of this group, which differ in how much of the shared path they
 * use. MeshNodes only prepares its query and leaves the rest to Invoke. CountryPresetGet takes the
 * request from BuildRequest but sends it through the HTTP client directly, so it has to judge the
 * status code and decode the body itself.
 */
#include "api/catalogue/mesh_internal_client_service.h"

#include <fmt/format.h>

#include "api/catalogue/send.h"
#include "api/client.h"
#include "api/json_fields.h"

namespace vorn::api {
namespace {

// "name" with JSON escapes, for error texts.
std::string Quoted(std::string_view text) {
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw while an error
  // text is being built.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CallResult<records::MeshNodesResult> MeshInternalClientService::MeshNodes(
    const util::ContextPtr& ctx, const std::vector<std::string>& statuses) const {
  // One value, not a repeated key: "a", "" and "b" give "a,b".
  std::string joined;
  for (const auto& s : statuses) {
    if (s.empty()) continue;
    if (!joined.empty()) joined += ',';
    joined += s;
  }
  Query query;
  if (!joined.empty()) query["status"] = {joined};
  return One<records::MeshNodesResult>::Decode(Invoke(
      *c, OpId::MeshInternalClientService_MeshNodes, {ctx, {}, joined.empty() ? nullptr : &query}));
}

CountryPresetResult MeshInternalClientService::CountryPresetGet(const util::ContextPtr& ctx,
                                                                std::string_view name,
                                                                std::string_view etag) const {
  CountryPresetResult out;
  const PathArg args[] = {PathArg::Text(name)};
  auto request = BuildRequest(*c, OpId::MeshInternalClientService_CountryPresetGet, {ctx, args});
  if (!request) {
    out.status = util::Fail(request.error());
    return out;
  }
  // Has to happen before Do, which takes the request over.
  if (!etag.empty()) request->headers.Set("If-None-Match", std::string(etag));
  auto answer = c->HttpClient().Do(std::move(*request));
  if (!answer) {
    // No answer came back, so response stays unset.
    out.status = util::Fail(answer.error());
    return out;
  }
  Response response = Response::From(std::move(*answer));
  std::string body = std::move(response.http.body);
  // A moved-from string has unspecified content, so it is cleared; the returned response carries
  // no body.
  response.http.body.clear();
  const int code = response.StatusCode();
  out.etag = response.http.headers.Get("ETag").value_or("");
  // Tested before the range check, which would otherwise report 304 as an error.
  if (code == 304) {
    out.notModified = true;
  } else if (code < 200 || code > 299) {
    out.status = util::Fail(fmt::format("country preset get {}: http {}", Quoted(name), code));
  } else {
    auto json = ParseJson(body);
    util::Result<records::MeshCountryPresetDetail> preset =
        json ? records::MeshCountryPresetDetail::FromJson(*json)
             : util::Result<records::MeshCountryPresetDetail>(util::Fail(json.error()));
    if (!preset) {
      // Without a decoded preset the tag must go too: a caller storing it would get 304 next time
      // for content it never had.
      out.etag.clear();
      out.status = util::Fail(
          util::Error::Wrap(fmt::format("decode country preset {}", Quoted(name)), preset.error()));
    } else {
      out.preset = std::move(*preset);
    }
  }
  out.response = std::move(response);
  return out;
}

}  // namespace vorn::api
