/*
 * Each function builds its error on the first call, in a function-local static whose
 * initialisation is thread-safe, and hands out a reference to that same object afterwards, so a
 * failure can be matched against it with util::Is, as LoadAny does.
 */
#include "session/errors.h"

namespace vorn::session {

const util::Error& ErrNotLoggedIn() {
  static const util::Error err = util::Error::Sentinel("not logged in");
  return err;
}

const util::Error& ErrSessionExpired() {
  static const util::Error err =
      util::Error::Sentinel("session expired or revoked, run `vorn login`");
  return err;
}

const util::Error& ErrLoginCancelled() {
  static const util::Error err = util::Error::Sentinel("login was cancelled");
  return err;
}

const util::Error& ErrLoginCancelledInBrowser() {
  static const util::Error err = util::Error::Sentinel("login was cancelled in the browser");
  return err;
}

const util::Error& ErrLoginTimeout() {
  static const util::Error err =
      util::Error::Sentinel("timed out waiting for browser confirmation");
  return err;
}

}  // namespace vorn::session
