#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session/credentials.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::session {

// A place that holds at most one stored session. Stores have no locking of their own:
// read-modify-write sequences run under the credentials lock (FileLock). A store that
// may wait on someone else (the keyring's unlock prompt) stops waiting when `ctx` ends
// and fails with the context's error; null: it waits as long as it takes.
class Store {
 public:
  virtual ~Store() = default;

  // Removes the stored record; nothing stored is success.
  virtual util::Status Delete(const util::ContextPtr& ctx = nullptr) = 0;
  // A fresh record on every call; ErrNotLoggedIn when nothing is stored.
  virtual util::Result<Credentials> Load(const util::ContextPtr& ctx = nullptr) = 0;
  // Human-readable name of the place; two stores are the same place exactly when
  // their locations are equal.
  virtual std::string Location() const = 0;
  // Replaces the stored record. A failed save leaves the previous record as it was.
  virtual util::Status Save(const Credentials& creds, const util::ContextPtr& ctx = nullptr) = 0;
};

using StorePtr = std::shared_ptr<Store>;

// What LoadAny found: the store that answered and its record.
struct FoundCredentials {
  StorePtr store;
  Credentials creds;
};

// Asks the stores in order; the first record found wins. ErrNotLoggedIn answers are
// skipped; of the other failures the first is returned, but only when no later store
// has credentials either. Nothing found and nothing failed: ErrNotLoggedIn.
util::Result<FoundCredentials> LoadAny(const std::vector<StorePtr>& stores);

}  // namespace vorn::session
