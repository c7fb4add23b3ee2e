#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/token_source.h"
#include "session/credentials.h"
#include "session/file_lock.h"
#include "session/reuse_token_source.h"
#include "session/store.h"
#include "util/context.h"

namespace vorn::session {

using namespace std::chrono_literals;

// A cached token is refreshed once it is this close to its expiry.
inline constexpr std::chrono::minutes kRefreshMargin{5};
// The expiry warning starts this long before the refresh token runs out.
inline constexpr std::chrono::hours kExpiryWarningSpan{72};
// The shortest pause between two keep-alive refreshes.
inline constexpr std::chrono::seconds kMinKeepAliveDelay{30};

class Source;
using SourceOption = std::function<void(Source&)>;

// Takes the cross-process lock around every refresh.
SourceOption WithFileLock(FileLockPtr lock);

// The access tokens of one signed-in session, for the API client. Refreshes with the
// refresh grant when needed, after re-reading the stored credentials under the
// cross-process lock so that tokens another process refreshed are adopted rather than
// refreshed again; writes every new pair back to its store; recognises a dead session
// (ErrSessionExpired). Safe to use from several threads: one refresh runs at a time and
// every caller waiting for it takes its result (see ReuseTokenSource).
class Source : public api::TokenSource, public api::TokenInvalidator {
 public:
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // `ctx` ends this caller's wait: for the lock, the store, the service, or the refresh
  // another caller leads.
  util::Result<api::OAuthToken> Token(const util::ContextPtr& ctx) override;
  // Marks `refused` (empty: the current access token) as refused by the service: it is
  // never handed out again, and the next Token refreshes unless a newer token is stored.
  // Returns at once, also while a refresh runs.
  void Invalidate(const std::string& refused) override;

  // Refreshes every `keepAliveDelay(interval)` until `ctx` ends; each failure goes to
  // `onError` (when given) and the next cycle tries again. A refresh in progress ends
  // with `ctx`, and nothing is reported once `ctx` has ended.
  void KeepAlive(const util::ContextPtr& ctx, std::chrono::nanoseconds interval,
                 const std::function<void(const util::Error&)>& onError);

  // A copy of the credentials in use.
  session::Credentials Credentials() const;
  std::string Location() const;

  // The pause before the next keep-alive refresh: `interval`, or half the time left
  // until the refresh token expires when that is shorter (never under 30 s).
  std::chrono::nanoseconds keepAliveDelay(std::chrono::nanoseconds interval) const;

 private:
  friend std::shared_ptr<Source> NewSource(StorePtr, session::Credentials,
                                           std::shared_ptr<api::Client>, std::string,
                                           const std::vector<SourceOption>&);
  friend SourceOption WithFileLock(FileLockPtr);
  friend class refresher;

  Source() = default;

  // One refresh; ReuseTokenSource makes sure that only one runs at a time.
  util::Result<api::OAuthToken> refresh(const util::ContextPtr& ctx);
  util::Result<api::OAuthToken> refreshLocked(const util::ContextPtr& ctx, bool force,
                                              const std::string& rejected);
  util::Result<api::OAuthToken> adoptAfterInvalidGrant(const util::ContextPtr& ctx,
                                                       const session::Credentials& refused);
  void setCredentials(const session::Credentials& record);
  void warnIfExpiresSoon(const session::Credentials& creds);

  // Guards the data below it, never a refresh: the lock, the store and the service are
  // waited for without it.
  mutable std::mutex mu;
  session::Credentials creds;
  bool force = false;
  std::string rejected;

  // Set once, before the source is handed out.
  FileLockPtr lock;
  StorePtr store;
  std::shared_ptr<api::Client> cli;
  std::string clientVersion;
  std::shared_ptr<api::TokenSource> refresherSource;
  std::shared_ptr<ReuseTokenSource> reuse;
  std::once_flag warnOnce;
};

// A source for `creds` as loaded from `store`; `cli` reaches the token endpoint.
std::shared_ptr<Source> NewSource(StorePtr store, session::Credentials creds,
                                  std::shared_ptr<api::Client> cli, std::string clientVersion,
                                  const std::vector<SourceOption>& options = {});

// The bearer token of a record.
api::OAuthToken toOAuth2(const session::Credentials& creds);

// "Mon, 02 Jan 2006 15:04:05 MST" in the machine's time zone.
std::string FormatRFC1123Local(std::chrono::system_clock::time_point t);

}  // namespace vorn::session
