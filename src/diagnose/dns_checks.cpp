#include "diagnose/diagnose.h"
#include "diagnose/for_each_concurrently.h"

namespace vorn::diagnose {

std::vector<DNSStatus> Diagnose::DoDNS() const {
  // Side by side: names the service made up that no server answers cost one `Timeout`
  // together, not one each.
  std::vector<DNSStatus> results(hosts_.size());
  ForEachConcurrently(hosts_.size(), hosts_.size(),
                      [&](std::size_t i) { results[i] = lookUp(hosts_[i]); });
  return results;
}

DNSStatus Diagnose::lookUp(const std::string& host) const {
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
  return status;
}

}  // namespace vorn::diagnose
