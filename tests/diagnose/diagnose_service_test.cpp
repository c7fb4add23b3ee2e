// The connectivity report against the stand-in service (API, node list, DNS responder)
// and the test's own HTTP and TCP servers; nothing leaves this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/connectivity_report.h"
#include "diagnose/diagnose.h"
#include "net/dns_resolver.h"
#include "net/http_test_server.h"
#include "net/loopback_servers.h"
#include "support/standin_process.h"

namespace vorn::diagnose {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vorn::testing::StandinProcess;

class DiagnoseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Running());
    dns_ = standin_.State().value("dns_address", "");
    ASSERT_FALSE(dns_.empty());
    standin_.Control("POST", "dns",
                     {{"records",
                       {{{"name", "edge.test"}, {"type", "A"}, {"value", "127.0.0.1"}},
                        {{"name", "edge.test"}, {"type", "AAAA"}, {"value", "::1"}},
                        {{"name", "www.test"}, {"type", "CNAME"}, {"value", "alias.test"}},
                        {{"name", "alias.test"}, {"type", "CNAME"}, {"value", "edge.test"}},
                        {{"name", "loop1.test"}, {"type", "CNAME"}, {"value", "loop2.test"}},
                        {{"name", "loop2.test"}, {"type", "CNAME"}, {"value", "loop1.test"}}}}});
  }

  // A report that asks only the stand-in's DNS responder and sends every edge (port 443)
  // to `edgePort` on loopback.
  Diagnose LocalReport(std::uint16_t edgePort = 0) {
    Diagnose report;
    report.Timeout = 2s;
    report.network = Network::WithDnsServers({dns_});
    report.network.dial = [edgePort](const util::ContextPtr& ctx, std::string_view network,
                                     std::string_view address) {
      std::string target(address);
      if (edgePort != 0 && target.ends_with(":443")) {
        target = target.substr(0, target.size() - 3) + std::to_string(edgePort);
      }
      return net::DialContext(ctx, network, target);
    };
    return report;
  }

  static json Entry(const json& list, const std::string& name) {
    for (const auto& entry : list) {
      if (entry.value("name", "") == name) return entry;
    }
    ADD_FAILURE() << "no entry " << name << " in " << list;
    return json::object();
  }

  static std::vector<std::string> Names(const json& list) {
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry.value("name", ""));
    return names;
  }

  StandinProcess standin_{{"--dns", "127.0.0.1:0"}};
  std::string dns_;
};

