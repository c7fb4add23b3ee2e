#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::ssh {

// Text the peer chose (algorithm names, banners, error and disconnect texts), made
// fit for a log line, an error text or a terminal: control characters (C0, DEL and
// C1) and bytes that are not UTF-8 become '?', and a text longer than `maxBytes` is
// cut at a character boundary and ends in "...". With `multiLine` (banners) line
// breaks and tabs stay and carriage returns go.
std::string PeerText(std::string_view text, std::size_t maxBytes = 256, bool multiLine = false);

}  // namespace vorn::ssh
