#pragma once

// Entry points for the fuzz targets and for tests that play a hostile peer: they feed
// untrusted bytes to the parsers of this layer without a network peer. Not for
// production use.

#include <optional>
#include <span>

#include "ssh/wire.h"
#include "util/error.h"

namespace vorn::ssh::detail {

// Feeds connection-protocol messages to a client that skipped the handshake and
// has a listener, a global request handler and an "audit" channel handler, then
// accepts whatever channels were offered and feeds the rest of the messages. Returns
// why the connection ended, if the messages ended it.
std::optional<util::Error> FeedConnectionMessages(std::span<const ByteView> messages);

}  // namespace vorn::ssh::detail
