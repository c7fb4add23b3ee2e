#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.h"

namespace vorn::net {

// DNS answers as they arrive from a server: every count, length and name in them is
// checked against the message before it is used.

// The CNAME target of `owner` in the answer section; nullopt when the answer holds none
// or cannot be read.
std::optional<std::string> FindCNAME(std::span<const std::uint8_t> msg, std::string_view owner);

// The IPv4 addresses of an A answer, each once, in answer order. Returns the resolver's
// status: ARES_SUCCESS, or why the answer could not be read (ARES_EBADRESP, ...).
int ParseAReply(std::span<const std::uint8_t> msg, std::vector<IpAddress>& addresses);

}  // namespace vorn::net
