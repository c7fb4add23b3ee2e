#pragma once

#include <span>
#include <string>
#include <string_view>

#include "api/catalogue/op.h"
#include "api/list_options.h"
#include "util/error.h"

namespace vorn::api {

// `text` as one path segment: every byte but the unreserved A-Z a-z 0-9 "-" "." "_" "~"
// percent-encoded, "/" included.
std::string EscapePathSegment(std::string_view text);

// `format` with each "%d" replaced by the next identifier in decimal and each "%s" by the
// next text as one escaped segment. A text that is empty, "." or ".." is refused: the
// HTTP layer would drop or fold such a segment and the request would reach the parent
// path ("v1/passwords/folders/.." is the list of folders).
util::Result<std::string> FormatPath(std::string_view format, std::span<const PathArg> args);

// Query keys whose values are credentials; they are blanked wherever a URL is written
// into a log line or an error text.
bool IsSecretQueryKey(std::string_view key);
// The query with the values of secret keys replaced; nullopt when it holds none.
std::optional<Query> RedactedQuery(const Query& query);

}  // namespace vorn::api
