#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::net {

// An address a browser or this program may fetch: http or https with a host, as curl's
// URL parser reads it.
struct WebAddress {
  std::string url;      // curl's normalised form, the one to use
  std::string display;  // without user, query and fragment, which may hold secrets
};

// nullopt for anything else: another scheme (mailto:, file:, javascript:), no host, or
// text that does not parse.
std::optional<WebAddress> ParseWebAddress(std::string_view text);

}  // namespace vorn::net
