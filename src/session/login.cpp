/*
 * Signs the user in through the browser. StartLogin binds the loopback server, creates the state
 * and the PKCE verifier and builds the portal address. The callback handler, on a server thread,
 * checks the state and offers a code or an error to the shared Signals, where Wait sleeps until a
 * result, a Close, the context's end or the deadline wakes it. Wait then stops the server and,
 * given a code, exchanges it together with the verifier for credentials.
 */
#include "session/login.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include "net/url_values.h"
#include "session/callback_page.h"
#include "session/errors.h"
#include "session/pkce.h"

namespace vorn::session {
namespace {

constexpr std::string_view kCallbackPath = "/callback";

// Equal lengths and all bytes equal, in time that does not depend on where they differ.
bool SameState(const std::string& got, const std::string& want) {
  // The size test must come first: CRYPTO_memcmp reads got.size() bytes from both strings.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

std::string FirstParam(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

// The one route of the callback server.
httplib::Server::Handler callbackHandler(std::string state, std::string portalURL,
                                         std::shared_ptr<PendingLogin::Signals> signals) {
  return [state = std::move(state), portalURL = std::move(portalURL), signals = std::move(signals)](
             const httplib::Request& req, httplib::Response& res) {
    // A request without this sign-in's state is answered with 400 and never reaches the signals,
    // so it cannot end the wait.
    if (!SameState(FirstParam(req, "state"), state)) {
      res.status = 400;
      res.set_content("invalid state", "text/plain; charset=utf-8");
      return;
    }
    std::string code = FirstParam(req, "code");
    callbackPageData page = ConfirmedPage(portalURL);
    callbackResult result;
    if (!FirstParam(req, "error").empty()) {
      result.err = ErrLoginCancelledInBrowser();
      page = CancelledPage(portalURL);
    } else if (code.empty()) {
      // Nothing is offered here, so Wait keeps waiting for a complete callback.
      res.status = 400;
      res.set_content("code is missing", "text/plain; charset=utf-8");
      return;
    } else {
      result.code = std::move(code);
    }
    // The returned bool is ignored: a repeated callback gets its page too, but the first result
    // stands.
    signals->Offer(std::move(result));
    res.status = 200;
    res.set_content(RenderCallbackPage(page), "text/html; charset=utf-8");
  };
}

}  // namespace

bool PendingLogin::Signals::Offer(callbackResult result) {
  {
    std::lock_guard lock(mu);
    if (results) return false;
    results = std::move(result);
  }
  cv.notify_all();
  return true;
}

std::string buildAuthorizeURL(const LoginOptions& options, std::string_view verifier,
                              std::string_view state, std::string_view redirectURI) {
  const net::UrlValues query = {
      {"client_type", {options.ClientType}},
      {"client_version", {options.ClientVersion}},
      {"code_challenge", {S256Challenge(verifier)}},
      {"code_challenge_method", {"S256"}},
      {"hostname", {options.Hostname}},
      {"redirect_uri", {std::string(redirectURI)}},
      {"state", {std::string(state)}},
  };
  std::string_view portal = options.PortalURL;
  while (!portal.empty() && portal.back() == '/') portal.remove_suffix(1);
  return fmt::format("{}/client_login?{}", portal, net::EncodeUrlValues(query));
}

util::Result<std::shared_ptr<PendingLogin>> StartLogin(std::shared_ptr<api::Client> cli,
                                                       const LoginOptions& options,
                                                       CallbackServerLimits limits) {
  auto state = RandomToken();
  if (!state) return util::Fail(state.error());

  auto srv = CallbackServer::Listen(limits);
  if (!srv) return util::Fail(util::Error::Wrap("listen for browser callback", srv.error()));

  auto verifier = RandomToken();
  if (!verifier) return util::Fail(verifier.error());

  // The constructor is private, so make_shared could not call it; StartLogin is a friend.
  std::shared_ptr<PendingLogin> login(new PendingLogin());
  login->cli = std::move(cli);
  login->clientVersion = options.ClientVersion;
  login->verifier = std::move(*verifier);
  // The port is known only now that the server is bound. The exchange in Wait repeats this exact
  // string, as OAuth requires.
  login->redirectURI = fmt::format("http://127.0.0.1:{}{}", (*srv)->Port(), kCallbackPath);
  login->authURL = buildAuthorizeURL(options, login->verifier, *state, login->redirectURI);
  (*srv)->Route(std::string(kCallbackPath),
                callbackHandler(*state, options.PortalURL, login->signals));
  (*srv)->Start();
  login->srv = std::move(*srv);
  return login;
}

PendingLogin::~PendingLogin() {
  Close();
}

void PendingLogin::Close() {
  // Wait and the destructor come through here as well as outside callers; the flag makes sure the
  // server is stopped only once.
  std::call_once(closeOnce, [this] {
    {
      std::lock_guard lock(signals->mu);
      signals->cancelled = true;
    }
    signals->cv.notify_all();
    if (srv) srv->Stop(kLoginShutdownGrace);
  });
}

util::Result<Credentials> PendingLogin::Wait(const util::ContextPtr& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  util::Context::CallbackId registration = 0;
  if (ctx) {
    // Captures the shared signals and not this, so a late callback touches no destroyed
    // PendingLogin.
    registration = ctx->OnDone([signals = signals] {
      {
        std::lock_guard lock(signals->mu);
        signals->contextDone = true;
      }
      signals->cv.notify_all();
    });
  }

  std::optional<callbackResult> result;
  std::optional<util::Error> failure;
  {
    std::unique_lock lock(signals->mu);
    signals->cv.wait_until(lock, deadline, [&] {
      return signals->cancelled || signals->results.has_value() || signals->contextDone;
    });
    // The order settles ties: a Close wins over a result already queued, and a result wins over a
    // context that ended at the same time.
    if (signals->cancelled) {
      failure = ErrLoginCancelled();
    } else if (signals->results) {
      // The moved-from optional still has a value, so a later Offer is still refused.
      result = std::move(signals->results);
    } else if (signals->contextDone) {
      failure = ctx->Err().value_or(util::ErrCanceled());
    } else {
      failure = ErrLoginTimeout();
    }
  }
  if (ctx) ctx->RemoveOnDone(registration);
  // The outcome is already in the locals, so the cancelled flag set by Close cannot change it.
  Close();

  if (failure) return util::Fail(*failure);
  if (result->err) return util::Fail(*result->err);

  const net::UrlValues form = {
      {"grant_type", {"authorization_code"}}, {"code", {result->code}},
      {"code_verifier", {verifier}},          {"redirect_uri", {redirectURI}},
      {"client_version", {clientVersion}},
  };
  auto answer = cli->InternalCli.LoginToken(form, ctx);
  if (!answer) return util::Fail(util::Error::Wrap("exchange authorization code", answer.error()));
  if (answer->AccessToken.empty()) {
    return util::Fail("exchange authorization code: the service answered without an access token");
  }
  return credentialsFromResponse(*answer, std::chrono::system_clock::now());
}

}  // namespace vorn::session
