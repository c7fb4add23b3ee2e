/*
 * Turns a tunnel into the JSON object the page reads, with keys in insertion order and empty
 * fields still present.
 */
#include "helperapi/tunnel_view.h"

namespace vorn::helperapi {

nlohmann::ordered_json Tunnel::ToJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["protocol"] = protocol;
  j["protocol_handler"] = protocolHandler;
  j["local_addr"] = localAddr;
  j["remote_addr"] = remoteAddr;
  j["port_or_alias"] = portOrAlias;
  j["subdomain"] = subdomain;
  j["domain"] = domain;
  j["location"] = location;
  j["status"] = status;
  j["last_error"] = lastError;
  j["usages_total"] = usagesTotal;
  j["icon"] = icon;
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  // A default-constructed JSON value is null, and wrapping the string gives both branches the same
  // type.
  j["last_used_at"] = lastUsedAt ? nlohmann::ordered_json(*lastUsedAt) : nlohmann::ordered_json();
  return j;
}

}  // namespace vorn::helperapi
