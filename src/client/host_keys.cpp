#include "client/host_keys.h"

#include "util/log.h"

namespace vorn::client {

util::Result<std::vector<ssh::PublicKey>> LoadAuthorizedHostKeys(
    const std::vector<api::NodeHostKey>& records) {
  std::vector<ssh::PublicKey> keys;
  keys.reserve(records.size());
  for (const auto& record : records) {
    auto key = ssh::ParseAuthorizedKey(record.Key);
    if (!key) {
      return util::Fail(util::Error::WithCause(
          "failed to parse authorized host key: " + key.error().Text(), key.error()));
    }
    log::Debug("Host key {}/{} loaded", key->type, record.Algorithm);
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace vorn::client
