/*
 * Builds the client's own errors and sorts errors for those who must decide whether to try again.
 * The already-active error is a type of its own, which carries the service's record and is
 * recognised by that type. The others are fixed objects, each built at the first call and handed
 * out by reference afterwards.
 */
#include "client/errors.h"

#include "api/validation_error.h"
#include "session/errors.h"

namespace vorn::client {

std::string TunnelAlreadyActiveError::Text() const {
  std::string text =
      "Tunnel already active. Stop the existing session or use another "
      "domain/subdomain/endpoint before starting a new tunnel.";
  // An id of "abc" adds a second line, "  Request ID: abc"; an empty id leaves the sentence alone.
  if (!server.RequestID.empty()) text += "\n  Request ID: " + server.RequestID;
  return text;
}

util::Error ErrTunnelAlreadyActive(api::ServerError server) {
  return util::Error::Of(TunnelAlreadyActiveError{std::move(server)});
}

bool IsTunnelAlreadyActive(const util::Error& err) {
  return util::As<TunnelAlreadyActiveError>(err) != nullptr;
}

const util::Error& ErrTimedOut() {
  static const util::Error err = util::Error::Sentinel("Timed out");
  return err;
}

const util::Error& ErrKeepAliveTimeout() {
  static const util::Error err = util::Error::Sentinel("Keepalive timeout");
  return err;
}

const util::Error& ErrSessionReplaced() {
  static const util::Error err = util::Error::Sentinel("login session was replaced by a new one");
  return err;
}

bool IsPermanentError(const util::Error& err) {
  // The client's own two cases come first; the rest is left to the api rule.
  if (IsTunnelAlreadyActive(err)) return true;
  if (util::Is(err, session::ErrSessionExpired())) return true;
  return api::IsPermanentError(err);
}

bool IsClosedNetwork(const util::Error* err) {
  // This matches the message text, so rewording that message where it is produced would make the
  // test fail silently.
  return err != nullptr &&
         err->Text().find("use of closed network connection") != std::string::npos;
}

}  // namespace vorn::client
