#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/file_lock.h"
#include "session/store.h"

namespace vorn::session {

// The lock file that every change of the desktop's stored credentials runs under.
inline constexpr std::string_view kCredentialsLockFile = "credentials.lock";

// The keyring account of the desktop's session: "desktop:" and the host part (host and
// port as written) of the service address. An address without a host part is used
// whole, less one trailing "/".
std::string sessionAccount(std::string_view serviceAddr);

// Where the desktop looks for its session, in this order: the system keyring under
// `account`, then the settings table.
std::vector<StorePtr> sessionStores(const std::string& account);

// The lock on "credentials.lock" in the application's work folder.
FileLockPtr credentialsLock(const std::string& workDir);

}  // namespace vorn::session
