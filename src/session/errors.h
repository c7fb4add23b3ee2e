#pragma once

#include "util/error.h"

namespace vorn::session {

// Nothing is stored: "not logged in".
const util::Error& ErrNotLoggedIn();

// The stored session is gone or the service refused its refresh token; the user has to
// sign in again.
const util::Error& ErrSessionExpired();

// A browser sign-in was closed while it waited: "login was cancelled".
const util::Error& ErrLoginCancelled();
// The portal sent the browser back with an error: "login was cancelled in the browser".
const util::Error& ErrLoginCancelledInBrowser();
// No callback arrived in time: "timed out waiting for browser confirmation".
const util::Error& ErrLoginTimeout();

}  // namespace vorn::session
