/*
 * Converts the payloads of session requests between JSON text and plain structs. The decoders
 * share one path: parse the text, read the fields through a `Reader`, then ask it once for the
 * outcome, so malformed JSON and a field the reader rejects both come back as a failed result.
 */
#include "client/server_records.h"

#include "api/json_fields.h"
#include "api/record_fields.h"

namespace vorn::client {

util::Result<TunnelTerminatePayload> TunnelTerminatePayload::Decode(std::string_view payload) {
  auto json = api::ParseJson(payload);
  if (!json) return util::Fail(json.error());
  TunnelTerminatePayload p;
  // A JSON null is accepted and leaves the defaults, here an empty reason.
  if (json->is_null()) return p;
  api::fields::Reader r(*json, "TunnelTerminatePayload");
  r.String("reason", p.Reason);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return p;
}

util::Result<SessionExpiringPayload> SessionExpiringPayload::Decode(std::string_view payload) {
  auto json = api::ParseJson(payload);
  if (!json) return util::Fail(json.error());
  SessionExpiringPayload p;
  // For null `ExpiresIn` stays 0.
  if (json->is_null()) return p;
  api::fields::Reader r(*json, "SessionExpiringPayload");
  r.Int64("expires_in", p.ExpiresIn);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return p;
}

nlohmann::ordered_json ServerInfoRequest::ToJson() const {
  // The ordered type writes keys as inserted: "protocol", then "protocol_handler".
  nlohmann::ordered_json j;
  j["protocol"] = Protocol;
  j["protocol_handler"] = ProtocolHandler;
  return j;
}

util::Result<ServerInfoResponse> ServerInfoResponse::Decode(std::string_view payload) {
  auto json = api::ParseJson(payload);
  if (!json) return util::Fail(json.error());
  ServerInfoResponse p;
  if (json->is_null()) return p;
  api::fields::Reader r(*json, "ServerInfoResponse");
  r.String("host_url", p.HostURL);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return p;
}

}  // namespace vorn::client
