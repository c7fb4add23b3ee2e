#include "diagnose/diagnose.h"

namespace vorn::diagnose {

std::vector<DNSStatus> Diagnose::DoDNS() {
  std::vector<DNSStatus> results;
  for (const auto& host : hosts_) {
    auto ctx = util::Context::WithTimeout(util::Context::Background(), Timeout);
    DNSStatus status;
    status.Host = host;
    if (network.lookupCNAME) status.CNAMEs = AliasChain(ctx, host, network.lookupCNAME);
    auto ips = network.lookupIP ? network.lookupIP(ctx, host)
                                : util::Result<std::vector<net::IpAddress>>(
                                      util::Fail("lookup " + host + ": no resolver"));
    if (ips) {
      for (const auto& ip : *ips) status.IPs.push_back(ip.ToString());
    } else {
      status.Error = ips.error();
    }
    results.push_back(std::move(status));
  }
  return results;
}

}  // namespace vorn::diagnose
