#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session/store.h"

namespace vorn::session {

// The setting that holds the session when the system keyring cannot.
inline constexpr std::string_view kSessionSetting = "session";
// Location of the database store; also how the desktop tells the user that the session
// is not in the system keyring.
inline constexpr std::string_view kLocalDatabaseLocation = "local database";

// Credentials in the settings table of the state database, under "session". A database
// call waits for nobody but the disk, so the context is not consulted.
class sessionDBStore : public Store {
 public:
  util::Status Delete(const util::ContextPtr& ctx = nullptr) override;
  util::Result<Credentials> Load(const util::ContextPtr& ctx = nullptr) override;
  std::string Location() const override { return std::string(kLocalDatabaseLocation); }
  util::Status Save(const Credentials& creds, const util::ContextPtr& ctx = nullptr) override;
};

std::shared_ptr<sessionDBStore> NewSessionDBStore();

}  // namespace vorn::session
