#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vorn::app {

// The setting that holds the API key when the system keyring cannot.
inline constexpr std::string_view kTokenSetting = "token";

// An API key as it was found: where it is kept matters to the user, who is told when a
// secret sits in the local database instead of the system keyring.
struct StoredAPIKey {
  std::string key;
  bool inDatabase = false;
};

// The API key the user pasted: the secret of its own keyring entry, or the setting
// "token" when the keyring refuses it. Reading asks the keyring first, so a key kept in
// the setting by an earlier run is still found.
class APIKeyStore {
 public:
  explicit APIKeyStore(std::string account) : account_(std::move(account)) {}

  // Nothing stored (or an empty key) gives nullopt; a database failure is an error.
  util::Result<std::optional<StoredAPIKey>> Read() const;
  // Returns where the key went (true: the local database).
  util::Result<bool> Save(const std::string& key) const;
  // Removes the keyring entry and the setting; failures are ignored.
  void Delete() const;

  const std::string& Account() const { return account_; }

 private:
  std::string account_;
};

// The keyring account of the API key for `serviceAddr`: distinct from the session's
// account and from the keyring probe's.
std::string apiKeyAccount(std::string_view serviceAddr);

}  // namespace vorn::app
