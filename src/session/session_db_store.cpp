/*
 * Keeps the session as one encoded value in the desktop settings, with load, save and delete all
 * using the same key, so at most one record exists.
 */
#include "session/session_db_store.h"

#include "models/desktop_config.h"
#include "session/errors.h"

namespace vorn::session {

namespace {
const std::string kSetting(kSessionSetting);
}  // namespace

util::Status sessionDBStore::Delete(const util::ContextPtr& /*ctx*/) {
  return models::DeleteDesktopConfig(kSetting);
}

util::Result<Credentials> sessionDBStore::Load(const util::ContextPtr& /*ctx*/) {
  auto setting = models::GetDesktopConfig(kSetting);
  // Only a missing setting becomes ErrNotLoggedIn, which LoadAny skips and a refresh reports as an
  // expired session. Database and decoding errors stay failures, so an unreadable record is not
  // mistaken for a signed-out user.
  if (!setting) {
    if (models::IsErrDesktopConfigNotExist(setting.error())) return util::Fail(ErrNotLoggedIn());
    return util::Fail(setting.error());
  }
  auto creds = Credentials::Decode(setting->Value);
  if (!creds) {
    return util::Fail(util::Error::Wrap("decode session from local database", creds.error()));
  }
  return creds;
}

util::Status sessionDBStore::Save(const Credentials& creds, const util::ContextPtr& /*ctx*/) {
  return models::UpdateOrCreateDesktopConfig(kSetting, creds.Encode());
}

std::shared_ptr<sessionDBStore> NewSessionDBStore() {
  return std::make_shared<sessionDBStore>();
}

}  // namespace vorn::session