TEST_F(DiagnoseServiceTest, ResolverAsksOnlyTheGivenServer) {
  net::DnsResolver resolver({dns_});
  auto ctx = [] { return util::Context::WithTimeout(util::Context::Background(), 3s); };
  struct Case {
    std::string host;
    std::string cname;  // the one alias step, or an error's tail
    std::vector<std::string> addresses;
    std::string addressError;
  };
  const std::vector<Case> cases = {
      {"edge.test", "edge.test.", {"127.0.0.1", "::1"}, ""},
      {"www.test", "alias.test.", {"127.0.0.1", "::1"}, ""},
      {"missing.test", "no such host", {}, "lookup missing.test: no such host"},
      // How c-ares words a server that gives up on a loop varies; that it fails matters.
      {"loop1.test", "loop2.test.", {}, "lookup loop1.test: "},
      {"edge.test.", "edge.test.", {"127.0.0.1", "::1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto cname = resolver.LookupCNAME(ctx(), c.host);
    if (cname) {
      EXPECT_EQ(*cname, c.cname);
    } else {
      EXPECT_TRUE(cname.error().Text().ends_with(c.cname)) << cname.error().Text();
    }
    auto ips = resolver.LookupIP(ctx(), c.host);
    if (!c.addressError.empty()) {
      ASSERT_FALSE(ips);
      EXPECT_TRUE(ips.error().Text().starts_with(c.addressError)) << ips.error().Text();
      continue;
    }
    ASSERT_TRUE(ips) << ips.error().Text();
    std::vector<std::string> got;
    for (const auto& ip : *ips) got.push_back(ip.ToString());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.addresses);
  }
}

TEST_F(DiagnoseServiceTest, ASilentServerEndsWithTheDeadline) {
  vorn::testing::DnsResponder silent({{}, 0ms, true});
  net::DnsResolver resolver({silent.Address()});
  auto ips = resolver.LookupIP(util::Context::WithTimeout(util::Context::Background(), 300ms),
                               "edge.test");
  ASSERT_FALSE(ips);
  EXPECT_EQ(ips.error().Text(), "lookup edge.test: i/o timeout");
}

TEST_F(DiagnoseServiceTest, ReportCoversApiSitesNamesEdgesAndNodes) {
  vorn::testing::HttpTestServer sites;
  sites.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  sites.server.Get("/auth",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  sites.server.Get("/down",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  sites.server.Get(
      "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/down"); });
  sites.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3s);
    res.set_content("late", "text/plain");
  });
  sites.Start();

  vorn::testing::TcpListener edge;
  vorn::testing::TcpListener node;
  const std::string nodeAddr = "127.0.0.1:" + std::to_string(node.Port());
  const std::string closedAddr = "127.0.0.1:" + std::to_string(vorn::testing::ClosedPort());
  standin_.Control(
      "POST", "ips",
      {{"ingress_cells",
        {{{"slug", "a1"}, {"status", "up"}, {"zone", "www.test"}, {"ips", {"127.0.0.1", "::1"}}},
         {{"slug", "b2"}, {"status", "up"}, {"zone", "missing.test"}, {"ips", json::array()}},
         {{"slug", "c3"}, {"status", "up"}, {"zone", "www.test"}, {"ips", json::array()}}}},
       {"nodes",
        {{{"region", "ru"}, {"address", closedAddr}, {"ip", ""}},
         {{"region", ""}, {"address", closedAddr}, {"ip", ""}},
         {{"region", "nl"}, {"address", "not an address"}, {"ip", ""}},
         {{"region", "ru"}, {"address", closedAddr}, {"ip", ""}},
         {{"region", "ru"}, {"address", nodeAddr}, {"ip", ""}}}}});

  auto report = LocalReport(edge.Port());
  report.Remotes = {{"Ok", sites.Url() + "/ok"},
                    {"Auth", sites.Url() + "/auth"},
                    {"Down", sites.Url() + "/down"},
                    {"Moved", sites.Url() + "/moved"},
                    {"Slow", sites.Url() + "/slow"}};
  json answer = app::ConnectivityReport(report, standin_.BaseURL());
  ASSERT_TRUE(answer.value("success", false)) << answer;
  const json& data = answer["data"];

  EXPECT_EQ(Names(data["http"]),
            (std::vector<std::string>{"vorn API", "Ok", "Auth", "Down", "Moved", "Slow"}));
  struct Expect {
    std::string name;
    bool available;
    std::string error;  // its beginning
  };
  for (const auto& e :
       std::vector<Expect>{{"vorn API", true, ""},
                           {"Ok", true, ""},
                           {"Auth", true, ""},
                           {"Down", false, "unknown response status: 503 Service Unavailable"},
                           {"Moved", false, "unknown response status: 503"},
                           {"Slow", false, "Get \""}}) {
    SCOPED_TRACE(e.name);
    json entry = Entry(data["http"], e.name);
    EXPECT_EQ(entry.value("available", !e.available), e.available);
    EXPECT_TRUE(entry.value("error", "").starts_with(e.error)) << entry;
    if (e.available) {
      EXPECT_EQ(entry.value("error", "?"), "");
      EXPECT_NE(entry.value("latency", "0s"), "0s");
    } else {
      EXPECT_EQ(entry.value("latency", ""), "0s");
    }
  }

  // Edges and nodes in the service's order; a label listed twice appears once.
  const std::string edgeV4 = "vorn edge a1 127.0.0.1:443";
  const std::string edgeV6 = "vorn edge a1 [::1]:443";
  EXPECT_EQ(Names(data["tcp"]),
            (std::vector<std::string>{edgeV4, edgeV6, "vorn node ru " + closedAddr,
                                      "vorn node " + closedAddr, "vorn node nl not an address",
                                      "vorn node ru " + nodeAddr}));
  EXPECT_TRUE(Entry(data["tcp"], edgeV4).value("available", false));
  EXPECT_TRUE(Entry(data["tcp"], "vorn node ru " + nodeAddr).value("available", false));
  for (const std::string& name :
       std::vector<std::string>{"vorn node ru " + closedAddr, "vorn node nl not an address"}) {
    json entry = Entry(data["tcp"], name);
    EXPECT_FALSE(entry.value("available", true)) << entry;
    EXPECT_FALSE(entry.value("error", "").empty()) << entry;
  }

  // The API host is an IP address: only the zones are looked up, each once.
  ASSERT_EQ(Names(data["dns"]), (std::vector<std::string>{"www.test", "missing.test"}));
  json www = Entry(data["dns"], "www.test");
  EXPECT_TRUE(www.value("available", false));
  std::string result = www.value("result", "");
  EXPECT_TRUE(result.starts_with("alias.test. \u2192 edge.test. [")) << result;
  EXPECT_NE(result.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(result.find("::1"), std::string::npos);
  json missing = Entry(data["dns"], "missing.test");
  EXPECT_FALSE(missing.value("available", true));
  EXPECT_EQ(missing.value("result", ""), "FAIL (lookup missing.test: no such host)");
}

