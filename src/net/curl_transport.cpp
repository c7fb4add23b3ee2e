#include "net/curl_transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "net/ascii.h"
#include "net/cancel_signal.h"
#include "net/cookie_jar.h"
#include "net/curl_global.h"
#include "net/http_status.h"
#include "net/socket_connect.h"

namespace vorn::net {

struct CurlTransport::Session {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  SteadyClock::time_point lastUsed;
  bool cookieEngine = false;

  ~Session() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

using std::chrono::milliseconds;

// Curl resolves nothing itself: every host is "connected to" 127.0.0.1 as far as curl
// knows, and the open-socket callback dials the real host with the application's dialer.
// TLS name checks and Host headers still use the URL's host.
constexpr const char* kConnectToEveryHost = "::127.0.0.1:";

struct CurlList {
  curl_slist* head = nullptr;
  ~CurlList() { curl_slist_free_all(head); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(head, line.c_str());
    if (next == nullptr) return false;
    head = next;
    return true;
  }
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

#ifdef CURLU_PUNYCODE
constexpr unsigned kHostFlags = CURLU_PUNYCODE;
#else
constexpr unsigned kHostFlags = 0;
#endif

// Per-request state shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const CurlTransportOptions* options = nullptr;
  util::ContextPtr ctx;

  std::optional<util::Error> dialError;
  bool tlsPending = false;
  SteadyClock::time_point dialedAt;
  curl_off_t appConnectAtDial = 0;

  HttpResponse response;
  bool tooLarge = false;

  // A 2xx body goes to the request's sink instead of into `response`.
  const std::function<bool(const HttpResponse&, std::string_view)>* sink = nullptr;
  bool sinkStopped = false;
  bool Streaming() const {
    return sink != nullptr && *sink && response.statusCode >= 200 && response.statusCode <= 299;
  }

  // Redirects of a request with credentials stay on its host.
  bool guardRedirects = false;
  std::optional<util::Error> redirectRefused;
};

bool IsHttpsUrl(const char* url) {
  if (url == nullptr) return false;
  std::string_view u(url);
  if (u.size() < 8) return false;
  std::string scheme;
  for (char c : u.substr(0, 8))
    scheme += static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  auto fail = [&](std::string text) {
    t->dialError = util::Error(std::move(text));
    return CURL_SOCKET_BAD;
  };
  // The port curl would connect to is the URL's; the host is the URL's too (see
  // kConnectToEveryHost), read from the URL being fetched now (redirects included).
  std::uint16_t port = 0;
  if (address->family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  } else if (address->family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  }
  char* current = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
  UrlHandle url;
  if (current == nullptr || curl_url_set(url.h, CURLUPART_URL, current, 0) != CURLUE_OK) {
    return fail("invalid URL");
  }
  auto host = url.Get(CURLUPART_HOST, kHostFlags);
  if (!host || host->empty()) return fail("missing host in URL");
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
    if (auto zone = url.Get(CURLUPART_ZONEID)) *host += "%" + *zone;
  }
  auto conn = t->options->dial(t->ctx, "tcp", JoinHostPort(*host, std::to_string(port)));
  if (!conn) {
    t->dialError = conn.error();
    return CURL_SOCKET_BAD;
  }
  t->dialedAt = SteadyClock::now();
  t->tlsPending = IsHttpsUrl(current);
  curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &t->appConnectAtDial);
  return conn->Release();
}

// Adds to the store of a connection's TLS context, which curl fills with the system's
// authorities too: before calling this, or after it in the versions that load them only
// once the handshake has begun (Debian 12's among them; a store curl keeps for the
// handle's next connection is then this one, with the user's). CURLOPT_CAINFO would
// take the system bundle's place instead.
CURLcode AddExtraTrust(CURL*, void* sslCtx, void* trust) {
  static_cast<const ExtraTrust*>(trust)->AddTo(
      SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx)));
  return CURLE_OK;
}

std::size_t NoUploadData(char*, std::size_t, std::size_t, void*) {
  return 0;
}

int SocketAlreadyConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  return text;
}

