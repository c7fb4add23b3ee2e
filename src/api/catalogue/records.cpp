/*
 * Generates the `FromJson` bodies of the records and option records named in records.inc. The
 * query macros expand to nothing, because the header declares no decoder for those types.
 */
#include "api/catalogue/records.h"

namespace vorn::api::records {

// The record's name goes to `Assign` as text; when that fails, its error is returned and the
// half-filled record is dropped.
#define VORN_JSON_RECORD(Name)                                                     \
  util::Result<Name> Name::FromJson(const nlohmann::json& value) {                 \
    Name record;                                                                   \
    if (auto st = record.Assign(value, #Name); !st) return util::Fail(st.error()); \
    return record;                                                                 \
  }
#define VORN_RECORD(Name) VORN_JSON_RECORD(Name)
#define VORN_OPTIONS(Name) VORN_JSON_RECORD(Name)
#define VORN_QUERY(Name)
#define VORN_LIST_QUERY(Name)
#include "api/catalogue/records.inc"
#undef VORN_RECORD
#undef VORN_OPTIONS
#undef VORN_QUERY
#undef VORN_LIST_QUERY
#undef VORN_JSON_RECORD

}  // namespace vorn::api::records
