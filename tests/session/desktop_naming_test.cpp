/*
 * Pins down how a portal address becomes a session account name, and then which stores and which
 * lock file go with such an account.
 */
#include "session/desktop_naming.h"

#include <gtest/gtest.h>

namespace vorn::session {
namespace {

TEST(DesktopNaming, SessionAccount) {
  const struct {
    const char* addr;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080", "desktop:127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "desktop:127.0.0.1:8080"},
      {"https://vorn.example", "desktop:vorn.example"},
      {"https://Vorn.Example:443/api/v1?x=1#f", "desktop:Vorn.Example:443"},
      {"https://user:pw@vorn.example:8443/", "desktop:vorn.example:8443"},
      {"http://[::1]:9000/", "desktop:[::1]:9000"},
      // No host part, or not an address at all: the whole text less one trailing "/".
      {"127.0.0.1:8080/", "desktop:127.0.0.1:8080"},
      {"vorn.example//", "desktop:vorn.example/"},
      {"file:///tmp/x/", "desktop:file:///tmp/x"},
      {"http://host:port/", "desktop:http://host:port"},
      {"", "desktop:"},
  };
  for (const auto& tc : cases) EXPECT_EQ(sessionAccount(tc.addr), tc.want) << tc.addr;
}

TEST(DesktopNaming, StoresInLookupOrderAndTheLockFile) {
  auto stores = sessionStores("desktop:127.0.0.1:8080");
  // Must stop the test here, because indexing a shorter list below would read past its end.
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0]->Location(), "system keyring (vorn/desktop:127.0.0.1:8080)");
  EXPECT_EQ(stores[1]->Location(), "local database");

  EXPECT_EQ(credentialsLock("/home/u/.config/vorn-desktop")->Path(),
            "/home/u/.config/vorn-desktop/credentials.lock");
}

}  // namespace
}  // namespace vorn::session
