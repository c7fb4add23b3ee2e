/*
 * Checks how host keys are read from authorized_keys text, matched against a trusted list and used
 * to verify signatures. The parsing tests turn lines into a type and a binary blob, and the
 * matching and signature tests work on that blob. Everything runs in memory, without a connection.
 */
#include "ssh/host_key.h"

#include <gtest/gtest.h>

namespace vorn::ssh {
namespace {

constexpr const char* kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKFoTLtVw8Jq0I0b1QLRBG0pJ1z0Lq8o2qYb3pXw9Gx4 node";

TEST(HostKeyTest, ParsesAuthorizedKeyLinesWithOptionsAndComments) {
  auto plain = ParseAuthorizedKey(kEd25519);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->type, "ssh-ed25519");
  // The blob holds a 4-byte length, the 11-byte name, another 4-byte length and the 32-byte key,
  // 51 bytes in all.
  EXPECT_EQ(plain->blob.size(), 4u + 11u + 4u + 32u);
  auto withNewline = ParseAuthorizedKey(std::string(kEd25519) + "\n");
  ASSERT_TRUE(withNewline);
  EXPECT_EQ(withNewline->blob, plain->blob);
  auto withOptions = ParseAuthorizedKey(std::string("restrict ") + kEd25519);
  ASSERT_TRUE(withOptions);
  EXPECT_EQ(withOptions->blob, plain->blob);

  // The comment and the blank line are skipped, a CRLF ending is accepted, and the repeated key is
  // kept, hence two entries.
  auto many =
      ParseAuthorizedKeys(std::string("# comment\n\n") + kEd25519 + "\n" + kEd25519 + "\r\n");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 2u);
}

TEST(HostKeyTest, RejectsMalformedKeys) {
  const char* bad[] = {
      "",
      "ssh-ed25519",
      "ssh-ed25519 !!!notbase64",
      "ssh-dss AAAAB3NzaC1kc3M=",
      // Blob says ssh-rsa while the line says ssh-ed25519.
      "ssh-ed25519 AAAAB3NzaC1yc2EAAAADAQAB",
  };
  for (const char* line : bad) EXPECT_FALSE(ParseAuthorizedKey(line)) << line;
}

TEST(HostKeyTest, AllowedOnlyOnExactBlobMatch) {
  auto key = ParseAuthorizedKey(kEd25519);
  ASSERT_TRUE(key);
  // One key differs in a single bit and the other is a prefix of the right key.
  Bytes other = key->blob;
  other.back() ^= 1;
  Bytes shorter(key->blob.begin(), key->blob.end() - 1);
  EXPECT_TRUE(HostKeyAllowed(key->blob, {other, key->blob}));
  EXPECT_FALSE(HostKeyAllowed(key->blob, {other, shorter}));
  EXPECT_FALSE(HostKeyAllowed(key->blob, {}));
}

TEST(HostKeyTest, SignatureOfWrongAlgorithmOrGarbageIsRejected) {
  auto key = ParseAuthorizedKey(kEd25519);
  ASSERT_TRUE(key);
  Writer sig;
  // Well formed, with the right name and length, so only the cryptographic check can refuse it
  // under its own algorithm.
  sig.String(std::string_view("ssh-ed25519")).String(Bytes(64, 0));
  Bytes data = {1, 2, 3};
  EXPECT_FALSE(VerifySignature("ssh-ed25519", key->blob, sig.View(), data));
  EXPECT_FALSE(VerifySignature("rsa-sha2-256", key->blob, sig.View(), data));
  EXPECT_FALSE(VerifySignature("ssh-ed25519", key->blob, Bytes{0, 0, 0}, data));
}

}  // namespace
}  // namespace vorn::ssh
