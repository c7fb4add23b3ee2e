/*
 * Converts the edge and node records to JSON and back. Writing builds each object key by key, the
 * outer record calling `ToJson` on its elements. Reading chains the fields on one `Reader` and
 * asks for its `Status` once at the end, so that check has to stay after the last field.
 */
#include "api/system_ips.h"

#include "api/record_fields.h"

namespace vorn::api {

// All four keys are written, even when their values are empty.
nlohmann::ordered_json SystemIPsIngressCell::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["slug"] = Slug;
  j["status"] = Status;
  j["zone"] = Zone;
  j["ips"] = fields::StringsJson(IPs);
  return j;
}

util::Result<SystemIPsIngressCell> SystemIPsIngressCell::FromJson(const nlohmann::json& value) {
  SystemIPsIngressCell c;
  fields::Reader r(value, "SystemIPsIngressCell");
  r.String("slug", c.Slug).String("status", c.Status).String("zone", c.Zone).Strings("ips", c.IPs);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return c;
}

nlohmann::ordered_json SystemIPsNode::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Region and IP are dropped when empty, while the address is written regardless.
  if (!Region.empty()) j["region"] = Region;
  j["address"] = Address;
  if (!IP.empty()) j["ip"] = IP;
  return j;
}

util::Result<SystemIPsNode> SystemIPsNode::FromJson(const nlohmann::json& value) {
  SystemIPsNode n;
  fields::Reader r(value, "SystemIPsNode");
  r.String("region", n.Region).String("address", n.Address).String("ip", n.IP);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return n;
}

nlohmann::ordered_json SystemIPs::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Starting from an array rather than a null value makes an empty list come out as [].
  nlohmann::ordered_json cells = nlohmann::ordered_json::array();
  for (const auto& c : IngressCells) cells.push_back(c.ToJson());
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const auto& n : Nodes) nodes.push_back(n.ToJson());
  j["ingress_cells"] = std::move(cells);
  j["nodes"] = std::move(nodes);
  return j;
}

util::Result<SystemIPs> SystemIPs::FromJson(const nlohmann::json& value) {
  SystemIPs s;
  fields::Reader r(value, "SystemIPs");
  r.Records("ingress_cells", s.IngressCells).Records("nodes", s.Nodes);
  // On failure the partly filled `s` is discarded and only the error leaves.
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return s;
}

}  // namespace vorn::api
