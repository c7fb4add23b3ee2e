#include <gtest/gtest.h>

#include "client/client.h"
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
  EXPECT_TRUE(json["cidr_allow_list"].empty());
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
