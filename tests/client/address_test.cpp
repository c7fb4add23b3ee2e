#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <sstream>

#include "client/client.h"
#include "client/local_lookup.h"
#include "client/qr_code.h"

namespace vorn::client {
namespace {

TEST(TunnelAddressTest, WildcardHostsAreDialledOnLoopback) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {":8080", "127.0.0.1:8080"},
      {"0.0.0.0:8080", "127.0.0.1:8080"},
      {"0.1.2.3:8080", "127.0.0.1:8080"},
      {"[::]:8080", "[::1]:8080"},
      {"0.example.test:8080", "0.example.test:8080"},
      {"localhost:8080", "localhost:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"unix:///run/app.sock", "unix:///run/app.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackForWildcard(c.in), c.out) << c.in;
}

// The local host of a forwarded connection: literals at once, names on a thread that
// the end of the session does not wait for.
TEST(TunnelAddressTest, LocalHostLookup) {
  struct Case {
    std::string host, port;
    bool stopped;       // the session ended before the lookup
    std::string found;  // an endpoint in the answer; empty: a failure starting with `error`
    std::string error;
  } cases[] = {
      {"127.0.0.1", "8080", false, "127.0.0.1:8080", ""},
      {"::1", "8080", false, "[::1]:8080", ""},
      {"127.0.0.1", "8080", true, "127.0.0.1:8080", ""},  // nothing to wait for
      {"localhost", "8080", true, "", "lookup localhost: operation was canceled"},
      {"127.0.0.1", "http", false, "127.0.0.1:80", ""},
      {"127.0.0.1", "no-such-service", false, "", "lookup 127.0.0.1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    asio::io_context io(1);
    EndSignal stop(io.get_executor());
    if (c.stopped) stop.Raise();
    std::optional<util::Result<std::vector<asio::ip::tcp::endpoint>>> got;
    LookupLocalHost(c.host, c.port, stop, io.get_executor(),
                    [&](util::Result<std::vector<asio::ip::tcp::endpoint>> r) { got = r; });
    EXPECT_FALSE(got);  // never before the call returns
    io.run();
    ASSERT_TRUE(got);
    if (c.found.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(got->error().Text().starts_with(c.error)) << got->error().Text();
      continue;
    }
    ASSERT_TRUE(*got) << got->error().Text();
    std::vector<std::string> endpoints;
    for (const auto& ep : **got) {
      std::ostringstream text;
      text << ep;
      endpoints.push_back(text.str());
    }
    EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), c.found), endpoints.end())
        << ::testing::PrintToString(endpoints);
  }
}

// A burst of connections to a named local address shares one lookup; a session that
// ends stops waiting for it without taking the answer from the others.
TEST(TunnelAddressTest, LookupsOfOneNameShareTheAnswer) {
  asio::io_context io(1);
  EndSignal running(io.get_executor());
  EndSignal ending(io.get_executor());
  constexpr int kWaiters = 50;
  int answered = 0, canceled = 0;
  auto count = [&](util::Result<std::vector<asio::ip::tcp::endpoint>> got) {
    if (got) {
      for (const auto& ep : *got) EXPECT_EQ(ep.port(), 8080);
      ++answered;
    } else {
      EXPECT_EQ(got.error().Text(), "lookup localhost: operation was canceled");
      ++canceled;
    }
  };
  for (int i = 0; i < kWaiters; ++i) {
    LookupLocalHost("localhost", "8080", running, io.get_executor(), count);
    // One session ends while the lookup it shares is under way.
    if (i == kWaiters / 2) LookupLocalHost("localhost", "8080", ending, io.get_executor(), count);
  }
  ending.Raise();
  io.run();
  EXPECT_EQ(answered, kWaiters);
  EXPECT_EQ(canceled, 1);
}

TEST(TunnelAddressTest, PublicURLOfAConnectAnswer) {
  api::Connect resp;
  resp.DomainName = "db.example.test";
  resp.EndpointPort = 5432;
  EXPECT_EQ(PublicURLOf("tcp", resp), "tcp://db.example.test:5432");
  EXPECT_EQ(PublicURLOf("http", resp), "http://db.example.test");
  EXPECT_EQ(PublicURLOf("ssh", resp), "http://db.example.test");
}

TEST(TunnelAddressTest, ConnectRequestCarriesTheOptions) {
  Options o;
  o.ClientName = "vorn-desktop/v0.5.0";
  o.AnnounceAddress = "127.0.0.1:3000";
  o.Protocol = "tcp";
  o.ProtocolHandler = "postgres";
  o.VornToken = "key";
  o.CidrDenyList = {"10.0.0.0/8"};
  o.ProxyProtocol = 2;
  auto json = BuildConnectOptions(o, "").ToJson();
  EXPECT_EQ(json["tunnel_session_id"], "");
  EXPECT_EQ(json["token"], "key");
  EXPECT_EQ(json["forwards_to"], "127.0.0.1:3000");
  EXPECT_TRUE(json["cidr_allow_list"].is_null());  // empty: null, not []
  EXPECT_EQ(json["cidr_deny_list"], nlohmann::json({"10.0.0.0/8"}));
  EXPECT_EQ(json["proxy_protocol"], 2);
  EXPECT_FALSE(json.contains("hostname"));
  EXPECT_EQ(BuildConnectOptions(o, "ts_1").ToJson()["tunnel_session_id"], "ts_1");
}

TEST(QRCodeTest, DrawsModulesAsTwoCellsWithAQuietZone) {
  auto qr = TerminalQRCode("http://127.0.0.1:8080");
  ASSERT_TRUE(qr);
  const std::string dark = "\x1b[47m  \x1b[0m";
  const std::string light = "\x1b[40m  \x1b[0m";
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (std::size_t nl; (nl = qr->find('\n', start)) != std::string::npos; start = nl + 1) {
    rows.push_back(qr->substr(start, nl - start));
  }
  ASSERT_GE(rows.size(), 23u);  // version 1 is 21 modules, plus the quiet zone
  for (const auto& row : rows) {
    ASSERT_EQ(row.size() % dark.size(), 0u);
    EXPECT_EQ(row.size() / dark.size(), rows.size());  // square
  }
  // Quiet zone light all round; the finder pattern's corner is dark.
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[0].substr(i * dark.size(), dark.size()), light);
  EXPECT_EQ(rows[1].substr(0, light.size()), light);
  EXPECT_EQ(rows[1].substr(dark.size(), dark.size()), dark);
}

}  // namespace
}  // namespace vorn::client
