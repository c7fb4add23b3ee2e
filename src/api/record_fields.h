#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_fields.h"
#include "api/time.h"
#include "util/error.h"

namespace vorn::api::fields {

// Reads the keys of one JSON object into a record. A missing key or a null leaves the
// field as it was; a value of the wrong type, an integer out of the field's range or a
// malformed time is an error. Only the first error is kept; later reads are skipped.
class Reader {
 public:
  // `record` names the record in the error for a value that is not an object.
  Reader(const nlohmann::json& object, std::string_view record);

  Reader& String(std::string_view key, std::string& out);
  Reader& OptionalString(std::string_view key, std::optional<std::string>& out);
  Reader& Bool(std::string_view key, bool& out);
  Reader& Int64(std::string_view key, std::int64_t& out);
  Reader& Uint8(std::string_view key, std::uint8_t& out);
  Reader& Uint32(std::string_view key, std::uint32_t& out);
  Reader& Time(std::string_view key, api::Time& out);
  Reader& OptionalTime(std::string_view key, std::optional<api::Time>& out);
  // A JSON integer count of nanoseconds.
  Reader& Duration(std::string_view key, std::chrono::nanoseconds& out);
  Reader& Strings(std::string_view key, std::vector<std::string>& out);
  Reader& BoolMap(std::string_view key, std::map<std::string, bool>& out);

  // A sub-record decoded by T::FromJson; null or missing leaves it absent.
  template <class T>
  Reader& Record(std::string_view key, std::optional<T>& out) {
    if (const nlohmann::json* v = Find(key)) {
      auto r = T::FromJson(*v);
      if (r) {
        out = std::move(*r);
      } else {
        Fail(r.error());
      }
    }
    return *this;
  }
  template <class T>
  Reader& Record(std::string_view key, T& out) {
    std::optional<T> tmp;
    Record(key, tmp);
    if (tmp) out = std::move(*tmp);
    return *this;
  }
  template <class T>
  Reader& Records(std::string_view key, std::vector<T>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) return WrongType(key, "list", *v);
    std::vector<T> list;
    for (const auto& item : *v) {
      auto r = T::FromJson(item);
      if (!r) {
        Fail(r.error());
        return *this;
      }
      list.push_back(std::move(*r));
    }
    out = std::move(list);
    return *this;
  }

  // Whether `key` is present with a value other than null.
  bool Has(std::string_view key) const;
  util::Status Status() const;

 private:
  // The value to read, or null when the key is absent, null, or an error happened.
  const nlohmann::json* Find(std::string_view key) const;
  Reader& Check(util::Status status);
  Reader& WrongType(std::string_view key, std::string_view want, const nlohmann::json& got);
  Reader& Unsigned(std::string_view key, std::uint64_t max, std::string_view type,
                   std::uint64_t& out, bool& set);
  void Fail(util::Error err);

  const nlohmann::json& object_;
  std::optional<util::Error> error_;
};

// JSON forms of the field types that need more than a plain assignment.
nlohmann::ordered_json TimeJson(const api::Time& t);
nlohmann::ordered_json OptionalTimeJson(const std::optional<api::Time>& t);
nlohmann::ordered_json StringsJson(const std::vector<std::string>& list);
nlohmann::ordered_json BoolMapJson(const std::map<std::string, bool>& map);

}  // namespace vorn::api::fields
