#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/client.h"
#include "session/callback_server.h"
#include "session/credentials.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::session {

using namespace std::chrono_literals;

// How long Wait waits for the browser to come back.
inline constexpr std::chrono::milliseconds kLoginWaitLimit = 5min;
// How long Close lets requests in progress finish.
inline constexpr std::chrono::milliseconds kLoginShutdownGrace = 1s;

// What the caller of a browser sign-in supplies.
struct LoginOptions {
  std::string PortalURL;      // the portal's base address; the result page leads back to it
  std::string ClientType;     // "desktop"
  std::string ClientVersion;  // sent with the authorisation request and the code exchange
  std::string Hostname;       // this machine's name
};

// What the callback hands to Wait: a code, or the reason there is none.
struct callbackResult {
  std::string code;
  std::optional<util::Error> err;
};

// One browser sign-in in progress: a one-shot HTTP server on 127.0.0.1 that waits for
// the portal to send the browser back with an authorisation code, which Wait exchanges
// (with the PKCE verifier) for credentials. Not reused: a new sign-in makes a new one.
class PendingLogin {
 public:
  ~PendingLogin();
  PendingLogin(const PendingLogin&) = delete;
  PendingLogin& operator=(const PendingLogin&) = delete;

  // The portal address to open in the browser.
  const std::string& URL() const { return authURL; }
  // The loopback callback address ("http://127.0.0.1:<port>/callback").
  const std::string& RedirectURI() const { return redirectURI; }

  // Blocks until the sign-in ends: credentials, or ErrLoginCancelled (Close),
  // ErrLoginCancelledInBrowser, ErrLoginTimeout, the context's error, or
  // "exchange authorization code: ...". The server is gone once it returns. Call once.
  util::Result<Credentials> Wait(const util::ContextPtr& ctx);

  // Cancels a waiting Wait and stops the server, letting requests in progress finish
  // for up to 1 s. Safe any number of times, from any thread.
  void Close();

  // Shortens the 5-minute limit of Wait (tests).
  void SetWaitLimit(std::chrono::milliseconds limit) { waitLimit = limit; }

  // The single-slot result queue and the cancellation signal, shared with the callback
  // handler on the server's threads.
  struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<callbackResult> results;  // capacity 1; a later offer is dropped
    bool cancelled = false;
    bool contextDone = false;

    // Non-blocking: false when a result is already queued.
    bool Offer(callbackResult result);
  };

 private:
  friend util::Result<std::shared_ptr<PendingLogin>> StartLogin(std::shared_ptr<api::Client>,
                                                                const LoginOptions&,
                                                                CallbackServerLimits);
  PendingLogin() = default;

  std::shared_ptr<api::Client> cli;
  std::string clientVersion;
  std::string verifier;
  std::string redirectURI;
  std::string authURL;
  std::shared_ptr<CallbackServer> srv;
  std::shared_ptr<Signals> signals = std::make_shared<Signals>();
  std::once_flag closeOnce;
  std::chrono::milliseconds waitLimit = kLoginWaitLimit;
};

// Starts the callback server on 127.0.0.1 (a free port) and builds the authorisation
// address; returns as soon as the server listens. `cli` makes the code exchange.
// `limits` other than the defaults are for tests.
util::Result<std::shared_ptr<PendingLogin>> StartLogin(std::shared_ptr<api::Client> cli,
                                                       const LoginOptions& options,
                                                       CallbackServerLimits limits = {});

// The portal's sign-in address: the portal address without trailing "/", then
// "/client_login?" and the seven query keys in alphabetical order, form-encoded, with
// the S256 challenge of `verifier`.
std::string buildAuthorizeURL(const LoginOptions& options, std::string_view verifier,
                              std::string_view state, std::string_view redirectURI);

}  // namespace vorn::session
