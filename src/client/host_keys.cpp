/*
 * Parses the host keys a node lists and decides which failures to tolerate: a key of an unknown
 * type is counted and skipped, while any other parse error rejects the whole list, including keys
 * already loaded.
 */
#include "client/host_keys.h"

#include "ssh/errors.h"
#include "ssh/peer_text.h"
#include "util/log.h"

namespace vorn::client {

util::Result<std::vector<ssh::PublicKey>> LoadAuthorizedHostKeys(
    const std::vector<api::NodeHostKey>& records) {
  std::vector<ssh::PublicKey> keys;
  keys.reserve(records.size());
  std::size_t skipped = 0;
  for (const auto& record : records) {
    auto key = ssh::ParseAuthorizedKey(record.Key);
    // A node may list keys of a newer type beside ones this program can check.
    if (!key && util::Is(key.error(), ssh::ErrUnknownKeyType())) {
      ++skipped;
      log::Info("Host key {} skipped: its type is not supported",
                ssh::PeerText(record.Algorithm, 64));
      continue;
    }
    if (!key) {
      return util::Fail(util::Error::WithCause(
          "failed to parse authorized host key: " + key.error().Text(), key.error()));
    }
    log::Debug("Host key {}/{} loaded", key->type, record.Algorithm);
    keys.push_back(std::move(*key));
  }
  // Two records, both of unknown types, fail here. An empty list has skipped nothing, so it
  // succeeds with no keys.
  if (keys.empty() && skipped > 0) {
    return util::Fail("failed to parse authorized host key: " + ssh::ErrUnknownKeyType().Text());
  }
  return keys;
}

}  // namespace vorn::client
