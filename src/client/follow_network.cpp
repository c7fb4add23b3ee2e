#include "client/follow_network.h"

namespace vorn::client {

net::NetworkWatcher::Subscription FollowNetwork(net::NetworkWatcher& watcher,
                                                const std::shared_ptr<Client>& client) {
  std::weak_ptr<Client> weak = client;
  auto subscription = watcher.Subscribe([weak](net::NetworkWatcher::Event, bool hasDefaultRoute) {
    if (auto c = weak.lock()) {
      c->SetNetworkRoute(hasDefaultRoute);
      c->CheckSessionNow();
    }
  });
  // Read after subscribing, so that a change in between is not lost.
  client->SetNetworkRoute(watcher.HasDefaultRoute());
  return subscription;
}

}  // namespace vorn::client
