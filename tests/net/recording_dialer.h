#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/dialer.h"

namespace vorn::testing {

// The application's dialer with a resolver that knows the test's host names, recording
// every address it is asked to dial.
class RecordingDialer {
 public:
  RecordingDialer() {
    net::DialerConfig config;
    config.forceIPv4 = false;
    config.fallbackDnsServers = {};
    config.systemLookup = [](const util::ContextPtr&, const std::string& host, net::IpNetwork) {
      if (host.ends_with(".vorn.test")) {
        return util::Result<std::vector<net::IpAddress>>(
            std::vector{*net::IpAddress::Parse("127.0.0.1")});
      }
      return util::Result<std::vector<net::IpAddress>>(
          util::Fail("lookup " + host + ": no such host"));
    };
    dialer_ = std::make_shared<net::Dialer>(config);
  }

  net::DialFunc Func() {
    // The function holds a pointer to this object, which must outlive it.
    return [this](const util::ContextPtr& ctx, std::string_view network, std::string_view address) {
      {
        std::lock_guard lock(mu_);
        // Noted before dialing, so failed attempts are listed too. The lock is released before the
        // dial, so a slow connection does not block other callers.
        dialed_.emplace_back(address);
      }
      return dialer_->DialContext(ctx, network, address);
    };
  }
  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }

 private:
  std::shared_ptr<net::Dialer> dialer_;
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

}  // namespace vorn::testing
