#pragma once

#include <memory>

#include "client/client.h"
#include "net/network_watcher.h"

namespace vorn::client {

// Keeps `client` told about the machine's network: whether it has a default route, and
// every change or resume (each one makes a running session check itself). The link
// lasts as long as the returned subscription.
[[nodiscard]] net::NetworkWatcher::Subscription FollowNetwork(
    net::NetworkWatcher& watcher, const std::shared_ptr<Client>& client);

}  // namespace vorn::client
