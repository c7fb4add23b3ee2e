/*
 * Stores request and answer records as JSON objects or query values and decides what is left out
 * when they are sent. JsonRecord keeps every key, and OptionsRecord filters only while writing, so
 * its stored fields stay readable. Query records filter earlier: setting an empty value removes
 * the key at once. The ToJson and ToQuery of derived records hide those of their bases without
 * being virtual, so the static type of the object picks the behaviour.
 */
#include "api/catalogue/json_record.h"

#include "api/json_fields.h"

namespace vorn::api::records {
namespace {

// Looks at the value itself, not inside it: {"a": 0} is an object with one key and so is not
// empty.
bool IsEmptyValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return !v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return v.get<std::int64_t>() == 0;
    case nlohmann::json::value_t::number_float:
      return v.get<double>() == 0;
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::binary:
      return v.get_binary().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return v.empty();
    case nlohmann::json::value_t::discarded:
      return true;
  }
  return false;
}

// One shared null, so that Get can return a reference even for an absent key.
const nlohmann::json& Null() {
  static const nlohmann::json null;
  return null;
}

}  // namespace

// A key set to null counts as absent here, though ToJson still writes it.
bool JsonRecord::Has(std::string_view key) const {
  auto it = fields_.find(key);
  return it != fields_.end() && !it->is_null();
}

// The reference points into the record, so erasing the key or assigning new content ends its use.
const nlohmann::json& JsonRecord::Get(std::string_view key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? Null() : *it;
}

void JsonRecord::Set(const std::string& key, nlohmann::json value) {
  fields_[key] = std::move(value);
}

void JsonRecord::Erase(std::string_view key) {
  auto it = fields_.find(key);
  if (it != fields_.end()) fields_.erase(it);
}

nlohmann::ordered_json JsonRecord::ToJson() const {
  return nlohmann::ordered_json(fields_);
}

// On an error the earlier content is left as it was.
util::Status JsonRecord::Assign(const nlohmann::json& value, std::string_view name) {
  if (value.is_null()) {
    fields_ = nlohmann::json::object();
    return util::Ok();
  }
  if (!value.is_object()) {
    return util::Fail("cannot decode " + JsonTypeName(value) + " into " + std::string(name));
  }
  fields_ = value;
  return util::Ok();
}

nlohmann::ordered_json OptionsRecord::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : fields_.items()) {
    if (!IsEmptyValue(value)) out[key] = value;
  }
  return out;
}

void QueryRecord::Set(const std::string& key, std::string_view value) {
  if (value.empty()) {
    values_.erase(key);
  } else {
    values_[key] = {std::string(value)};
  }
}

// Only 0 removes the key; -1 is sent as "-1".
void QueryRecord::Set(const std::string& key, std::int64_t value) {
  if (value == 0) {
    values_.erase(key);
  } else {
    values_[key] = {std::to_string(value)};
  }
}

// False cannot be sent explicitly; it is the same as leaving the key out.
void QueryRecord::Set(const std::string& key, bool value) {
  if (!value) {
    values_.erase(key);
  } else {
    values_[key] = {"true"};
  }
}

// Only an empty list removes the key; a list holding one empty text is kept.
void QueryRecord::Set(const std::string& key, const std::vector<std::string>& values) {
  if (values.empty()) {
    values_.erase(key);
  } else {
    values_[key] = values;
  }
}

// Paging goes into a copy, so values_ holds only the filters and repeated calls give the same
// result.
Query ListQueryRecord::ToQuery() const {
  Query q = values_;
  ListOptions{.PageSize = PageSize, .Page = Page}.AppendQuery(q);
  return q;
}

}  // namespace vorn::api::records
