/*
 * Keeps the user's API key in the system keyring, with a setting in the local database as the
 * fallback. Read and Save both try the keyring first and report whether the database was used,
 * while Delete clears both places.
 */
#include "app/api_key_store.h"

#include "models/desktop_config.h"
#include "session/desktop_naming.h"
#include "session/keyring_store.h"
#include "util/log.h"

namespace vorn::app {

std::string apiKeyAccount(std::string_view serviceAddr) {
  // "desktop:<host>" names the session; the key lives beside it.
  std::string session = session::sessionAccount(serviceAddr);
  constexpr std::string_view kSessionPrefix = "desktop:";
  // Drops the 8 characters of the prefix, so "desktop:example.com" gives
  // "desktop-api-key:example.com". The min keeps substr from throwing on a shorter name.
  std::string host = session.substr(std::min(session.size(), kSessionPrefix.size()));
  return "desktop-api-key:" + host;
}

util::Result<std::optional<StoredAPIKey>> APIKeyStore::Read() const {
  if (auto secret = session::keyring::Get(account_); secret && !secret->empty()) {
    return StoredAPIKey{*secret, false};
  } else if (!secret && !util::Is(secret.error(), session::keyring::ErrNotFound())) {
    // A keyring failure is only logged, and the search goes on in the database; a missing entry is
    // normal and not logged.
    log::Debug("System keyring has no API key for us: {}", secret.error().Text());
  }
  auto setting = models::GetDesktopConfig(std::string(kTokenSetting));
  if (!setting) {
    if (models::IsErrDesktopConfigNotExist(setting.error())) return std::nullopt;
    return util::Fail(setting.error());
  }
  if (setting->Value.empty()) return std::nullopt;
  return StoredAPIKey{setting->Value, true};
}

util::Result<bool> APIKeyStore::Save(const std::string& key) const {
  // Once the keyring has the key, the database copy is removed so the secret does not stay there
  // too.
  if (auto saved = session::keyring::Set(account_, key); saved) {
    (void)models::DeleteDesktopConfig(std::string(kTokenSetting));
    return false;
  } else {
    log::Warn("System keyring is unavailable, storing the API key in the local database: {}",
              saved.error().Text());
  }
  if (auto stored = models::UpdateOrCreateDesktopConfig(std::string(kTokenSetting), key); !stored)
    return util::Fail(stored.error());
  return true;
}

void APIKeyStore::Delete() const {
  (void)session::keyring::Remove(account_);
  (void)models::DeleteDesktopConfig(std::string(kTokenSetting));
}

}  // namespace vorn::app
