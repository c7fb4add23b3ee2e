/*
 * Defines the shared error values and builds protocol errors that carry ErrProtocol as their
 * cause, so callers can match the kind while the text gives the detail.
 */
#include "ssh/errors.h"

namespace vorn::ssh {

// The function-local static is built on the first call, so use during static initialization works
// and later calls return the same object.
#define VORN_SSH_SENTINEL(name, text)                           \
  const util::Error& name() {                                   \
    static const util::Error err = util::Error::Sentinel(text); \
    return err;                                                 \
  }

VORN_SSH_SENTINEL(ErrClosed, "ssh: connection closed")
VORN_SSH_SENTINEL(ErrHandshakeTimeout, "ssh: handshake deadline exceeded")
VORN_SSH_SENTINEL(ErrHostKeyRejected, "host key verification failed")
VORN_SSH_SENTINEL(ErrAuthFailed, "ssh: password refused")
VORN_SSH_SENTINEL(ErrProtocol, "ssh: protocol error")
VORN_SSH_SENTINEL(ErrCanceled, "ssh: operation canceled")
VORN_SSH_SENTINEL(ErrChannelClosed, "ssh: channel closed")
VORN_SSH_SENTINEL(ErrUnknownKeyType, "ssh: no public key of a supported type")

#undef VORN_SSH_SENTINEL

util::Error ProtocolError(std::string text) {
  return util::Error::WithCause(std::move(text), ErrProtocol());
}

}  // namespace vorn::ssh
