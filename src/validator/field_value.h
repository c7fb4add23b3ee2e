#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::validator {

struct RecordView;

// A field's value as the rules see it. It views the record it was taken from, so a
// FieldValue must not outlive that record.
class FieldValue {
 public:
  enum class Kind { Absent, Bool, Int, Uint, Float, String, Map, List, Record };
  using Map = std::variant<const nlohmann::json*, const nlohmann::ordered_json*>;

  FieldValue() = default;  // Absent: an empty optional, a null map, a missing record

  static FieldValue Of(bool v) { return FieldValue(Kind::Bool, v); }
  template <std::signed_integral T>
  static FieldValue Of(T v) {
    return FieldValue(Kind::Int, static_cast<std::int64_t>(v));
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) static FieldValue Of(T v) {
    return FieldValue(Kind::Uint, static_cast<std::uint64_t>(v));
  }
  static FieldValue Of(double v) { return FieldValue(Kind::Float, v); }
  static FieldValue Of(std::string_view v) { return FieldValue(Kind::String, v); }
  static FieldValue Of(const std::string& v) { return Of(std::string_view(v)); }
  static FieldValue Of(const char* v) { return Of(std::string_view(v)); }
  // An optional behaves like a pointer: empty is absent; a present value counts as set
  // for `required` and `omitempty` even when it is its type's zero value.
  template <class T>
  static FieldValue Of(const std::optional<T>& v) {
    if (!v) return FieldValue();
    FieldValue f = Of(*v);
    f.present_ = true;
    return f;
  }
  // A JSON value held as a map field: null is absent, anything else is examined by the
  // map rules (which reject a value that is not an object).
  static FieldValue OfMap(const nlohmann::json& v);
  static FieldValue OfMap(const nlohmann::ordered_json& v);
  // A list field: the rules see only its length; an empty list has no value.
  static FieldValue OfList(std::size_t length);
  // A nested record: its fields are validated too.
  static FieldValue OfRecord(RecordView record);

  Kind kind() const { return kind_; }
  bool IsAbsent() const { return kind_ == Kind::Absent; }

  // Whether the field holds a value: set, non-zero, or present through an optional.
  bool HasValue() const;

  bool AsBool() const { return std::get<bool>(data_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(data_); }
  std::uint64_t AsUint() const { return std::get<std::uint64_t>(data_); }
  double AsFloat() const { return std::get<double>(data_); }
  std::string_view AsString() const { return std::get<std::string_view>(data_); }
  const Map& AsMap() const { return std::get<Map>(data_); }
  std::size_t ListLength() const { return std::get<ListSize>(data_).n; }
  const RecordView& AsRecord() const { return *std::get<std::shared_ptr<const RecordView>>(data_); }

  // The kind's name for error texts ("string", "int64", ...).
  std::string_view KindName() const;

 private:
  struct ListSize {
    std::size_t n;
  };
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                            std::string_view, Map, ListSize, std::shared_ptr<const RecordView>>;
  FieldValue(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}

  Kind kind_ = Kind::Absent;
  Data data_;
  bool present_ = false;
};

// One declared field of a record: its own name, the text of its JSON tag ("name",
// "name,omitempty", "-" or empty) and its rule string ("required,oneof=a b").
struct FieldView {
  std::string_view name;
  std::string_view json;
  std::string_view rules;
  FieldValue value;
};

// A record as the validator sees it: its type name and its declared fields in order.
struct RecordView {
  std::string_view typeName;
  std::vector<FieldView> fields;
};

inline FieldValue FieldValue::OfRecord(RecordView record) {
  return FieldValue(Kind::Record, std::make_shared<const RecordView>(std::move(record)));
}

}  // namespace vorn::validator
