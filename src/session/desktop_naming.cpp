/*
 * Derives the account string of a session from the service address, and creates the stores and the
 * lock that go with it. Well-formed addresses that differ only in scheme, user info or path give
 * the same account, while another port or another spelling of the host gives a different one.
 */
#include "session/desktop_naming.h"

#include <filesystem>

#include "session/keyring_store.h"
#include "session/session_db_store.h"

namespace vorn::session {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsAllowedInHost(char c) {
  // Unsigned, so that the bytes of non-ASCII names, 0x80 and up, pass the comparison with 0x20.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '<' && c != '>' && c != '"' && c != '{' && c != '}' &&
         c != '|' && c != '\\' && c != '^' && c != '`';
}

// The "host[:port]" part of "scheme://[userinfo@]host[:port][/...]", as written; empty
// when the address has no such part or it is malformed.
std::string HostPart(std::string_view addr) {
  std::size_t i = 0;
  while (i < addr.size() && IsSchemeChar(addr[i], i == 0)) ++i;
  if (i == 0 || addr.substr(i, 3) != "://") return "";
  std::string_view authority = addr.substr(i + 3);
  // The cut comes before the search for "@", so one in the path is not taken for user info:
  // "host/a@b" gives "host".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    if (!IsAllowedInHost(c)) return "";
  }
  // The port, when written, is all digits: "host:" followed by anything else does not
  // parse as an address.
  std::string_view port;
  // A bracketed IPv6 address has colons of its own, so the port is looked for after the "]":
  // "[::1]:80" leaves ":80".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "";
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(authority);
}

}  // namespace

std::string sessionAccount(std::string_view serviceAddr) {
  std::string host = HostPart(serviceAddr);
  if (host.empty()) {
    // Without a scheme, as in "localhost:8080/", the whole address stands in, less one final
    // slash, and gives "desktop:localhost:8080".
    std::string_view whole = serviceAddr;
    if (!whole.empty() && whole.back() == '/') whole.remove_suffix(1);
    host = std::string(whole);
  }
  return "desktop:" + host;
}

std::vector<StorePtr> sessionStores(const std::string& account) {
  return {NewKeyringStore(account), NewSessionDBStore()};
}

FileLockPtr credentialsLock(const std::string& workDir) {
  return NewFileLock((std::filesystem::path(workDir) / kCredentialsLockFile).string());
}

}  // namespace vorn::session
