#include "api/client_login.h"

#include "api/record_fields.h"

namespace vorn::api {

nlohmann::ordered_json ClientLoginSession::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (ID != 0) j["id"] = ID;
  j["client_type"] = ClientType;
  j["client_version"] = ClientVersion;
  j["hostname"] = Hostname;
  j["team_id"] = TeamID;
  return j;
}

util::Result<ClientLoginSession> ClientLoginSession::FromJson(const nlohmann::json& value) {
  ClientLoginSession s;
  fields::Reader r(value, "ClientLoginSession");
  r.Int64("id", s.ID)
      .String("client_type", s.ClientType)
      .String("client_version", s.ClientVersion)
      .String("hostname", s.Hostname)
      .Int64("team_id", s.TeamID);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return s;
}

nlohmann::ordered_json TemporalUserToken::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["description"] = Description;
  j["token"] = Token;
  j["allow_http"] = AllowHTTP;
  j["allow_tcp"] = AllowTCP;
  j["limit_by_created_tunnels"] = LimitByCreatedTunnels;
  j["limit_by_active_tunnels"] = LimitByActiveTunnels;
  if (!ServiceName.empty()) j["service_name"] = ServiceName;
  j["endpoints"] = fields::StringsJson(Endpoints);
  j["domains"] = fields::StringsJson(Domains);
  j["expired_at"] = fields::OptionalTimeJson(ExpiredAt);
  j["created_at"] = fields::TimeJson(CreatedAt);
  j["last_used_at"] = fields::OptionalTimeJson(LastUsedAt);
  return j;
}

util::Result<TemporalUserToken> TemporalUserToken::FromJson(const nlohmann::json& value) {
  TemporalUserToken t;
  fields::Reader r(value, "TemporalUserToken");
  r.Int64("id", t.ID)
      .String("description", t.Description)
      .String("token", t.Token)
      .Bool("allow_http", t.AllowHTTP)
      .Bool("allow_tcp", t.AllowTCP)
      .Int64("limit_by_created_tunnels", t.LimitByCreatedTunnels)
      .Int64("limit_by_active_tunnels", t.LimitByActiveTunnels)
      .String("service_name", t.ServiceName)
      .Strings("endpoints", t.Endpoints)
      .Strings("domains", t.Domains)
      .OptionalTime("expired_at", t.ExpiredAt)
      .Time("created_at", t.CreatedAt)
      .OptionalTime("last_used_at", t.LastUsedAt);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return t;
}

nlohmann::ordered_json ClientLoginTokenResponse::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["access_token"] = AccessToken;
  j["token_type"] = TokenType;
  j["expires_in"] = ExpiresIn;
  j["refresh_token"] = RefreshToken;
  j["refresh_token_expires_in"] = RefreshTokenExpiresIn;
  j["session"] = Session ? Session->ToJson() : nlohmann::ordered_json(nullptr);
  if (BackgroundServiceToken) j["background_service_token"] = BackgroundServiceToken->ToJson();
  return j;
}

util::Result<ClientLoginTokenResponse> ClientLoginTokenResponse::FromJson(
    const nlohmann::json& value) {
  ClientLoginTokenResponse t;
  fields::Reader r(value, "ClientLoginTokenResponse");
  r.String("access_token", t.AccessToken)
      .String("token_type", t.TokenType)
      .Int64("expires_in", t.ExpiresIn)
      .String("refresh_token", t.RefreshToken)
      .Int64("refresh_token_expires_in", t.RefreshTokenExpiresIn)
      .Record("session", t.Session)
      .Record("background_service_token", t.BackgroundServiceToken);
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return t;
}

}  // namespace vorn::api
