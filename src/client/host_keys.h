#pragma once

#include <vector>

#include "api/connect.h"
#include "ssh/host_key.h"
#include "util/error.h"

namespace vorn::client {

// The node's host keys from a connect answer, each in the authorized-keys text form, in
// order. The first key that does not parse fails the whole list.
util::Result<std::vector<ssh::PublicKey>> LoadAuthorizedHostKeys(
    const std::vector<api::NodeHostKey>& records);

}  // namespace vorn::client
