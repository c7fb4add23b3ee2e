/*
 * Times HTTP requests to the service and to the extra sites, and turns the service's reply into
 * work for the later checks. The API check notes the host of the base URL, asks for the edge cells
 * and nodes, then passes their names and addresses through the two add methods, which drop repeats
 * and apply the limits. The resulting lists are the state that the DNS and TCP checks read, so
 * they must be complete before either starts. Each request ends in a status, and a failed one does
 * not stop those after it.
 */
#include <curl/curl.h>

#include <memory>

#include "api/client.h"
#include "diagnose/diagnose.h"
#include "net/curl_transport.h"
#include "net/http_client.h"
#include "net/ip_address.h"

namespace vorn::diagnose {
namespace {

using Clock = std::chrono::steady_clock;

// The host of `url` without port or brackets; nullopt when the URL does not parse.
std::optional<std::string> UrlHost(const std::string& url) {
  // The handle is freed on every return path by the smart pointer, while the host string below is
  // a separate allocation that needs its own curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return std::nullopt;
  }
  std::string out(host);
  curl_free(host);
  // libcurl keeps the brackets of an IPv6 host, so "[::1]" becomes "::1" here, the bare form for
  // an address parser.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

// Without brackets the port added later could not be told from the address: "2001:db8::1" has to
// become "[2001:db8::1]:443".
std::string BracketedIfIPv6(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

Status Failed(util::Error error) {
  return Status{std::chrono::nanoseconds{0}, false, std::move(error)};
}

Status Succeeded(Clock::time_point started) {
  return Status{Clock::now() - started, true, std::nullopt};
}

}  // namespace

Report Diagnose::DoHTTPWithAPI(const std::string& apiBaseURL) {
  Report report;
  report.Set("vorn API", apiCheck(apiBaseURL));
  for (const auto& [label, url] : Remotes) report.Set(label, httpCheck(url));
  return report;
}

void Diagnose::addHost(const std::string& host) {
  // A repeated name leaves here even when it was beyond the limit, so the counter below counts
  // distinct names.
  if (host.empty() || !hostsListed_.insert(host).second) return;
  if (hosts_.size() < maxDnsHosts) {
    hosts_.push_back(host);
  } else {
    ++hostsNotLookedUp_;
  }
}

void Diagnose::addTcpTarget(const std::string& label, const std::string& target) {
  constexpr std::size_t kNotChecked = static_cast<std::size_t>(-1);
  // The place is noted before the target is added, so it equals the index the new entry will get.
  // With a limit of 2, a third label is marked kNotChecked and counted once; when it comes again
  // it changes nothing, whereas a repeat of a listed label replaces its target in place.
  auto [it, fresh] = tcpIndex_.try_emplace(label, tcp_.size());
  if (!fresh) {
    if (it->second != kNotChecked) tcp_[it->second].second = target;
    return;
  }
  if (tcp_.size() < maxTcpTargets) {
    tcp_.emplace_back(label, target);
  } else {
    it->second = kNotChecked;
    ++tcpNotChecked_;
  }
}

Status Diagnose::apiCheck(const std::string& baseURL) {
  auto cli = api::Client::New(baseURL, {api::WithTimeout(Timeout)});
  if (!cli) return Failed(cli.error());
  // The name is added before the request, so it can still be looked up when the API does not
  // answer. A literal IP address needs no lookup.
  if (auto host = UrlHost(baseURL); host && !net::IpAddress::Parse(*host)) addHost(*host);

  auto started = Clock::now();
  auto ips = (*cli)->System.GetIPs();
  if (!ips.status) return Failed(ips.status.error());
  // Latency is fixed before the lists are processed, so it covers the GetIPs call alone.
  auto status = Succeeded(started);

  tcp_.clear();
  tcpIndex_.clear();
  tcpNotChecked_ = 0;
  for (const auto& cell : ips.value->IngressCells) {
    addHost(cell.Zone);
    for (const auto& address : cell.IPs) {
      std::string target = BracketedIfIPv6(address) + ":443";
      // The label holds both slug and target, so one address under two slugs gives two checks.
      addTcpTarget("vorn edge " + cell.Slug + " " + target, target);
    }
  }
  for (const auto& node : ips.value->Nodes) {
    std::string label = node.Region.empty() ? "vorn node " + node.Address
                                            : "vorn node " + node.Region + " " + node.Address;
    addTcpTarget(label, node.Address);
  }
  return status;
}

Status Diagnose::httpCheck(const std::string& url) const {
  auto started = Clock::now();
  net::CurlTransportOptions options;
  options.dial = network.dial;
  options.caFile = network.caFile;
  net::HttpClient client(std::make_shared<net::CurlTransport>(options), nullptr, Timeout);
  net::HttpRequest request;
  request.url = url;
  auto response = client.Do(std::move(request));
  if (!response) return Failed(response.error());
  // A 401 still shows that the server was reached and answered, so it counts as available; a 500
  // becomes a failure that carries the status text.
  if (response->statusCode != 200 && response->statusCode != 401) {
    return Failed(util::Error("unknown response status: " + response->status));
  }
  return Succeeded(started);
}

}  // namespace vorn::diagnose
