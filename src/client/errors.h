#pragma once

#include <string>

#include "api/server_error.h"
#include "util/error.h"

namespace vorn::client {

// The service refused the connect request because another session holds the same
// domain, subdomain or endpoint. Keeps the service's record.
struct TunnelAlreadyActiveError {
  api::ServerError server;

  // "Tunnel already active. Stop the existing session or use another
  // domain/subdomain/endpoint before starting a new tunnel.", followed by the request id
  // line when the service sent one.
  std::string Text() const;
  bool IsPermanent() const { return server.IsPermanent(); }
};

// The description by which the service says that the tunnel is already active.
inline constexpr std::string_view kTunnelAlreadyActiveDescription = "Tunnel already active";

// An `ErrTunnelAlreadyActive` error carrying a copy of `server`.
util::Error ErrTunnelAlreadyActive(api::ServerError server);
// True when `err` is or wraps an `ErrTunnelAlreadyActive`.
bool IsTunnelAlreadyActive(const util::Error& err);

// "Timed out": the tunnel did not come up in time.
const util::Error& ErrTimedOut();
// "Keepalive timeout": the node stopped answering keepalives.
const util::Error& ErrKeepAliveTimeout();
// "login session was replaced by a new one": the sign-in was renewed on this device.
const util::Error& ErrSessionReplaced();

// Whether repeating the work cannot help: an already active tunnel, an ended sign-in
// session, or a service error with a permanent code, also when wrapped.
bool IsPermanentError(const util::Error& err);

// True when the error reports use of a connection that was closed on this side.
bool IsClosedNetwork(const util::Error* err);

}  // namespace vorn::client
