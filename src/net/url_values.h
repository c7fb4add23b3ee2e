#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::net {

// Query parameters or form fields: each key with its values, keys kept sorted.
using UrlValues = std::map<std::string, std::vector<std::string>>;

// Percent-encoding of one query component: letters, digits and "-_.~" stay, a space
// becomes '+', every other byte "%XX".
std::string QueryEscape(std::string_view text);

// "a=1&b=x+y": keys in sorted order, each value of a key in turn, both escaped.
std::string EncodeUrlValues(const UrlValues& values);

}  // namespace vorn::net
