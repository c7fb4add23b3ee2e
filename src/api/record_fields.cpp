/*
 * Fills a record from a JSON object through chained reads, and builds the JSON for field types
 * that need care. The first failure is stored in `error_`; from then on the reads do nothing, so a
 * caller can chain every field and ask `Status` once at the end. Fields read before the failure
 * keep their new values, so a record must be used only when the status is good.
 */
#include "api/record_fields.h"

#include <fmt/format.h>

namespace vorn::api::fields {

// Only a reference to the object is kept, so the JSON must outlive the reader. A value that is not
// an object sets the error at once, which turns all later reads into no-ops.
Reader::Reader(const nlohmann::json& object, std::string_view record) : object_(object) {
  if (!object.is_object()) {
    error_ = util::Error(fmt::format("cannot decode {} into {}", JsonTypeName(object), record));
  }
}

bool Reader::Has(std::string_view key) const {
  // Tests the object itself rather than `error_`, so it still answers truthfully after a failed
  // read.
  if (!object_.is_object()) return false;
  auto it = object_.find(key);
  return it != object_.end() && !it->is_null();
}

const nlohmann::json* Reader::Find(std::string_view key) const {
  if (error_) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

util::Status Reader::Status() const {
  if (error_) return util::Fail(*error_);
  return util::Ok();
}

void Reader::Fail(util::Error err) {
  // Later errors are dropped, so the message names the field that failed first.
  if (!error_) error_ = std::move(err);
}

Reader& Reader::Check(util::Status status) {
  if (!status) Fail(status.error());
  return *this;
}

Reader& Reader::WrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  Fail(util::Error(
      fmt::format("cannot decode {} into field '{}' of type {}", JsonTypeName(got), key, want)));
  return *this;
}

Reader& Reader::String(std::string_view key, std::string& out) {
  // The free read functions know nothing of `error_`, so it is tested here; readers that go
  // through `Find` get the same effect from its null result.
  if (error_) return *this;
  return Check(ReadString(object_, key, out));
}

Reader& Reader::OptionalString(std::string_view key, std::optional<std::string>& out) {
  if (error_) return *this;
  return Check(ReadOptionalString(object_, key, out));
}

Reader& Reader::Int64(std::string_view key, std::int64_t& out) {
  if (error_) return *this;
  return Check(ReadInt64(object_, key, out));
}

Reader& Reader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_boolean()) return WrongType(key, "bool", *v);
  out = v->get<bool>();
  return *this;
}

Reader& Reader::Unsigned(std::string_view key, std::uint64_t max, std::string_view type,
                         std::uint64_t& out, bool& set) {
  // `set` tells the caller whether `out` holds a value that was read, as 0 is itself valid.
  set = false;
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_number_integer()) {
    // A fraction gets a message with the number in it; a text such as "5" is reported by its type.
    if (v->is_number()) {
      Fail(util::Error(
          fmt::format("cannot decode number {} into field '{}' of type {}", v->dump(), key, type)));
      return *this;
    }
    return WrongType(key, type, *v);
  }
  // Negative integers are not stored as unsigned, so -1 fails here, as does 300 for a uint8 whose
  // max is 255.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
    Fail(util::Error(fmt::format("cannot decode number {} into field '{}' of type {}: out of range",
                                 v->dump(), key, type)));
    return *this;
  }
  out = v->get<std::uint64_t>();
  set = true;
  return *this;
}

Reader& Reader::Uint8(std::string_view key, std::uint8_t& out) {
  std::uint64_t v = 0;
  bool set = false;
  Unsigned(key, std::numeric_limits<std::uint8_t>::max(), "uint8", v, set);
  // Narrowing loses nothing, because the value was checked against the uint8 maximum.
  if (set) out = static_cast<std::uint8_t>(v);
  return *this;
}

Reader& Reader::Uint32(std::string_view key, std::uint32_t& out) {
  std::uint64_t v = 0;
  bool set = false;
  Unsigned(key, std::numeric_limits<std::uint32_t>::max(), "uint32", v, set);
  if (set) out = static_cast<std::uint32_t>(v);
  return *this;
}

Reader& Reader::Time(std::string_view key, api::Time& out) {
  // Goes through a temporary so that a missing key or a bad time leaves `out` alone. The type is
  // written `api::Time` because this method's name hides it inside the class.
  std::optional<api::Time> t;
  OptionalTime(key, t);
  if (t) out = *t;
  return *this;
}

Reader& Reader::OptionalTime(std::string_view key, std::optional<api::Time>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_string()) return WrongType(key, "time", *v);
  const auto& text = v->get_ref<const std::string&>();
  auto t = api::Time::Parse(text);
  if (!t) {
    // At most 64 bytes of the text are quoted, which keeps the message short whatever arrives.
    Fail(util::Error(fmt::format("cannot parse \"{}\" in field '{}' as an RFC 3339 time",
                                 text.substr(0, 64), key)));
    return *this;
  }
  out = *t;
  return *this;
}

Reader& Reader::Duration(std::string_view key, std::chrono::nanoseconds& out) {
  std::int64_t n = 0;
  // Presence is asked first because `n` stays 0 for a missing key, and storing that would wipe the
  // field's earlier value. 1500000000 becomes one and a half seconds.
  bool present = Has(key);
  Int64(key, n);
  if (present && !error_) out = std::chrono::nanoseconds(n);
  return *this;
}

Reader& Reader::Strings(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) return WrongType(key, "list of strings", *v);
  // Collected aside and moved in at the end: a number as third item fails without leaving two
  // strings in `out`. An empty array does replace the old list.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return WrongType(key, "list of strings", item);
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return *this;
}

Reader& Reader::BoolMap(std::string_view key, std::map<std::string, bool>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_object()) return WrongType(key, "map of flags", *v);
  // Built aside like the list in `Strings`, so one value that is not a flag leaves the old map
  // whole.
  std::map<std::string, bool> map;
  for (const auto& [k, item] : v->items()) {
    if (!item.is_boolean()) return WrongType(key, "map of flags", item);
    map[k] = item.get<bool>();
  }
  out = std::move(map);
  return *this;
}

nlohmann::ordered_json TimeJson(const api::Time& t) {
  return t.Format();
}

nlohmann::ordered_json OptionalTimeJson(const std::optional<api::Time>& t) {
  // An absent time is written as null, not left out. Both branches are given the same JSON type so
  // that the conditional compiles.
  return t ? nlohmann::ordered_json(t->Format()) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json StringsJson(const std::vector<std::string>& list) {
  // Starts as an array so that an empty list is written as [] and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& s : list) j.push_back(s);
  return j;
}

nlohmann::ordered_json BoolMapJson(const std::map<std::string, bool>& map) {
  // Starts as an object so that an empty map gives {}; keys come out in the map's sorted order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : map) j[k] = v;
  return j;
}

}  // namespace vorn::api::fields
