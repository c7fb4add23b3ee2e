#pragma once

#include "util/error.h"

namespace vorn::ssh {

// Sentinels of this layer; every error that ends a connection wraps or is one of them
// so callers can tell a refused password from a network failure.
const util::Error& ErrClosed();            // "ssh: connection closed"
const util::Error& ErrHandshakeTimeout();  // "ssh: handshake deadline exceeded"
const util::Error& ErrHostKeyRejected();   // "host key verification failed"
const util::Error& ErrAuthFailed();        // "ssh: password refused"
const util::Error& ErrProtocol();          // "ssh: protocol error"
const util::Error& ErrCanceled();          // "ssh: operation canceled"
const util::Error& ErrChannelClosed();     // "ssh: channel closed"
const util::Error& ErrUnknownKeyType();    // "ssh: no public key of a supported type"

// A protocol violation that ends the connection, e.g. "ssh: bad packet length 9".
util::Error ProtocolError(std::string text);

}  // namespace vorn::ssh
