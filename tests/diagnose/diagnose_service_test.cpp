// The connectivity report against the stand-in service (API, node list, DNS responder)
// and the test's own HTTP and TCP servers; nothing leaves this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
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
      // Only the final "443" is cut, three characters, so the colon and any brackets stay: with
      // edgePort 50000, "[::1]:443" becomes "[::1]:50000". Port 0 turns the rewriting off.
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
    // The failure is recorded without stopping the test. The caller gets an empty object because
    // value() throws on null but returns its default here.
    ADD_FAILURE() << "no entry " << name << " in " << list;
    return json::object();
  }

  // Keeps order and duplicates, so comparing the result with a list checks both.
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
  // A function rather than one shared context, so each lookup gets a full 3 s instead of what
  // earlier cases left over.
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
    // `cname` is compared whole when the lookup succeeds, and only with the end of the error text
    // when it fails, as with "no such host" for missing.test.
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
  // The exact text matters: running out of time must not read like "no such host", which is an
  // answer about the name.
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
  // The 503 expected for "Moved" shows that the redirect is followed and that the final response
  // decides the outcome.
  sites.server.Get(
      "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/down"); });
  sites.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Longer than the 2 s Timeout set by LocalReport, so "Slow" has to fail as a request, with an
    // error starting `Get "`, and not with a response status.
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
  // A 401 counts as available, since the site did answer, while a 503 does not.
  for (const auto& e :
       std::vector<Expect>{{"vorn API", true, ""},
                           {"Ok", true, ""},
                           {"Auth", true, ""},
                           {"Down", false, "unknown response status: 503 Service Unavailable"},
                           {"Moved", false, "unknown response status: 503"},
                           {"Slow", false, "Get \""}}) {
    SCOPED_TRACE(e.name);
    json entry = Entry(data["http"], e.name);
    // The default is the opposite of what is expected, so a missing field fails the check. The
    // defaults in the following checks are chosen the same way.
    EXPECT_EQ(entry.value("available", !e.available), e.available);
    EXPECT_TRUE(entry.value("error", "").starts_with(e.error)) << entry;
    if (e.available) {
      // For an available site the prefix check above compares with an empty string and passes for
      // any text, so the error is compared exactly here.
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
  // The label keeps port 443 although the connection went to `edge`, because the port is swapped
  // inside the dial function, after the row was named.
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
  // The alias steps appear in order, then the addresses in brackets. Address order is left open,
  // so each one is searched for separately.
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
  // Without a node list, the API host is the only name left to look up. "localhost" therefore gets
  // a DNS row, while a numeric host gives none.
  const std::vector<Case> cases = {
      {"answers 503", standin_.BaseURL(), {}},
      {"named host answers 503", "http://localhost:" + port, {"localhost"}},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(vorn::testing::ClosedPort()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = LocalReport();
    // Copies the value out, because the answer it belongs to is a temporary that ends with this
    // statement.
    json data = app::ConnectivityReport(report, c.baseURL)["data"];
    // LocalReport adds no Remotes, so the single row is the API check. The size is asserted before
    // row 0 is read.
    ASSERT_EQ(data["http"].size(), 1u) << data;
    EXPECT_FALSE(data["http"][0].value("available", true));
    EXPECT_FALSE(data["http"][0].value("error", "").empty());
    // The section is null rather than an empty array when no list could be fetched.
    EXPECT_TRUE(data["tcp"].is_null()) << data;
    if (c.dns.empty()) {
      EXPECT_TRUE(data["dns"].is_null()) << data;
    } else {
      EXPECT_EQ(Names(data["dns"]), c.dns);
    }
  }
}

// Every dial the report makes: when it started and returned, and the deadline it was given.
class DialLog {
 public:
  using Clock = std::chrono::steady_clock;
  // `deadline` is empty when the context had none; `connected` tells a successful dial from a
  // failed one.
  struct Dial {
    std::string address;
    Clock::time_point started, ended;
    std::optional<Clock::time_point> deadline;
    bool connected = false;
  };

  // The returned function holds `this`, so the log must outlive the report that dials through it.
  // It may run on several threads at once, hence the lock around the shared members.
  net::DialFunc Func() {
    return [this](const util::ContextPtr& ctx, std::string_view network, std::string_view address) {
      Dial dial{std::string(address), Clock::now(), {}, ctx->Deadline()};
      {
        // The inner block releases the lock before dialling. Held across the dial, it would make
        // the calls run one by one and MostAtOnce could not exceed 1.
        std::lock_guard lock(mu_);
        mostAtOnce_ = std::max(mostAtOnce_, ++inFlight_);
      }
      auto conn = net::DialContext(ctx, network, address);
      dial.ended = Clock::now();
      dial.connected = conn.has_value();
      std::lock_guard lock(mu_);
      --inFlight_;
      // Added when the dial returns, so the list is in order of finishing, not of starting.
      dials_.push_back(std::move(dial));
      return conn;
    };
  }
  std::vector<Dial> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  int MostAtOnce() {
    std::lock_guard lock(mu_);
    return mostAtOnce_;
  }

 private:
  std::mutex mu_;
  std::vector<Dial> dials_;
  int inFlight_ = 0;
  int mostAtOnce_ = 0;
};

TEST_F(DiagnoseServiceTest, AHugeListIsCheckedInBoundedRoundsEachTargetOnItsOwnDeadline) {
  vorn::testing::SilentListener silent;
  ASSERT_TRUE(silent.Ready());
  vorn::testing::TcpListener open;
  vorn::testing::DnsResponder silentDns({{}, 0ms, true});
  const std::string silentAddr = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string openAddr = "127.0.0.1:" + std::to_string(open.Port());
  const std::string closedAddr = "127.0.0.1:" + std::to_string(vorn::testing::ClosedPort());

  // 5,000 distinct nodes, nearly all silent, then two of them listed again; 20 distinct
  // zones, one listed twice. Node 3's region is far longer than a line of the page.
  constexpr int kNodes = 5000;
  std::string longRegion;
  // This character takes two bytes in UTF-8, so the region is 8,000 bytes long and a cut at an
  // arbitrary byte could split a character.
  for (int i = 0; i < 4000; ++i) longRegion += "\u00e9";
  // Nearly all nodes share the silent address and differ only in region, so it is the whole label
  // that makes them distinct. The name checks below call this again for the expected address.
  auto node = [&](int i) {
    std::string address = i == 1 ? openAddr : i == 2 ? closedAddr : silentAddr;
    return json{{"region", i == 3 ? longRegion : "r" + std::to_string(i)},
                {"address", address},
                {"ip", ""}};
  };
  json nodes = json::array();
  for (int i = 0; i < kNodes; ++i) nodes.push_back(node(i));
  // One repeat of a node within the first 256 and one of a node beyond them, so duplicates are
  // tested on both sides of the limit.
  nodes.push_back(node(0));
  nodes.push_back(node(4000));
  json cells = json::array();
  for (int i = 0; i < 20; ++i) {
    cells.push_back({{"slug", "c" + std::to_string(i)},
                     {"status", "up"},
                     {"zone", "z" + std::to_string(i) + ".test"},
                     {"ips", json::array()}});
  }
  cells.push_back(
      {{"slug", "again"}, {"status", "up"}, {"zone", "z0.test"}, {"ips", json::array()}});
  standin_.Control("POST", "ips", {{"ingress_cells", cells}, {"nodes", nodes}});

  Diagnose report;
  // Also the API check's limit: reading 5,000 nodes under a sanitizer takes about a second.
  report.Timeout = 2s;
  report.network = Network::WithDnsServers({silentDns.Address()});
  DialLog log;
  // Replaces the plain dial with one that records each call and still makes the real connection.
  report.network.dial = log.Func();
  auto started = std::chrono::steady_clock::now();
  json answer = app::ConnectivityReport(report, standin_.BaseURL());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.value("success", false)) << answer;
  const json& data = answer["data"];
  // The nodes come from the API, so if this check failed, the counts below would fail for an
  // unrelated reason.
  ASSERT_TRUE(Entry(data["http"], "vorn API").value("available", false)) << data["http"];

  // The first 256 distinct targets in the service's order, then one line for the rest.
  const json& tcp = data["tcp"];
  ASSERT_EQ(tcp.size(), 257u);
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    const std::string name = tcp[i].value("name", "");
    if (i == 3) {
      EXPECT_LE(name.size(), 515u);
      EXPECT_TRUE(name.starts_with("vorn node \u00e9\u00e9")) << name.substr(0, 40);
      // dump() throws on invalid UTF-8, which is how half a character at the cut would show.
      EXPECT_NO_THROW((void)tcp[i].dump()) << "cut inside a character";
      continue;
    }
    EXPECT_EQ(name,
              "vorn node r" + std::to_string(i) + " " + node(i)["address"].get<std::string>());
    // Node 1 has the only listener that accepts; node 2's port is closed and the rest stay silent.
    EXPECT_EQ(tcp[i].value("available", false), i == 1);
    if (i != 1) {
      EXPECT_FALSE(tcp[i].value("error", "").empty());
    }
  }
  // 5,002 nodes are listed, 5,000 of them distinct; less the 256 checked, that leaves 4,744. The
  // cells have no addresses and so add no edges.
  EXPECT_EQ(tcp[256].value("name", ""), "4744 more nodes and edges listed");
  EXPECT_FALSE(tcp[256].value("available", true));
  EXPECT_EQ(tcp[256].value("error", ""), "not checked: a report tries at most 256");

  // Every checked target was dialled once, the others never, at most 64 at a time.
  auto dials = log.Dials();
  // One dial for the open node, one for the closed node and 254 for silent ones.
  ASSERT_EQ(dials.size(), 256u);
  EXPECT_LE(log.MostAtOnce(), 64);

  // A silent target is reported only once its own deadline has passed, and a check that
  // started after others had already timed out was given a deadline of its own, later
  // than their reports, not the one they shared.
  int silentChecks = 0, laterRounds = 0, connected = 0, reportedEarly = 0, deadlineNotItsOwn = 0;
  for (const auto& later : dials) {
    if (later.address != silentAddr) continue;
    ASSERT_TRUE(later.deadline);
    ++silentChecks;
    connected += later.connected;
    reportedEarly += later.ended < *later.deadline;
    std::optional<DialLog::Clock::time_point> lastTimedOut;
    for (const auto& earlier : dials) {
      // Keeps only silent dials that had finished before this one began. The first ones to start
      // have none, so they leave `lastTimedOut` empty and are skipped below.
      if (earlier.address != silentAddr || earlier.ended >= later.started) continue;
      lastTimedOut = std::max(lastTimedOut.value_or(earlier.ended), earlier.ended);
    }
    if (!lastTimedOut) continue;
    ++laterRounds;
    // With a 2 s limit, a first check starting at 0 s ends at about 2 s. One starting after it
    // should get a deadline near 4 s; under a shared deadline it would still have 2 s, no later
    // than that end, and be counted here.
    deadlineNotItsOwn += *later.deadline <= *lastTimedOut;
  }
  EXPECT_EQ(silentChecks, 254);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(reportedEarly, 0) << "silent targets reported before their deadline";
  // Guards the next check: if few dials had started after a timeout, finding no bad deadline among
  // them would prove little.
  EXPECT_GE(laterRounds, 17) << "silent targets checked after another had timed out";
  EXPECT_EQ(deadlineNotItsOwn, 0) << "of " << laterRounds
                                  << " checks started after another had timed out, these "
                                     "were given a deadline that had already passed";

  // Sixteen distinct names, looked up side by side against a server that never answers.
  const json& dns = data["dns"];
  ASSERT_EQ(dns.size(), 17u) << dns;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(dns[i].value("name", ""), "z" + std::to_string(i) + ".test");
    EXPECT_FALSE(dns[i].value("available", true));
  }
  // 21 cells are listed, but z0.test appears twice, so there are 20 distinct names; 16 are looked
  // up and 4 remain.
  EXPECT_EQ(dns[16].value("name", ""), "4 more names listed");
  EXPECT_FALSE(dns[16].value("available", true));
  EXPECT_EQ(dns[16].value("result", ""), "FAIL (not checked: a report looks up at most 16)");

  // Four rounds of `Timeout`, the names beside them: a hang detector only.
  EXPECT_LT(took, 4 * report.Timeout + 10s);
}

}  // namespace
}  // namespace vorn::diagnose
