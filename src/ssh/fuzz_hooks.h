#pragma once

// Entry points for the fuzz targets and for tests that play a hostile peer: they feed
// untrusted bytes to the parsers of this layer without a network peer. Not for
// production use.

#include <optional>
#include <span>

#include "ssh/wire.h"
#include "util/error.h"

namespace vorn::ssh::detail {

// How the client fed by FeedConnectionMessages comes to be logged in.
enum class Login {
  Skipped,  // it starts logged in
  Real,     // it asks for the service and sends a password; the messages answer that
};

// Feeds connection-protocol messages to a client that skipped the key exchange and
// has a listener, a global request handler and an "audit" channel handler, then
// accepts whatever channels were offered and feeds the rest of the messages. Returns
// why the connection ended, if the messages ended it.
std::optional<util::Error> FeedConnectionMessages(std::span<const ByteView> messages,
                                                  Login login = Login::Skipped);

}  // namespace vorn::ssh::detail