// Whether a redirect from `from` to `location` (absolute or relative) may carry the
// request's credentials: only to the same host and port, or from http to https on the
// same host. Otherwise the refusal.
std::optional<util::Error> RefuseRedirect(const char* from, const std::string& location) {
  UrlHandle source, target;
  if (from == nullptr || curl_url_set(source.h, CURLUPART_URL, from, 0) != CURLUE_OK ||
      curl_url_set(target.h, CURLUPART_URL, from, 0) != CURLUE_OK ||
      curl_url_set(target.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return util::Error("refusing to follow a redirect with credentials to an unreadable address");
  }
  auto scheme = source.Get(CURLUPART_SCHEME), newScheme = target.Get(CURLUPART_SCHEME);
  auto host = source.Get(CURLUPART_HOST, kHostFlags),
       newHost = target.Get(CURLUPART_HOST, kHostFlags);
  auto port = source.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto newPort = target.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  bool sameHost = host && newHost && Lowered(*host) == Lowered(*newHost);
  bool sameOrigin = sameHost && scheme == newScheme && port == newPort;
  bool upgrade = sameHost && scheme == "http" && newScheme == "https";
  if (sameOrigin || upgrade) return std::nullopt;
  std::string origin = newScheme.value_or("") + "://" + newHost.value_or("");
  if (auto explicitPort = target.Get(CURLUPART_PORT)) origin += ":" + *explicitPort;
  return util::Error("refusing to follow a redirect to " + origin +
                     ": the request carries credentials");
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() && t->Streaming()) {
    if (!(*t->sink)(t->response, {})) {
      t->sinkStopped = true;
      return 0;
    }
    return size * n;
  }
  if (line.empty() && t->guardRedirects && IsRedirect(t->response.statusCode)) {
    // The end of a redirect's head, before curl follows it.
    if (auto location = t->response.headers.Get("Location"); location && !location->empty()) {
      char* current = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      if (auto refused = RefuseRedirect(current, *location)) {
        t->redirectRefused = std::move(refused);
        return 0;  // curl stops with a write error
      }
    }
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 1xx): start over.
    t->response.headers.Clear();
    auto sp = line.find(' ');
    t->response.proto = std::string(line.substr(0, sp));
    int code = 0;
    std::string reason;
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
      if (rest.size() > 4) reason = std::string(rest.substr(4));
    }
    if (reason.empty()) reason = std::string(StatusText(code));
    t->response.statusCode = code;
    t->response.status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.Add(line.substr(0, colon), std::string(value));
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (t->Streaming()) {
    if (!(*t->sink)(t->response, std::string_view(data, len))) {
      t->sinkStopped = true;
      return 0;
    }
    return len;
  }
  if (t->response.body.size() + len > t->options->maxResponseBytes) {
    t->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.body.append(data, len);
  return len;
}

bool IsValidMethod(std::string_view method) {
  return IsValidHeaderName(method);
}

std::string CurlFailureText(CURLcode code, const char* errbuf) {
  if (code == CURLE_TOO_MANY_REDIRECTS) return "stopped after too many redirects";
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

}  // namespace

CurlTransport::CurlTransport(CurlTransportOptions options)
    : options_(std::move(options)),
      extraTrust_(options_.caFile.empty() ? std::shared_ptr<const ExtraTrust>()
                                          : ExtraTrust::Load(options_.caFile)) {
  EnsureCurlGlobalInit();
  if (!options_.dial) options_.dial = DialContext;
}

CurlTransport::~CurlTransport() = default;

void CurlTransport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Session>> doomed;
  {
    std::lock_guard lock(mu_);
    doomed.swap(idle_);
  }
}

std::unique_ptr<CurlTransport::Session> CurlTransport::Acquire() {
  std::vector<std::unique_ptr<Session>> doomed;
  std::unique_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    auto oldest = SteadyClock::now() - options_.idleConnTimeout;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->lastUsed < oldest) {
        doomed.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (!idle_.empty()) {
      session = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (session) return session;
  session = std::make_unique<Session>();
  session->easy = curl_easy_init();
  session->multi = curl_multi_init();
  if (session->easy == nullptr || session->multi == nullptr) return nullptr;
  curl_multi_setopt(session->multi, CURLMOPT_MAXCONNECTS, 1L);
  return session;
}

void CurlTransport::Release(std::unique_ptr<Session> session) {
  if (!session) return;
  // Detach the cookie jar (the handle may outlive it in the pool) and forget the
  // finished request's buffers; connections stay with the multi handle. Options are
  // not reset wholesale: every request sets all it uses (and curl_easy_reset would drop
  // the cookie-file list without freeing it).
  CURL* easy = session->easy;
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  if (!options_.keepAlive) return;
  session->lastUsed = SteadyClock::now();
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.maxIdleConns) idle_.push_back(std::move(session));
}

