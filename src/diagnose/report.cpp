/*
 * Stores and prints check outcomes, and supplies the DNS lookups that the checks use. A report
 * keeps its entries in a vector for order and a map from label to position for lookup, and both
 * must change together. The network factories differ just in the resolver they wrap, and alias
 * following works through whichever lookup function it is given.
 */
#include "diagnose/diagnose.h"
#include "net/dns_resolver.h"

namespace vorn::diagnose {
namespace {

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Each lambda holds its own copy of the resolver, because the argument may be a temporary that is
// gone before the first lookup. The dialer and CA file keep their defaults.
Network WithResolver(const net::DnsResolver& resolver) {
  Network network;
  network.lookupCNAME = [resolver](const util::ContextPtr& ctx, const std::string& host) {
    return resolver.LookupCNAME(ctx, host);
  };
  network.lookupIP = [resolver](const util::ContextPtr& ctx, const std::string& host) {
    return resolver.LookupIP(ctx, host);
  };
  return network;
}

}  // namespace

void Report::Set(const std::string& label, Status status) {
  auto [it, fresh] = index_.try_emplace(label, endpoints_.size());
  if (fresh) {
    endpoints_.emplace_back(label, std::move(status));
  } else {
    endpoints_[it->second].second = std::move(status);
  }
}

// The pointer leads into the vector, so a later Set with a new label may invalidate it.
const Status* Report::Find(const std::string& label) const {
  auto it = index_.find(label);
  return it == index_.end() ? nullptr : &endpoints_[it->second].second;
}

std::string DNSStatus::String() const {
  if (Error) return "FAIL (" + Error->Text() + ")";
  std::string addresses = "[" + Join(IPs, ", ") + "]";
  if (CNAMEs.empty()) return addresses;
  return Join(CNAMEs, " \u2192 ") + " " + addresses;
}

std::vector<std::string> AliasChain(
    const util::ContextPtr& ctx, const std::string& host,
    const std::function<util::Result<std::string>(const util::ContextPtr&, const std::string&)>&
        lookupCNAME,
    int maxSteps) {
  std::vector<std::string> chain;
  std::string current = host;
  // The step limit also ends alias loops: a to b to a would otherwise never reach a name that is
  // its own canonical name. `host` itself is not put at the head of the chain.
  for (int step = 0; step < maxSteps; ++step) {
    auto canonical = lookupCNAME(ctx, current);
    if (!canonical || net::SameDnsName(*canonical, current)) break;
    chain.push_back(*canonical);
    current = *canonical;
  }
  return chain;
}

std::vector<std::pair<std::string, std::string>> DefaultRemotes() {
  return {{"Google.com", "https://www.google.com/"},
          {"Cloudflare.com", "https://www.cloudflare.com/"}};
}

Network Network::System() {
  return WithResolver(net::DnsResolver());
}

Network Network::WithDnsServers(std::vector<std::string> servers) {
  return WithResolver(net::DnsResolver(std::move(servers)));
}

}  // namespace vorn::diagnose
