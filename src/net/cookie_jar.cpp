#include "net/cookie_jar.h"

#include <curl/curl.h>

#include "net/curl_global.h"

namespace vorn::net {

CookieJar::CookieJar() {
  EnsureCurlGlobalInit();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;  // out of memory: transfers run without cookies
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CookieJar::Lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CookieJar::Unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  // Name resolution and TLS sessions are not shared: connections are opened by the
  // application's own dialer and reused per transport.
  share_ = share;
}

CookieJar::~CookieJar() {
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void CookieJar::Lock(void*, int data, int, void* self) {
  auto* jar = static_cast<CookieJar*>(self);
  jar->locks_[static_cast<std::size_t>(data) % jar->locks_.size()].lock();
}

void CookieJar::Unlock(void*, int data, void* self) {
  auto* jar = static_cast<CookieJar*>(self);
  jar->locks_[static_cast<std::size_t>(data) % jar->locks_.size()].unlock();
}

}  // namespace vorn::net
