#pragma once

// The records of the service's API by name. Those the application works with have
// their fields (`Session`, `TeamStatistics`, `User`, `UserWithCounters` and the records
// of the endpoints the application calls); the rest keep the object the service sent,
// since their fields belong to the service. Which kind each one is: records.inc.

#include <string>

#include "api/catalogue/json_record.h"
#include "api/catalogue/session_record.h"
#include "api/catalogue/team_statistics.h"
#include "api/catalogue/user_record.h"
#include "api/client_login.h"
#include "api/client_settings.h"
#include "api/connect.h"
#include "api/list_options.h"
#include "api/system_ips.h"
#include "api/system_settings.h"
#include "api/user_cli.h"

namespace vorn::api::records {

// Records of the endpoints the application calls, under the same roof.
using api::ClientLoginTokenResponse;
using api::ClientSettings;
using api::Connect;
using api::ConnectOptions;
using api::ListOptions;
using api::SystemIPs;
using api::SystemSettings;
using api::TemporalUserToken;
using api::UserCli;

// Named texts of the service.
using UsageLimitType = std::string;
using AuditAuthMethod = std::string;
using AuditEventReason = std::string;

// Decoding is defined once, in records.cpp: 600 inline copies would cost every file
// that includes this one.
#define VORN_JSON_RECORD(Name, Base)                                 \
  struct Name : Base {                                               \
    static util::Result<Name> FromJson(const nlohmann::json& value); \
  };
#define VORN_RECORD(Name) VORN_JSON_RECORD(Name, JsonRecord)
#define VORN_OPTIONS(Name) VORN_JSON_RECORD(Name, OptionsRecord)
#define VORN_QUERY(Name) \
  struct Name : QueryRecord {};
#define VORN_LIST_QUERY(Name) \
  struct Name : ListQueryRecord {};
#include "api/catalogue/records.inc"
#undef VORN_RECORD
#undef VORN_OPTIONS
#undef VORN_QUERY
#undef VORN_LIST_QUERY
#undef VORN_JSON_RECORD

}  // namespace vorn::api::records
