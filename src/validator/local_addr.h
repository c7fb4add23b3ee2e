#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "validator/url.h"

namespace vorn::validator {

// Turns what a user types as the local address of an HTTP tunnel into a URL: a bare port
// ("8080") means 127.0.0.1; a missing scheme means http; schemes other than http and
// https become http; path and fragment are dropped. "unix:///path" names a socket.
util::Result<Url> ParseHttpAddr(std::string_view addr);

struct LocalAddr {
  std::string url;       // the URL's text form
  std::string hostPort;  // its host part, host and port as written
};

// The local address of a tunnel of `protocol` ("http", "tcp" or "ssh"). For "ssh" both
// texts are empty and the address is not examined.
util::Result<LocalAddr> ParseLocalAddr(std::string_view protocol, std::string_view addr);

}  // namespace vorn::validator
