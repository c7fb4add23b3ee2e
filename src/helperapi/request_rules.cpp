/*
 * Declares the fields of each request record in a table and feeds that table to both decoding and
 * validation. DecodeJson uses the JSON keys and member pointers to fill a record, and
 * ValidationView later pairs the filled members with their rule strings for the validator.
 * Decoding checks shape and type alone, so a protocol of "ftp" decodes without error and is left
 * for the oneof rule to refuse. A new field needs a row here, or its key is rejected as unknown.
 */
#include "helperapi/request_rules.h"

#include <array>

#include "helperapi/request_fields.h"

namespace vorn::helperapi {
namespace {

// The array size must match the number of rows, since a spare element would hold a null member
// pointer. Fields with an empty rule string are still listed so that their keys are accepted. With
// omitempty, an empty value skips the rules after it, so a tunnel may leave out its subdomain or
// domain.
constexpr std::array<FieldDecl<TunnelCreateOptions>, 8> kTunnelCreateFields = {{
    {"Name", "name", "required", &TunnelCreateOptions::name},
    {"Protocol", "protocol", "required,oneof=http tcp ssh", &TunnelCreateOptions::protocol},
    {"ProtocolHandler", "protocol_handler", "omitempty,oneof=postgres redis mysql kubernetes",
     &TunnelCreateOptions::protocolHandler},
    {"Location", "location", "required", &TunnelCreateOptions::location},
    {"LocalAddr", "local_addr", "required", &TunnelCreateOptions::localAddr},
    {"PortOrAlias", "port_or_alias", "", &TunnelCreateOptions::portOrAlias},
    {"Subdomain", "subdomain", "omitempty,dns_rfc1035_label", &TunnelCreateOptions::subdomain},
    {"Domain", "domain", "omitempty,fqdn_with_punycode", &TunnelCreateOptions::domain},
}};

// Name and icon are optionals without rules, so an update can tell a field that was left out from
// one set to "". A missing tunnel_id stays 0, which the required rule has to catch.
constexpr std::array<FieldDecl<TunnelUpdateOptions>, 3> kTunnelUpdateFields = {{
    {"TunnelID", "tunnel_id", "required", &TunnelUpdateOptions::tunnelID},
    {"Name", "name", "", &TunnelUpdateOptions::name},
    {"Icon", "icon", "", &TunnelUpdateOptions::icon},
}};

// The get, delete, stop and start requests are aliases of this one record, so a change here
// affects all four.
constexpr std::array<FieldDecl<TunnelIDOptions>, 1> kTunnelIDFields = {{
    {"TunnelID", "tunnel_id", "required", &TunnelIDOptions::tunnelID},
}};

constexpr std::array<FieldDecl<ConfigUpdateRequest>, 1> kConfigUpdateFields = {{
    {"Token", "token", "", &ConfigUpdateRequest::token},
}};

// The accepted protocols are narrower than for creating a tunnel: "ssh" is not among them.
constexpr std::array<FieldDecl<LocalAddrCheckOptions>, 2> kLocalAddrCheckFields = {{
    {"Protocol", "protocol", "required,oneof=http tcp", &LocalAddrCheckOptions::protocol},
    {"LocalAddr", "local_addr", "required", &LocalAddrCheckOptions::localAddr},
}};

}  // namespace

// The record type is spelled out because a std::array does not let the compiler deduce the span
// parameter; once the type is given, the array converts.
validator::RecordView ValidationView(const TunnelCreateOptions& r) {
  return MakeRecordView<TunnelCreateOptions>("TunnelCreateOptions", kTunnelCreateFields, r);
}
validator::RecordView ValidationView(const TunnelUpdateOptions& r) {
  return MakeRecordView<TunnelUpdateOptions>("TunnelUpdateOptions", kTunnelUpdateFields, r);
}
validator::RecordView ValidationView(const TunnelIDOptions& r) {
  return MakeRecordView<TunnelIDOptions>("TunnelIDOptions", kTunnelIDFields, r);
}
validator::RecordView ValidationView(const ConfigUpdateRequest& r) {
  return MakeRecordView<ConfigUpdateRequest>("ConfigUpdateRequest", kConfigUpdateFields, r);
}

// Keys are checked before any field is written, but a wrong type stops the decoding midway:
// {"name":"a","protocol":5} sets name and then fails. After an error the record may be partly
// filled and should be discarded.
util::Status DecodeJson(const nlohmann::json& request, TunnelCreateOptions& out) {
  return DecodeRecord<TunnelCreateOptions>(kTunnelCreateFields, request, out);
}
util::Status DecodeJson(const nlohmann::json& request, TunnelUpdateOptions& out) {
  return DecodeRecord<TunnelUpdateOptions>(kTunnelUpdateFields, request, out);
}
util::Status DecodeJson(const nlohmann::json& request, TunnelIDOptions& out) {
  return DecodeRecord<TunnelIDOptions>(kTunnelIDFields, request, out);
}
validator::RecordView ValidationView(const LocalAddrCheckOptions& r) {
  return MakeRecordView<LocalAddrCheckOptions>("LocalAddrCheckOptions", kLocalAddrCheckFields, r);
}
util::Status DecodeJson(const nlohmann::json& request, LocalAddrCheckOptions& out) {
  return DecodeRecord<LocalAddrCheckOptions>(kLocalAddrCheckFields, request, out);
}
util::Status DecodeJson(const nlohmann::json& request, ConfigUpdateRequest& out) {
  return DecodeRecord<ConfigUpdateRequest>(kConfigUpdateFields, request, out);
}

}  // namespace vorn::helperapi
