/*
 * Supplies the access tokens of one session and renews them with the refresh grant. Token asks the
 * reusing cache, which calls back through refresher into refresh when its token is stale; refresh
 * runs refreshLocked under the cross-process lock, and that either adopts the stored pair or gets
 * a new one from the service and saves it. Invalidate notes the refused token under mu, and the
 * next refresh uses that note to reject the same token if the store still holds it. KeepAlive
 * drives this path on a timer.
 */
#include "session/source.h"

#include <fmt/format.h>

#include <ctime>

#include "api/client_login_error.h"
#include "net/url_values.h"
#include "session/errors.h"
#include "util/log.h"

namespace vorn::session {

using std::chrono::system_clock;

// The refreshing side of the reusing source: asks its Source for fresh tokens.
class refresher : public api::TokenSource {
 public:
  explicit refresher(Source* s) : s(s) {}
  util::Result<api::OAuthToken> Token(const util::ContextPtr& ctx) override {
    return s->refresh(ctx);
  }

 private:
  // A plain pointer, because the Source owns this object through refresherSource; a shared one
  // would form a cycle and neither would be freed.
  Source* s;
};

api::OAuthToken toOAuth2(const session::Credentials& creds) {
  api::OAuthToken t;
  t.AccessToken = creds.AccessToken;
  t.TokenType = "Bearer";
  t.RefreshToken = creds.RefreshToken;
  // An unset expiry means the token does not expire, as the service never sends one.
  if (!creds.Expiry.IsZero()) t.Expiry = creds.Expiry.ToSystem();
  return t;
}

std::string FormatRFC1123Local(system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  // If the local conversion fails, the time is given in UTC rather than from an empty tm.
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  // Without a zone name the numeric offset stands in: -12600 seconds gives "-0330". The sign is
  // printed apart, so hours and minutes are taken from the absolute value.
  if (zone.empty()) {
    const long off = tm.tm_gmtoff;
    zone = fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', std::abs(off) / 3600,
                       std::abs(off) % 3600 / 60);
  }
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kDays[tm.tm_wday % 7],
                     tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, zone);
}

SourceOption WithFileLock(FileLockPtr lock) {
  return [lock = std::move(lock)](Source& s) { s.lock = lock; };
}

std::shared_ptr<Source> NewSource(StorePtr store, session::Credentials creds,
                                  std::shared_ptr<api::Client> cli, std::string clientVersion,
                                  const std::vector<SourceOption>& options) {
  std::shared_ptr<Source> s(new Source());
  s->store = std::move(store);
  s->cli = std::move(cli);
  s->clientVersion = std::move(clientVersion);
  s->creds = std::move(creds);
  s->refresherSource = std::make_shared<refresher>(s.get());
  for (const auto& option : options) option(*s);
  // Reads s->creds because the parameter has been moved from. Seeding the cache lets a token that
  // is still good be handed out without touching the store or the service.
  s->reuse =
      std::make_shared<ReuseTokenSource>(toOAuth2(s->creds), s->refresherSource, kRefreshMargin);
  return s;
}

util::Result<api::OAuthToken> Source::Token(const util::ContextPtr& ctx) {
  return reuse->Token(ctx);
}

void Source::Invalidate(const std::string& refused) {
  std::string token;
  {
    // The note must be in place before Forget empties the cache. In the other order a refresh
    // could start in between with force unset and adopt the refused token from the store again.
    // The scope ends first so that mu is not held during Forget.
    std::lock_guard l(mu);
    force = true;
    rejected = refused.empty() ? creds.AccessToken : refused;
    token = rejected;
  }
  reuse->Forget(token);
}

session::Credentials Source::Credentials() const {
  std::lock_guard l(mu);
  return creds;
}

std::string Source::Location() const {
  return store->Location();
}

void Source::setCredentials(const session::Credentials& record) {
  std::lock_guard l(mu);
  creds = record;
}

util::Result<api::OAuthToken> Source::refresh(const util::ContextPtr& ctx) {
  bool forced = false;
  std::string refused;
  {
    // Consumed by this attempt, whatever comes of it, unless the caller gives up.
    std::lock_guard l(mu);
    forced = force;
    refused = rejected;
    force = false;
    rejected.clear();
  }

  std::optional<api::OAuthToken> token;
  // The locked step reports only a status, so the token leaves through the captured variable; the
  // dereference at the end relies on success meaning that the step ran.
  auto st = DoLocked(
      lock,
      [&]() -> util::Status {
        auto t = refreshLocked(ctx, forced, refused);
        if (!t) return util::Fail(t.error());
        token = std::move(*t);
        return util::Ok();
      },
      ctx);
  if (!st) {
    if (forced && ctx && ctx->Done()) {
      // Whoever refreshes next must not take the refused token for a good one. A
      // refusal noted meanwhile is the newer news and stays.
      std::lock_guard l(mu);
      if (!force) {
        force = true;
        rejected = refused;
      }
    }
    return util::Fail(st.error());
  }
  return std::move(*token);
}

