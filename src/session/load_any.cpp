/*
 * Returns the first credentials found, in store order, with the store that held them. A failure
 * other than ErrNotLoggedIn surfaces only when no later store succeeds, and the first such failure
 * wins.
 */
#include <optional>

#include "session/errors.h"
#include "session/store.h"

namespace vorn::session {

util::Result<FoundCredentials> LoadAny(const std::vector<StorePtr>& stores) {
  std::optional<util::Error> firstFailure;
  for (const auto& store : stores) {
    if (!store) continue;
    auto loaded = store->Load();
    if (loaded) return FoundCredentials{store, std::move(*loaded)};
    if (util::Is(loaded.error(), ErrNotLoggedIn())) continue;
    if (!firstFailure) firstFailure = loaded.error();
  }
  if (firstFailure) return util::Fail(*firstFailure);
  return util::Fail(ErrNotLoggedIn());
}

}  // namespace vorn::session
