// The validator's rules and the URL and local-address parsers on any text.
// Input: [selector][rules "\n" value] for the rules, [selector][text] for the parsers.
// A URL that parses must print as text that the same parser reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "validator/local_addr.h"
#include "validator/rule_spec.h"
#include "validator/url.h"
#include "validator/validate.h"

namespace {

using namespace vorn::validator;

// A request URI has no fragment: a "#" stays in its query, so only ParseRequestUri reads
// its text back the same way.
void CheckReprint(const vorn::util::Result<Url>& first,
                  vorn::util::Result<Url> (*parse)(std::string_view) = ParseUrl) {
  if (!first) return;
  const std::string text = first->String();
  auto again = parse(text);
  if (!again) std::abort();  // printed a URL its own parser refuses
  if (again->String() != text) std::abort();
}

void Rules(std::string_view input) {
  const std::size_t nl = input.find('\n');
  const std::string_view rules = input.substr(0, nl);
  const std::string value(nl == std::string_view::npos ? "" : input.substr(nl + 1));
  (void)ParseRules(rules);
  RecordView record{"Fuzz", {}};
  record.fields.push_back({"Value", "value", rules, FieldValue::Of(value)});
  (void)Default().Validate(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      Rules(text);
      break;
    case 1:
      CheckReprint(ParseUrl(text));
      break;
    case 2:
      CheckReprint(ParseRequestUri(text), ParseRequestUri);
      break;
    case 3:
      CheckReprint(ParseHttpAddr(text));
      break;
    case 4:
      (void)ParseLocalAddr("http", text);
      (void)ParseLocalAddr("tcp", text);
      break;
    default:
      (void)ParseLocalAddr(text, "127.0.0.1:80");
      break;
  }
  return 0;
}
