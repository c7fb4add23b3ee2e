#include "client/host_keys.h"

#include <gtest/gtest.h>

namespace vorn::client {
namespace {

api::NodeHostKey Record(std::string algorithm, std::string key) {
  api::NodeHostKey record;
  record.Algorithm = std::move(algorithm);
  record.Key = std::move(key);
  return record;
}

const api::NodeHostKey kEd25519 =
    Record("ssh-ed25519",
           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKFoTLtVw8Jq0I0b1QLRBG0pJ1z0Lq8o2qYb3pXw9Gx4");
const api::NodeHostKey kNewerType =
    Record("sk-ssh-ed25519@openssh.com",
           "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIA==");
const api::NodeHostKey kBrokenKnownType = Record("ssh-ed25519", "ssh-ed25519 !!!notbase64");

// A key of a type we cannot check is left out while the others still count; the list
// fails when nothing usable is left or when a key of a known type is broken.
TEST(HostKeysTest, KeysOfUnknownTypesAreSkippedNotFatal) {
  struct Case {
    const char* name;
    std::vector<api::NodeHostKey> records;
    int loaded;  // -1: the list fails
  } cases[] = {
      {"newer type first", {kNewerType, kEd25519}, 1},
      {"newer type last", {kEd25519, kNewerType}, 1},
      {"only a newer type", {kNewerType}, -1},
      {"broken key of a known type", {kNewerType, kBrokenKnownType, kEd25519}, -1},
      {"nothing listed", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = LoadAuthorizedHostKeys(c.records);
    if (c.loaded < 0) {
      EXPECT_FALSE(keys);
      continue;
    }
    ASSERT_TRUE(keys) << keys.error().Text();
    ASSERT_EQ(keys->size(), static_cast<std::size_t>(c.loaded));
    for (const auto& key : *keys) EXPECT_EQ(key.type, "ssh-ed25519");
  }
}

}  // namespace
}  // namespace vorn::client
