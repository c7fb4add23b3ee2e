#include "api/connect.h"

#include "api/record_fields.h"

namespace vorn::api {

nlohmann::ordered_json ConnectOptions::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["client_version"] = ClientVersion;
  j["client_name"] = ClientName;
  j["forwards_to"] = ForwardsTo;
  j["protocol"] = Protocol;
  j["protocol_handler"] = ProtocolHandler;
  j["location"] = Location;
  j["subdomain"] = Subdomain;
  j["domain"] = Domain;
  j["token"] = Token;
  j["os"] = OS;
  j["arch"] = Arch;
  j["port_or_alias"] = PortOrAlias;
  j["desktop_icon"] = DesktopIcon;
  // An empty list of ranges is no list at all: null, not [].
  j["cidr_allow_list"] = CidrAllowList.empty() ? nullptr : fields::StringsJson(CidrAllowList);
  j["cidr_deny_list"] = CidrDenyList.empty() ? nullptr : fields::StringsJson(CidrDenyList);
  if (TunnelID != 0) j["tunnel_id"] = TunnelID;
  if (TunnelSessionID) j["tunnel_session_id"] = *TunnelSessionID;
  j["proxy_protocol"] = ProxyProtocol;
  if (!AppName.empty()) j["app_name"] = AppName;
  if (!Hostname.empty()) j["hostname"] = Hostname;
  j["name"] = Name;
  return j;
}

util::Result<ConnectOptions> ConnectOptions::FromJson(const nlohmann::json& value) {
  ConnectOptions o;
  fields::Reader r(value, "ConnectOptions");
  r.Uint8("client_version", o.ClientVersion)
      .String("client_name", o.ClientName)
      .String("forwards_to", o.ForwardsTo)
      .String("protocol", o.Protocol)
      .String("protocol_handler", o.ProtocolHandler)
      .String("location", o.Location)
      .String("subdomain", o.Subdomain)
      .String("domain", o.Domain)
      .String("token", o.Token)
      .String("os", o.OS)
      .String("arch", o.Arch)
      .String("port_or_alias", o.PortOrAlias)
      .String("desktop_icon", o.DesktopIcon)
      .Strings("cidr_allow_list", o.CidrAllowList)
      .Strings("cidr_deny_list", o.CidrDenyList)
      .Int64("tunnel_id", o.TunnelID)
      .OptionalString("tunnel_session_id", o.TunnelSessionID)
      .Int64("proxy_protocol", o.ProxyProtocol)
      .String("app_name", o.AppName)
      .String("hostname", o.Hostname)
      .String("name", o.Name);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return o;
}

nlohmann::ordered_json NodeHostKey::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["node_id"] = NodeID;
  j["algorithm"] = Algorithm;
  j["key"] = Key;
  j["created_at"] = fields::TimeJson(CreatedAt);
  return j;
}

util::Result<NodeHostKey> NodeHostKey::FromJson(const nlohmann::json& value) {
  NodeHostKey k;
  fields::Reader r(value, "NodeHostKey");
  r.Int64("id", k.ID)
      .Int64("node_id", k.NodeID)
      .String("algorithm", k.Algorithm)
      .String("key", k.Key)
      .Time("created_at", k.CreatedAt);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return k;
}

nlohmann::ordered_json Connect::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["user_id"] = UserID;
  j["team_id"] = TeamID;
  j["tunnel_id"] = TunnelID;
  if (!TunnelSessionID.empty()) j["tunnel_session_id"] = TunnelSessionID;
  j["location"] = Location;
  j["version"] = Version;
  j["token"] = Token;
  j["token_expires_at"] = fields::TimeJson(TokenExpiresAt);
  j["address"] = Address;
  j["banner"] = Banner;
  j["plan_name"] = PlanName;
  j["account_name"] = AccountName;
  j["domain_name"] = DomainName;
  if (!PublicURL.empty()) j["public_url"] = PublicURL;
  j["session_duration"] = SessionDuration.count();
  j["endpoint_port"] = EndpointPort;
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& k : HostKeys) keys.push_back(k.ToJson());
  j["host_keys"] = std::move(keys);
  return j;
}

util::Result<Connect> Connect::FromJson(const nlohmann::json& value) {
  Connect c;
  fields::Reader r(value, "Connect");
  r.Int64("user_id", c.UserID)
      .Int64("team_id", c.TeamID)
      .Int64("tunnel_id", c.TunnelID)
      .String("tunnel_session_id", c.TunnelSessionID)
      .String("location", c.Location)
      .String("version", c.Version)
      .String("token", c.Token)
      .Time("token_expires_at", c.TokenExpiresAt)
      .String("address", c.Address)
      .String("banner", c.Banner)
      .String("plan_name", c.PlanName)
      .String("account_name", c.AccountName)
      .String("domain_name", c.DomainName)
      .String("public_url", c.PublicURL)
      .Duration("session_duration", c.SessionDuration)
      .Uint32("endpoint_port", c.EndpointPort)
      .Records("host_keys", c.HostKeys);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return c;
}

}  // namespace vorn::api
