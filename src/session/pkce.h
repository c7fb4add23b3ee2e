#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vorn::session {

// 32 bytes from the system's secure random source, base64url without padding (43
// characters): the state and the PKCE verifier of a browser sign-in.
util::Result<std::string> RandomToken();

// The S256 code challenge of a PKCE verifier: base64url without padding of its SHA-256.
std::string S256Challenge(std::string_view verifier);

}  // namespace vorn::session
