// The tunnel runner on its own: what it hands the tunnel client, and what Stop reports.
#include <gtest/gtest.h>

#include <mutex>

#include "app/tunnel.h"

namespace vorn::app {
namespace {

TEST(RunnerTest, ClientOptionsComeFromTheRecord) {
  struct Case {
    std::string localAddr, wantLocal;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3000", "127.0.0.1:3000"},
      {"https://127.0.0.1:3000", "https://127.0.0.1:3000"},
      {"127.0.0.1:5432", "127.0.0.1:5432"},
      {"HTTP://127.0.0.1:3000", "HTTP://127.0.0.1:3000"},  // only those exact seven letters
  };
  for (const auto& c : cases) {
    models::Tunnel record;
    record.ID = 3;
    record.Name = "web";
    record.Protocol = "http";
    record.LocalAddr = c.localAddr;
    record.Location = "nl";
    record.Subdomain = "demo";
    record.Icon = "devicon-go-plain";
    client::Options o = Tunnel::ClientOptions(record);
    EXPECT_EQ(o.LocalAddress, c.wantLocal);
    EXPECT_EQ(o.AnnounceAddress, c.localAddr);
    EXPECT_EQ(o.Location, "nl");
    EXPECT_EQ(o.Subdomain, "demo");
    EXPECT_EQ(o.ClientName, "vorn-desktop/v0.5.0");
    EXPECT_EQ(o.DesktopIcon, "devicon-go-plain");
    EXPECT_EQ(o.Name, "web");
    // ClientOptions sees only the record, which is given no token here, so the field has to come
    // back empty.
    EXPECT_TRUE(o.VornToken.empty());
  }
}

TEST(RunnerTest, StopReportsOnceAndStartAfterStopRunsNothing) {
  // The hooks capture these locals by reference. They are declared before the runner so that they
  // are destroyed after it.
  std::mutex mu;
  std::vector<std::string> events;
  int stores = 0;
  Tunnel::Hooks hooks;
  hooks.eventEmitter = [&](std::string_view name, const nlohmann::json& payload) {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + ":" + payload.value("status", ""));
  };
  hooks.markAsStopped = [&](models::Tunnel& t) {
    std::lock_guard lock(mu);
    ++stores;
    EXPECT_EQ(t.ID, 9);
    return util::Ok();
  };
  models::Tunnel record;
  record.ID = 9;
  record.LocalAddr = "127.0.0.1:1";
  record.Subdomain = "sub";
  auto runner = Tunnel::NewTunnel(record, {"http://127.0.0.1:9", "Vorn-Desktop/test"}, hooks);
  EXPECT_EQ(runner->getIdentifier(), "sub");
  EXPECT_FALSE(runner->GetStatus().connected);
  // Stop reports even though the runner was never started, and the second call adds neither an
  // event nor a store.
  runner->Stop();
  runner->Stop();
  EXPECT_EQ(events, std::vector<std::string>{"TunnelStatus:stopped"});
  EXPECT_EQ(stores, 1);
  // Start after Stop returns success but starts no loop, so WaitLoop succeeds with a zero timeout.
  EXPECT_TRUE(runner->Start("", api::WithUserToken("key")));
  EXPECT_FALSE(runner->IsLive());
  EXPECT_TRUE(runner->WaitLoop(std::chrono::milliseconds(0)));
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace vorn::app
