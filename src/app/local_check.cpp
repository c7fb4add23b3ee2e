/*
 * Tests whether something answers at a local address by making a single libcurl attempt.
 * CheckLocalAddress parses the text, turns it into a URL and, for a Unix socket, a path, then
 * connects or asks for headers depending on the protocol. Input it cannot use ends in a failed
 * Result, while a failed attempt gets its words from Reason and still returns a LocalCheck.
 */
#include "app/local_check.h"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "net/curl_global.h"
#include "validator/local_addr.h"

namespace vorn::app {
namespace {

constexpr std::string_view kUnixPrefix = "unix://";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// The reason in the system's words ("Connection refused"), which the page translates;
// curl's own text only where the system gave none.
std::string Reason(CURL* easy, CURLcode code) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  // Tested before the errno, so a timeout reads the same whatever the system left there.
  if (code == CURLE_OPERATION_TIMEDOUT) return "Connection timed out";
  if (osErrno != 0) return std::strerror(static_cast<int>(osErrno));
  return curl_easy_strerror(code);
}

// The address parser keeps the port as typed; a connect needs one that exists.
util::Status ValidPort(std::string_view hostPort) {
  // The last colon, so those inside an IPv6 host are passed over: "[::1]:8080" gives "8080".
  const std::size_t colon = hostPort.rfind(':');
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "80a" parses as 80 but leaves `end` short of the text's end, "99999999999" overflows and sets
  // `ec`, and "99999" parses but is out of range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535)
    return util::Fail("invalid port \"" + std::string(port) + "\" in the local address");
  return util::Ok();
}

}  // namespace

nlohmann::json LocalCheck::ToJson() const {
  return {{"address", address},
          {"reachable", reachable},
          {"http_status", httpStatus},
          {"error", error}};
}

util::Result<LocalCheck> CheckLocalAddress(std::string_view protocol, std::string_view localAddr,
                                           std::chrono::milliseconds timeout) {
  if (protocol != "http" && protocol != "tcp")
    return util::Fail("only http and tcp addresses can be checked");
  auto parsed = validator::ParseLocalAddr(protocol, localAddr);
  if (!parsed) return util::Fail(parsed.error());

  LocalCheck check;
  std::string url;
  std::string socketPath;
  if (parsed->hostPort.starts_with(kUnixPrefix) || parsed->url.starts_with(kUnixPrefix)) {
    const std::string& text =
        parsed->hostPort.starts_with(kUnixPrefix) ? parsed->hostPort : parsed->url;
    socketPath = text.substr(kUnixPrefix.size());
    check.address = text;
    url = "http://localhost/";
  } else {
    if (auto port = ValidPort(parsed->hostPort); !port) return util::Fail(port.error());
    check.address = parsed->hostPort;
    url = protocol == "http" ? parsed->url : "http://" + parsed->hostPort + "/";
  }
  if (check.address.empty()) return util::Fail("the local address is empty");

  net::EnsureCurlGlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return util::Fail("cannot make an HTTP request");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Zero would mean no overall limit to libcurl, not an immediate end.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!socketPath.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  if (protocol == "tcp") {
    // libcurl stops once the connection stands, so the http URL made for "tcp" sends no request.
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    // Whether something answers, not who: a local development server's certificate is
    // rarely one a browser would trust, and nothing is sent that needs protecting.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    check.error = Reason(e, code);
    return check;
  }
  // An HTTP error status still counts as an answer: a 502 gives `reachable` true and `httpStatus`
  // 502.
  check.reachable = true;
  if (protocol == "http") curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &check.httpStatus);
  return check;
}

}  // namespace vorn::app
