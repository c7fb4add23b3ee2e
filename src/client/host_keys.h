#pragma once

#include <vector>

#include "api/connect.h"
#include "ssh/host_key.h"
#include "util/error.h"

namespace vorn::client {

// The node's host keys from a connect answer, each in the authorized-keys text form, in
// order. Keys of a type this program does not know are skipped (a node may list newer
// ones beside those it can check); any other key that does not parse, or a list left
// with none, fails.
util::Result<std::vector<ssh::PublicKey>> LoadAuthorizedHostKeys(
    const std::vector<api::NodeHostKey>& records);

}  // namespace vorn::client
