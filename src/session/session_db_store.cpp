#include "session/session_db_store.h"

#include "models/desktop_config.h"
#include "session/errors.h"

namespace vorn::session {

namespace {
const std::string kSetting(kSessionSetting);
}  // namespace

util::Status sessionDBStore::Delete() {
  return models::DeleteDesktopConfig(kSetting);
}

util::Result<Credentials> sessionDBStore::Load() {
  auto setting = models::GetDesktopConfig(kSetting);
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

util::Status sessionDBStore::Save(const Credentials& creds) {
  return models::UpdateOrCreateDesktopConfig(kSetting, creds.Encode());
}

std::shared_ptr<sessionDBStore> NewSessionDBStore() {
  return std::make_shared<sessionDBStore>();
}

}  // namespace vorn::session