util::Result<api::OAuthToken> Source::refreshLocked(const util::ContextPtr& ctx, bool forced,
                                                    const std::string& refused) {
  auto loaded = store->Load(ctx);
  if (!loaded) {
    // Another process signed out or found the session dead.
    if (util::Is(loaded.error(), ErrNotLoggedIn())) return util::Fail(ErrSessionExpired());
    return util::Fail(util::Error::Wrap("read credentials", loaded.error()));
  }
  // From here on Credentials and keepAliveDelay see what the store holds, even if the refresh
  // below fails.
  setCredentials(*loaded);

  // A stored token with an hour left is normally adopted without asking the service. After a
  // refusal of token A, a stored A is refreshed despite its hour, while a stored B, written by
  // another process, is still adopted.
  const bool usable =
      loaded->accessValid(kRefreshMargin) && !(forced && loaded->AccessToken == refused);
  if (!usable) {
    // A refresh token spent on tokens that cannot be stored would end the session.
    if (auto writable = store->Save(*loaded, ctx); !writable) {
      return util::Fail(util::Error::Wrap(
          fmt::format("credentials storage is not writable ({})", store->Location()),
          writable.error()));
    }
    const net::UrlValues form = {
        {"grant_type", {"refresh_token"}},
        {"refresh_token", {loaded->RefreshToken}},
        {"client_version", {clientVersion}},
    };
    auto answer = cli->InternalCli.LoginToken(form, ctx);
    if (!answer) {
      const auto* loginError = util::As<api::ClientLoginError>(answer.error());
      // Only this code says that the refresh token itself was turned down. Other failures, such as
      // a network error, leave the stored session alone so that a later attempt can use it.
      if (loginError != nullptr && loginError->Code == api::kInvalidGrant) {
        return adoptAfterInvalidGrant(ctx, *loaded);
      }
      return util::Fail(util::Error::Wrap("refresh session", answer.error()));
    }
    if (answer->AccessToken.empty()) {
      return util::Fail("refresh session: the service answered without an access token");
    }
    session::Credentials fresh = credentialsFromResponse(*answer, system_clock::now());
    // An answer may leave out what did not change; an empty refresh token stored would
    // end the session at the next refresh.
    if (answer->RefreshToken.empty()) {
      fresh.RefreshToken = loaded->RefreshToken;
      fresh.RefreshExpiry = loaded->RefreshExpiry;
    }
    if (!answer->Session) {
      fresh.SessionID = loaded->SessionID;
      fresh.ClientType = loaded->ClientType;
      fresh.TeamID = loaded->TeamID;
      fresh.Hostname = loaded->Hostname;
    }
    // Memory changes only after the save succeeds; on failure creds stays at the loaded record and
    // the caller gets the error instead of a token.
    if (auto saved = store->Save(fresh, ctx); !saved) {
      return util::Fail(util::Error::Wrap(fmt::format("save credentials ({})", store->Location()),
                                          saved.error()));
    }
    setCredentials(fresh);
    warnIfExpiresSoon(fresh);
    return toOAuth2(fresh);
  }
  return toOAuth2(*loaded);
}

util::Result<api::OAuthToken> Source::adoptAfterInvalidGrant(
    const util::ContextPtr& ctx, const session::Credentials& refusedCreds) {
  auto stored = store->Load(ctx);
  // Tells a dead session from a lost race. If the store still holds the refresh token that was
  // turned down, nobody replaced it and the record goes. A different one belongs to another
  // process and must not be deleted.
  if (stored && stored->RefreshToken == refusedCreds.RefreshToken) {
    // A failed delete is only logged, since the session is over either way.
    if (auto deleted = store->Delete(ctx); !deleted) {
      log::Debug("Failed to delete dead session from {}: {}", store->Location(),
                 deleted.error().Text());
    }
    return util::Fail(ErrSessionExpired());
  }
  // No margin here: a token with two minutes left is still returned, although the cache will count
  // it as stale and refresh on the next call.
  if (stored && stored->accessValid(std::chrono::nanoseconds::zero())) {
    // Another process signed in or refreshed meanwhile.
    setCredentials(*stored);
    return toOAuth2(*stored);
  }
  return util::Fail(ErrSessionExpired());
}

void Source::warnIfExpiresSoon(const session::Credentials& record) {
  if (record.RefreshExpiry.IsZero()) return;
  const auto expiry = record.RefreshExpiry.ToSystem();
  // An expiry already past gives a negative difference and so warns as well. The once flag belongs
  // to the Source, so later refreshes do not repeat the message.
  if (expiry - system_clock::now() > kExpiryWarningSpan) return;
  std::call_once(warnOnce, [&] {
    log::Warn("Session expires at {}, run `vorn login` to sign in again",
              FormatRFC1123Local(expiry));
  });
}

std::chrono::nanoseconds Source::keepAliveDelay(std::chrono::nanoseconds interval) const {
  api::Time refreshExpiry;
  {
    std::lock_guard l(mu);
    refreshExpiry = creds.RefreshExpiry;
  }
  // With an interval of one hour and ten hours left, half is five hours and the interval wins;
  // with 90 minutes left the pause is 45 minutes. With 40 seconds left, half would be 20 and is
  // raised to 30.
  if (refreshExpiry.IsZero()) return interval;
  const auto now = system_clock::now();
  const auto expiry = refreshExpiry.ToSystem();
  std::chrono::nanoseconds half = kMinKeepAliveDelay;
  if (expiry > now)
    half = std::max<std::chrono::nanoseconds>((expiry - now) / 2, kMinKeepAliveDelay);
  return std::min(interval, half);
}

void Source::KeepAlive(const util::ContextPtr& ctx, std::chrono::nanoseconds interval,
                       const std::function<void(const util::Error&)>& onError) {
  const util::ContextPtr done = ctx ? ctx : util::Context::Background();
  while (true) {
    // Computed anew in each cycle, because a refresh may have moved the refresh token's expiry.
    const auto delay = keepAliveDelay(interval);
    if (done->WaitFor(std::chrono::duration_cast<util::Context::Clock::duration>(delay))) return;
    // Without this, Token would return the cached token while it is good and nothing would be
    // renewed. The empty string stands for the current access token, so a newer one in the store
    // is adopted instead of refreshed.
    Invalidate("");
    auto token = Token(done);
    // Whoever ended the keep-alive has moved on; a failure now is its own doing.
    if (done->Done()) return;
    if (!token && onError) onError(token.error());
  }
}

}  // namespace vorn::session
