#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session/store.h"

namespace vorn::session {

// Service name of every entry this program keeps in the system keyring.
inline constexpr std::string_view kKeyringService = "vorn";

// Credentials in the system keyring (Secret Service), as the secret of the entry with
// the attributes service "vorn" and account `account`. A keyring that is missing,
// locked or refusing makes every operation fail with the keyring's own error. A call
// that waits on the keyring (an unlock prompt nobody answers) ends when `ctx` does.
class KeyringStore : public Store {
 public:
  explicit KeyringStore(std::string account) : account(std::move(account)) {}

  util::Status Delete(const util::ContextPtr& ctx = nullptr) override;
  util::Result<Credentials> Load(const util::ContextPtr& ctx = nullptr) override;
  // "system keyring (vorn/<account>)"
  std::string Location() const override;
  util::Status Save(const Credentials& creds, const util::ContextPtr& ctx = nullptr) override;

  // Whether the keyring takes secrets: writes "ok" under account + ":probe" and
  // deletes it again, leaving the real entry alone. Returns the first failure.
  util::Status Probe();

  const std::string& Account() const { return account; }

 private:
  std::string account;
};

std::shared_ptr<KeyringStore> NewKeyringStore(std::string account);

// The raw secret operations on the entry (service "vorn", account), also used for the
// desktop's API key. Deleting a missing entry is success. When `ctx` ends during a call,
// the call is cancelled and fails with the context's error.
namespace keyring {
// "secret not found in keyring"
const util::Error& ErrNotFound();
// "the system keyring is locked": an entry exists but was not unlocked.
const util::Error& ErrLocked();
util::Result<std::string> Get(const std::string& account, const util::ContextPtr& ctx = nullptr);
util::Status Set(const std::string& account, const std::string& secret,
                 const util::ContextPtr& ctx = nullptr);
util::Status Remove(const std::string& account, const util::ContextPtr& ctx = nullptr);
}  // namespace keyring

}  // namespace vorn::session