TEST_F(DiagnoseServiceTest, ServiceFailingOrUnreachable) {
  struct Case {
    std::string name;
    std::string baseURL;
    std::vector<std::string> dns;
  };
  standin_.Control("POST", "fail",
                   {{"path", "v1/system/ips"}, {"code", "ServiceUnavailable"}, {"times", -1}});
  const std::string port = std::to_string(standin_.Port());
  const std::vector<Case> cases = {
      {"answers 503", standin_.BaseURL(), {}},
      {"named host answers 503", "http://localhost:" + port, {"localhost"}},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(vorn::testing::ClosedPort()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = LocalReport();
    json data = app::ConnectivityReport(report, c.baseURL)["data"];
    ASSERT_EQ(data["http"].size(), 1u) << data;
    EXPECT_FALSE(data["http"][0].value("available", true));
    EXPECT_FALSE(data["http"][0].value("error", "").empty());
    EXPECT_TRUE(data["tcp"].is_null()) << data;
    if (c.dns.empty()) {
      EXPECT_TRUE(data["dns"].is_null()) << data;
    } else {
      EXPECT_EQ(Names(data["dns"]), c.dns);
    }
  }
}

TEST_F(DiagnoseServiceTest, ManyTargetsShareOneDeadline) {
  vorn::testing::SilentListener silent;
  ASSERT_TRUE(silent.Ready());
  json nodes = json::array();
  constexpr int kTargets = 64;
  for (int i = 0; i < kTargets; ++i) {
    nodes.push_back({{"region", "r" + std::to_string(i)},
                     {"address", "127.0.0.1:" + std::to_string(silent.Port())},
                     {"ip", ""}});
  }
  standin_.Control("POST", "ips", {{"nodes", nodes}});
  auto report = LocalReport();
  report.Timeout = 1s;
  auto http = report.DoHTTPWithAPI(standin_.BaseURL());
  ASSERT_TRUE(http.Find("vorn API") && http.Find("vorn API")->Available);
  auto tcp = report.DoTCP();
  ASSERT_EQ(tcp.Endpoints().size(), static_cast<std::size_t>(kTargets));
  for (const auto& [label, status] : tcp.Endpoints()) {
    EXPECT_FALSE(status.Available) << label;
    ASSERT_TRUE(status.Error) << label;
  }
}

}  // namespace
}  // namespace vorn::diagnose
