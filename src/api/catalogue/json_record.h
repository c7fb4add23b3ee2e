#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/list_options.h"
#include "util/error.h"

namespace vorn::api::records {

// A record of the service whose fields the application does not use itself: the JSON
// object as the service sent it (or as the caller filled it), read and written by key.
class JsonRecord {
 public:
  const nlohmann::json& Json() const { return fields_; }
  bool Has(std::string_view key) const;
  // The value of `key`, or null when it is absent.
  const nlohmann::json& Get(std::string_view key) const;
  void Set(const std::string& key, nlohmann::json value);
  void Erase(std::string_view key);

  // Every key as set.
  nlohmann::ordered_json ToJson() const;

 protected:
  // Takes `value` as this record's content: an object, or null for an empty record.
  // `name` names the record in the error for any other value.
  util::Status Assign(const nlohmann::json& value, std::string_view name);

  nlohmann::json fields_ = nlohmann::json::object();
};

// A request record whose fields are left out when empty (null, false, 0, "", [] and {}).
class OptionsRecord : public JsonRecord {
 public:
  nlohmann::ordered_json ToJson() const;
};

// A query record: its filters are left out when empty.
class QueryRecord {
 public:
  // An empty value (text "", 0, false, an empty list) removes the key.
  void Set(const std::string& key, std::string_view value);
  void Set(const std::string& key, const char* value) { Set(key, std::string_view(value)); }
  void Set(const std::string& key, std::int64_t value);
  void Set(const std::string& key, int value) { Set(key, std::int64_t{value}); }
  void Set(const std::string& key, bool value);
  void Set(const std::string& key, const std::vector<std::string>& values);

  Query ToQuery() const { return values_; }

 protected:
  Query values_;
};

// A query record that embeds `ListOptions`: "page" and "page_size" are always sent, the
// filters only when not empty.
class ListQueryRecord : public QueryRecord {
 public:
  std::int64_t PageSize = 0;  // "page_size"
  std::int64_t Page = 0;      // "page"

  Query ToQuery() const;
};

}  // namespace vorn::api::records
