#pragma once

#include <string_view>

namespace vorn::net {

// The standard reason phrase of an HTTP status ("Bad Gateway" for 502); empty for
// codes without one.
std::string_view StatusText(int code);

}  // namespace vorn::net
