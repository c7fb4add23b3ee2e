#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/dialer.h"
#include "net/extra_trust.h"
#include "net/ip_address.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::diagnose {

// The outcome of one HTTP or TCP check.
struct Status {
  std::chrono::nanoseconds Latency{0};  // 0 when the check failed
  bool Available = false;
  std::optional<util::Error> Error;
};

// Checks by label, in the order they were first made; a label made again keeps its
// place and takes the newer outcome.
class Report {
 public:
  void Set(const std::string& label, Status status);
  const std::vector<std::pair<std::string, Status>>& Endpoints() const { return endpoints_; }
  const Status* Find(const std::string& label) const;

 private:
  std::vector<std::pair<std::string, Status>> endpoints_;
  std::unordered_map<std::string, std::size_t> index_;  // label -> place in endpoints_
};

// The outcome of resolving one host name.
struct DNSStatus {
  std::string Host;
  std::vector<std::string> CNAMEs;  // the alias chain, each as the resolver wrote it
  std::vector<std::string> IPs;
  std::optional<util::Error> Error;

  // "FAIL (<error>)", "[192.0.2.1, 2001:db8::1]" or "a.example. → b.example. [192.0.2.1]".
  std::string String() const;
};

// How the checks reach the network; tests point every part of it at loopback.
struct Network {
  net::DialFunc dial = net::DialContext;
  std::function<util::Result<std::string>(const util::ContextPtr&, const std::string&)> lookupCNAME;
  std::function<util::Result<std::vector<net::IpAddress>>(const util::ContextPtr&,
                                                          const std::string&)>
      lookupIP;
  // Certificate authorities (PEM file) the HTTP checks trust in addition to the
  // system's, as the API client does; empty: the system's alone.
  std::string caFile = net::CaFileSetting();

  // The application's dialer and the system's DNS configuration.
  static Network System();
  // The application's dialer and these DNS servers ("ip:port" each) only.
  static Network WithDnsServers(std::vector<std::string> servers);
};

// One connectivity report: the service's API and a few public sites over HTTP, the
// names involved over DNS, every edge and node over TCP. Serves one report only.
class Diagnose {
 public:
  std::chrono::milliseconds Timeout{5000};
  // Extra HTTP targets: label and URL.
  std::vector<std::pair<std::string, std::string>> Remotes;
  Network network = Network::System();
  // The targets come from the service, which may list any number of them: only the
  // first this many distinct ones are checked, the rest are counted.
  std::size_t maxTcpTargets = 256;
  std::size_t maxDnsHosts = 16;
  // TCP checks in flight at once. Each has its own `Timeout` from the moment it starts,
  // so the group takes at most ceil(maxTcpTargets / tcpAtOnce) x Timeout.
  std::size_t tcpAtOnce = 64;

  // Must run first: the API check learns the TCP and DNS targets.
  Report DoHTTPWithAPI(const std::string& apiBaseURL);
  // Both only read what the API check learnt, so they may run at the same time. The
  // names are looked up side by side, each under its own `Timeout`.
  std::vector<DNSStatus> DoDNS() const;
  Report DoTCP() const;

  // Filled by the API check.
  const std::vector<std::pair<std::string, std::string>>& TcpTargets() const { return tcp_; }
  const std::vector<std::string>& Hosts() const { return hosts_; }
  // Distinct targets and names the service listed beyond the limits above.
  std::size_t TcpTargetsNotChecked() const { return tcpNotChecked_; }
  std::size_t HostsNotLookedUp() const { return hostsNotLookedUp_; }

 private:
  Status apiCheck(const std::string& baseURL);
  Status httpCheck(const std::string& url) const;
  Status tcpCheck(const std::string& target) const;
  DNSStatus lookUp(const std::string& host) const;
  void addTcpTarget(const std::string& label, const std::string& target);
  void addHost(const std::string& host);

  std::vector<std::pair<std::string, std::string>> tcp_;  // label, host:port
  // Every label listed so far -> its place in tcp_, or kNotChecked.
  std::unordered_map<std::string, std::size_t> tcpIndex_;
  std::size_t tcpNotChecked_ = 0;
  std::vector<std::string> hosts_;
  std::unordered_set<std::string> hostsListed_;
  std::size_t hostsNotLookedUp_ = 0;
};

// Follows the aliases of `host` one step at a time, at most `maxSteps` of them; stops at
// the first failed step or at a name that is its own canonical name.
std::vector<std::string> AliasChain(
    const util::ContextPtr& ctx, const std::string& host,
    const std::function<util::Result<std::string>(const util::ContextPtr&, const std::string&)>&
        lookupCNAME,
    int maxSteps = 8);

// The well-known public sites every report also tries.
std::vector<std::pair<std::string, std::string>> DefaultRemotes();

}  // namespace vorn::diagnose
