#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ssh/wire.h"
#include "util/error.h"

namespace vorn::ssh {

// A public key in its SSH wire encoding (the blob that host key checks compare).
struct PublicKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256" (also 384, 521), "ssh-rsa"
  Bytes blob;
};

// Parses one key in the authorized-keys text form ("[options] type base64 [comment]").
// A line naming no key type this program knows fails with ErrUnknownKeyType().
util::Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// Reads every non-empty, non-comment line of an authorized-keys text.
util::Result<std::vector<PublicKey>> ParseAuthorizedKeys(std::string_view text);

// The key type named inside a wire blob, or empty when the blob is malformed.
std::string KeyTypeOf(ByteView blob);

// Signature algorithms that can verify with a key of `keyType`, in preference order.
std::vector<std::string> SignatureAlgorithmsFor(std::string_view keyType);

// Checks that `signature` (an SSH signature blob) is a valid signature by `keyBlob`
// over `data` made with `algorithm` (a host key algorithm name).
util::Status VerifySignature(std::string_view algorithm, ByteView keyBlob, ByteView signature,
                             ByteView data);

// True when `blob` equals one of `allowed`, compared in constant time per candidate.
bool HostKeyAllowed(ByteView blob, const std::vector<Bytes>& allowed);

}  // namespace vorn::ssh
