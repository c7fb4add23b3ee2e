/*
 * Describes a signed-in session in words and converts it to and from JSON. `DisplayName` chooses
 * between two forms through `IsClient`: a client is named by product, version and host, anything
 * else by browser and operating system. `ToJson` and `FromJson` use the same keys, so a new field
 * has to be added to both.
 */
#include "api/catalogue/session_record.h"

#include "api/record_fields.h"

namespace vorn::api::records {
namespace {

// An empty version adds no trailing space.
std::string WithVersion(const std::string& name, const std::string& version) {
  return version.empty() ? name : name + " " + version;
}

}  // namespace

std::string Session::GetBrowser() const {
  return WithVersion(Browser, BrowserVersion);
}

std::string Session::GetOperatingSystem() const {
  return WithVersion(OperatingSystem, OperatingSystemVersion);
}

// The match is exact, so an empty or unknown type counts as a browser.
bool Session::IsClient() const {
  return ClientType == "cli" || ClientType == "desktop";
}

std::string Session::DisplayName() const {
  if (!IsClient()) return GetBrowser() + " on " + GetOperatingSystem();
  // `IsClient` has left only two types, so whatever is not "desktop" is "cli". With no version and
  // the host "box" the result is "Vorn CLI on box".
  std::string name = ClientType == "desktop" ? "Vorn Desktop" : "Vorn CLI";
  if (!ClientVersion.empty()) name += " " + ClientVersion;
  if (!Hostname.empty()) name += " on " + Hostname;
  return name;
}

// Keys keep the order of these assignments, and empty texts are written too.
nlohmann::ordered_json Session::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["client_type"] = ClientType;
  j["client_version"] = ClientVersion;
  j["hostname"] = Hostname;
  j["browser"] = Browser;
  j["browser_version"] = BrowserVersion;
  j["operating_system"] = OperatingSystem;
  j["operating_system_version"] = OperatingSystemVersion;
  j["ip"] = IP;
  j["current"] = Current;
  j["created_at"] = fields::TimeJson(CreatedAt);
  j["last_used_at"] = fields::OptionalTimeJson(LastUsedAt);
  return j;
}

util::Result<Session> Session::FromJson(const nlohmann::json& value) {
  Session s;
  fields::Reader r(value, "Session");
  r.Int64("id", s.ID)
      .String("client_type", s.ClientType)
      .String("client_version", s.ClientVersion)
      .String("hostname", s.Hostname)
      .String("browser", s.Browser)
      .String("browser_version", s.BrowserVersion)
      .String("operating_system", s.OperatingSystem)
      .String("operating_system_version", s.OperatingSystemVersion)
      .String("ip", s.IP)
      .Bool("current", s.Current)
      .Time("created_at", s.CreatedAt)
      .OptionalTime("last_used_at", s.LastUsedAt);
  // One check after the chain covers the fields read above; on failure the partly filled session
  // is discarded.
  if (auto st = r.Status(); !st) return util::Fail(st.error());
  return s;
}

}  // namespace vorn::api::records
