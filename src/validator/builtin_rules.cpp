/*
 * Supplies the table of named rules, each a function that takes a field value and the rule's
 * parameter text. A result of false means the value breaks the rule; an error means that the
 * parameter or the field's type does not fit it. The ordering and size rules share one closure
 * that picks its reading of the parameter by the kind of value, while the format rules wrap plain
 * text checks and ignore the parameter.
 */
#include "validator/builtin_rules.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "validator/text_rules.h"

namespace vorn::validator {
namespace {

using Kind = FieldValue::Kind;

// Len and Eq, Min and Gte, Max and Lte test alike in Holds; Eq and Len part ways only for text,
// where Eq looks at content and Len at length.
enum class Compare { Len, Min, Max, Eq, Ne, Gt, Gte, Lt, Lte };

// The whole text must be the number: "10x", " 5" and an out-of-range value are errors, and so is
// "-1" when T is unsigned.
template <class T>
util::Result<T> ParseParam(std::string_view param) {
  T v{};
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), v);
  if (param.empty() || ec != std::errc() || end != param.data() + param.size()) {
    return util::Fail(fmt::format("bad parameter '{}'", param));
  }
  return v;
}

// Floating-point values are compared exactly, and a NaN satisfies only Ne.
template <class T>
bool Holds(Compare op, T value, T param) {
  switch (op) {
    case Compare::Len:
    case Compare::Eq:
      return value == param;
    case Compare::Ne:
      return value != param;
    case Compare::Min:
    case Compare::Gte:
      return value >= param;
    case Compare::Max:
    case Compare::Lte:
      return value <= param;
    case Compare::Gt:
      return value > param;
    case Compare::Lt:
      return value < param;
  }
  return false;
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::uint64_t CountRunes(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) {
    // The top two bits of a continuation byte are 10. "é" is C3 A9: C3 is counted, A9 is skipped,
    // giving 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::uint64_t MapSize(const FieldValue::Map& map) {
  return std::visit([](const auto* j) { return static_cast<std::uint64_t>(j->size()); }, map);
}

// Numbers compare by value; text by its length (eq and ne by its content) in characters; maps and
// lists by their number of entries.
RuleFunc Comparison(Compare op) {
  // `op` is captured by value because the closure outlives this call.
  return [op](const FieldValue& v, std::string_view param) -> util::Result<bool> {
    switch (v.kind()) {
      // Decided before the parameter is read: an absent field fails even `ne`, and a malformed
      // parameter goes unreported.
      case Kind::Absent:
        return false;
      case Kind::Int: {
        auto p = ParseParam<std::int64_t>(param);
        if (!p) return util::Fail(p.error());
        return Holds(op, v.AsInt(), *p);
      }
      case Kind::Uint: {
        auto p = ParseParam<std::uint64_t>(param);
        if (!p) return util::Fail(p.error());
        return Holds(op, v.AsUint(), *p);
      }
      case Kind::Float: {
        auto p = ParseParam<double>(param);
        if (!p) return util::Fail(p.error());
        return Holds(op, v.AsFloat(), *p);
      }
      case Kind::String:
        // Content rules must return before the shared size code, which would reject a parameter
        // such as "abc" as a bad number.
        if (op == Compare::Eq) return v.AsString() == param;
        if (op == Compare::Ne) return v.AsString() != param;
        [[fallthrough]];
      case Kind::Map:
      case Kind::List: {
        auto p = ParseParam<std::uint64_t>(param);
        if (!p) return util::Fail(p.error());
        // With min=3 the text "añb" passes: it is 4 bytes but 3 characters.
        std::uint64_t size = v.kind() == Kind::String ? CountRunes(v.AsString())
                             : v.kind() == Kind::Map  ? MapSize(v.AsMap())
                                                      : v.ListLength();
        return Holds(op, size, *p);
      }
      // These kinds have neither a size nor an order here, so even `eq` on a bool is an error.
      case Kind::Bool:
      case Kind::Record:
        break;
    }
    return util::Fail(fmt::format("bad field type {}", v.KindName()));
  };
}

// The words of a oneof parameter: separated by blanks; 'single quotes' keep blanks.
std::vector<std::string_view> OneOfWords(std::string_view param) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < param.size()) {
    if (param[i] == ' ') {
      ++i;
      continue;
    }
    // A quote opens a quoted word only at the start of a word, so "it's" stays whole. For "a 'b c'
    // d" the words are a, b c and d; '' gives an empty word, which matches empty text. Without a
    // closing quote, the quote is kept as part of an ordinary word.
    if (param[i] == '\'') {
      std::size_t close = param.find('\'', i + 1);
      if (close != std::string_view::npos) {
        words.push_back(param.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    std::size_t end = param.find(' ', i);
    if (end == std::string_view::npos) end = param.size();
    words.push_back(param.substr(i, end - i));
    i = end;
  }
  return words;
}

// Words are parsed one at a time until one matches, so with "1 x" the value 1 passes, while 2
// reaches "x" and gets an error. A parameter without words is false for every kind of field.
util::Result<bool> OneOf(const FieldValue& v, std::string_view param) {
  std::vector<std::string_view> words = OneOfWords(param);
  for (std::string_view w : words) {
    switch (v.kind()) {
      case Kind::Absent:
        return false;
      case Kind::String:
        if (v.AsString() == w) return true;
        break;
      case Kind::Int: {
        auto p = ParseParam<std::int64_t>(w);
        if (!p) return util::Fail(p.error());
        if (*p == v.AsInt()) return true;
        break;
      }
      case Kind::Uint: {
        auto p = ParseParam<std::uint64_t>(w);
        if (!p) return util::Fail(p.error());
        if (*p == v.AsUint()) return true;
        break;
      }
      default:
        return util::Fail(fmt::format("bad field type {}", v.KindName()));
    }
  }
  return false;
}

// A rule over text; a field of another type fails it.
RuleFunc TextRule(bool (*check)(std::string_view)) {
  // The kind is tested first because AsString throws on a value that is not text; absent fields
  // fail too.
  return [check](const FieldValue& v, std::string_view) -> util::Result<bool> {
    return v.kind() == Kind::String && check(v.AsString());
  };
}

}  // namespace

// `required` rests on HasValue, so 0, false and "" fail it unless they came through an optional.
// The names are string literals and stay valid after the table is gone.
std::vector<std::pair<std::string_view, RuleFunc>> BuiltinRules() {
  return {
      {"required",
       [](const FieldValue& v, std::string_view) -> util::Result<bool> { return v.HasValue(); }},
      {"omitempty", [](const FieldValue&, std::string_view) -> util::Result<bool> { return true; }},
      {"len", Comparison(Compare::Len)},
      {"min", Comparison(Compare::Min)},
      {"max", Comparison(Compare::Max)},
      {"eq", Comparison(Compare::Eq)},
      {"ne", Comparison(Compare::Ne)},
      {"gt", Comparison(Compare::Gt)},
      {"gte", Comparison(Compare::Gte)},
      {"lt", Comparison(Compare::Lt)},
      {"lte", Comparison(Compare::Lte)},
      {"oneof", OneOf},
      {"email", TextRule(IsEmail)},
      {"uuid", TextRule(IsUuid)},
      {"hostname", TextRule(IsHostnameRfc952)},
      {"hostname_rfc1123", TextRule(IsHostnameRfc1123)},
      {"hostname_port", TextRule(IsHostnamePort)},
      {"dns_rfc1035_label", TextRule(IsDnsRfc1035Label)},
      {"base64", TextRule(IsBase64)},
      {"ip", TextRule(IsIP)},
      {"ipv4", TextRule(IsIPv4)},
      {"ipv6", TextRule(IsIPv6)},
  };
}

}  // namespace vorn::validator