util::Result<HttpResponse> CurlTransport::RoundTrip(const HttpRequest& request) {
  if (!IsValidMethod(request.method)) {
    return util::Fail("net/http: invalid method \"" + request.method + "\"");
  }
  if (!extraTrust_) return util::Fail(extraTrust_.error());
  UrlHandle parsed;
  if (curl_url_set(parsed.h, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return util::Fail("invalid URL");
  }
  auto scheme = parsed.Get(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return util::Fail("unsupported protocol scheme \"" + scheme.value_or("") + "\"");
  }

  CurlList headers;
  bool hasAccept = false, hasContentType = false, hasExpect = false, hasAcceptEncoding = false;
  bool hasCredentials = request.bodyHasCredentials;
  for (const auto& [name, value] : request.headers.Lines()) {
    if (!IsValidHeaderName(name)) {
      return util::Fail("net/http: invalid header field name \"" + name + "\"");
    }
    if (!IsValidHeaderValue(value)) {
      return util::Fail("net/http: invalid header field value for \"" + name + "\"");
    }
    hasAccept |= name == "Accept";
    hasContentType |= name == "Content-Type";
    hasExpect |= name == "Expect";
    hasAcceptEncoding |= name == "Accept-Encoding";
    const std::string lowered = Lowered(name);
    hasCredentials |= lowered == "authorization" || lowered == "x-vorn-user-token";
    // "Name;" is curl's way to send a header with an empty value.
    if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) {
      return util::Fail("out of memory");
    }
  }
  // Send only what the caller asked for: no default Accept, form type or Expect.
  if (!hasAccept) headers.Append("Accept:");
  if (!hasContentType) headers.Append("Content-Type:");
  if (!hasExpect) headers.Append("Expect:");

  CurlList connectTo;
  if (!connectTo.Append(kConnectToEveryHost)) return util::Fail("out of memory");

  // Cookies always live in a share: the caller's jar, or one for this request alone
  // (so that a jar-less request never sees another request's cookies). Declared before
  // the session so that it outlives the handle's use of it.
  std::shared_ptr<CookieJar> jar = request.cookies;
  if (!jar || jar->Handle() == nullptr) jar = std::make_shared<CookieJar>();

  auto session = Acquire();
  if (!session) return util::Fail("out of memory");
  CURL* easy = session->easy;

  Transfer t;
  t.easy = easy;
  t.options = &options_;
  t.ctx = request.ctx ? request.ctx : util::Context::Background();
  t.guardRedirects = hasCredentials && options_.followRedirects;
  t.sink = &request.bodySink;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.head);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SocketAlreadyConnected);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.head);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options_.attemptHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(options_.expectContinueTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleConnTimeout.count()));
  // A backstop only: the dialer bounds the connect, the loop below the TLS handshake.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 300L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, hasAcceptEncoding ? nullptr : "");
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, options_.keepAlive ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, options_.keepAlive ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.maxRedirects);
  if (*extraTrust_) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddExtraTrust);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, extraTrust_->get());
  }
  curl_easy_setopt(easy, CURLOPT_SHARE, jar->Handle());
  if (!session->cookieEngine) {
    // Turns the cookie engine on for good; "" names no file to read.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    session->cookieEngine = true;
  }

  // Back to a plain GET first: the handle may come from a request of another kind.
  // (Setting POSTFIELDS switches to POST, so it comes before HTTPGET.) Bodies are only
  // ever given as POSTFIELDS; the read callback guards against curl reading elsewhere.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &NoUploadData);
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    }
    // POST set this way lets redirects turn it into GET the way browsers do.
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      if (!request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      }
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  CancelSignal cancel(t.ctx);
  bool canceled = false, tlsTimedOut = false;
  CURLcode result = CURLE_OK;
  CURLMcode mc = curl_multi_add_handle(session->multi, easy);
  if (mc == CURLM_OK) {
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(session->multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (cancel.Done()) {
        canceled = true;
        break;
      }
      int waitMs = 1000;
      if (t.tlsPending) {
        curl_off_t appConnect = 0;
        curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appConnect);
        if (appConnect != t.appConnectAtDial) {
          t.tlsPending = false;
        } else {
          auto left = t.dialedAt + options_.tlsHandshakeTimeout - SteadyClock::now();
          if (left <= SteadyClock::duration::zero()) {
            tlsTimedOut = true;
            break;
          }
          waitMs = static_cast<int>(
              std::clamp<std::int64_t>(std::chrono::ceil<milliseconds>(left).count(), 1, 1000));
        }
      }
      curl_waitfd extra{cancel.Fd(), CURL_WAIT_POLLIN, 0};
      if (cancel.Fd() < 0) waitMs = std::min(waitMs, 50);
      mc = curl_multi_poll(session->multi, cancel.Fd() >= 0 ? &extra : nullptr,
                           cancel.Fd() >= 0 ? 1u : 0u, waitMs, nullptr);
      if (mc != CURLM_OK) break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(session->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    curl_multi_remove_handle(session->multi, easy);
  }

  std::optional<util::Error> failure;
  if (mc != CURLM_OK) {
    failure = util::Error(curl_multi_strerror(mc));
  } else if (canceled) {
    failure = *cancel.Context()->Err();
  } else if (tlsTimedOut) {
    failure = util::Error("net/http: TLS handshake timeout");
  } else if (result != CURLE_OK) {
    if (t.redirectRefused) {
      failure = *t.redirectRefused;
    } else if (t.sinkStopped) {
      failure = util::Error("the body's reader stopped the transfer");
    } else if (t.tooLarge) {
      failure = util::Error("http: response body larger than " +
                            std::to_string(options_.maxResponseBytes) + " bytes");
    } else if (t.dialError) {
      failure = *t.dialError;
    } else {
      failure = util::Error(CurlFailureText(result, errbuf));
    }
  }
  if (failure) {
    // A handle whose transfer broke off keeps nothing worth reusing; it goes while the
    // buffers its options point to still exist.
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    session.reset();
    return util::Fail(*failure);
  }

  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  char* finalUrl = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &finalUrl);
  HttpResponse response = std::move(t.response);
  response.statusCode = static_cast<int>(code);
  if (response.status.empty())
    response.status = std::to_string(code) + " " + std::string(StatusText(static_cast<int>(code)));
  response.url = finalUrl != nullptr ? finalUrl : request.url;
  Release(std::move(session));
  return response;
}

}  // namespace vorn::net
