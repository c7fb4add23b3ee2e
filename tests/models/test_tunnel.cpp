/*
 * Exercises the tunnel functions against the store that EngineFixture provides: creating, reading
 * back, updating, searching, deleting and changing the run state. Most tests create a tunnel, act
 * on it and then fetch it again by ID, so that they check what was stored and not the object in
 * memory. The JSON view is checked on stored tunnels as well as on ones built by hand, which need
 * no row.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "models/tunnel.h"

namespace vorn::models {
namespace {

using TunnelTest = EngineFixture;
using helperapi::TunnelCreateOptions;

TEST_F(TunnelTest, CreateKeepsOnlyTheFieldsOfItsProtocol) {
  struct Case {
    TunnelCreateOptions in;
    std::string icon, subdomain, domain, portOrAlias;
  };
  // For http a domain wins over a subdomain: "a" gives both and keeps example.com, while "b" gives
  // no domain and keeps "sub" but loses its port. For tcp the port or alias stays and both host
  // fields go; for ssh all three are emptied.
  const Case cases[] = {
      {{.name = "a", .protocol = "http", .subdomain = "sub", .domain = "example.com"},
       "devicon-html5-plain",
       "",
       "example.com",
       ""},
      {{.name = "b", .protocol = "http", .portOrAlias = "5432", .subdomain = "sub"},
       "devicon-html5-plain",
       "sub",
       "",
       ""},
      {{.name = "c",
        .protocol = "tcp",
        .portOrAlias = "alias",
        .subdomain = "sub",
        .domain = "d.io"},
       "devicon-bash-plain",
       "",
       "",
       "alias"},
      {{.name = "d", .protocol = "ssh", .portOrAlias = "22", .subdomain = "sub", .domain = "d.io"},
       "",
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    auto made = CreateTunnel(3, 4, c.in);
    ASSERT_TRUE(made) << made.error().Text();
    auto stored = GetTunnelByID(made->ID);
    ASSERT_TRUE(stored);
    // The case name is printed on failure, since all cases share these lines.
    EXPECT_EQ(stored->Icon, c.icon) << c.in.name;
    EXPECT_EQ(stored->Subdomain, c.subdomain) << c.in.name;
    EXPECT_EQ(stored->Domain, c.domain) << c.in.name;
    EXPECT_EQ(stored->PortOrAlias, c.portOrAlias) << c.in.name;
    EXPECT_EQ(stored->TeamID, 3);
    EXPECT_EQ(stored->UserID, 4);
    EXPECT_EQ(stored->Version, "v0.5.0");
    EXPECT_EQ(stored->Status, TunnelStatus::Stopped);
  }
}

TEST_F(TunnelTest, NewTunnelView) {
  auto made = CreateTunnel(
      0, 0, {.name = "web", .protocol = "http", .location = "eu", .localAddr = "127.0.0.1:8080"});
  ASSERT_TRUE(made);
  auto view = made->APIFormat().ToJson();
  EXPECT_EQ(view["status"], "stopped");
  EXPECT_EQ(view["remote_addr"], "");
  EXPECT_EQ(view["usages_total"], 0);
  EXPECT_TRUE(view["last_used_at"].is_null());
  EXPECT_EQ(view["local_addr"], "127.0.0.1:8080");
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "id",           "name",        "protocol",      "protocol_handler",
      "local_addr",   "remote_addr", "port_or_alias", "subdomain",
      "domain",       "location",    "status",        "last_error",
      "usages_total", "icon",        "created_at",    "updated_at",
      "last_used_at"};
  // Comparing lists checks the order of the keys too. This order is not alphabetical, so the JSON
  // type has to keep insertion order.
  EXPECT_EQ(keys, want);
}

TEST_F(TunnelTest, ViewTimesAreRfc3339Utc) {
  Tunnel t;
  t.CreatedAt = TimeStamp(1709647629);
  t.UpdatedAt = TimeStamp(1709647630);
  // The zero instant means "never used" and becomes null in the view. One second after the Unix
  // epoch, set further down, is a real time and must be printed.
  t.LastUsedAt = TimeStamp(TimeStamp::kZeroInstant);
  auto view = t.APIFormat().ToJson();
  EXPECT_EQ(view["created_at"], "2024-03-05T14:07:09Z");
  EXPECT_EQ(view["updated_at"], "2024-03-05T14:07:10Z");
  EXPECT_TRUE(view["last_used_at"].is_null());
  t.LastUsedAt = TimeStamp(1);
  EXPECT_EQ(t.APIFormat().ToJson()["last_used_at"], "1970-01-01T00:00:01Z");
}

TEST_F(TunnelTest, StatusNames) {
  EXPECT_EQ(String(TunnelStatus::Unknown), "unknown");
  EXPECT_EQ(String(TunnelStatus::Reconnecting), "reconnecting");
  // 7 stands for a status without a name: it gives an empty string, not "unknown", and the view
  // passes that on unchanged.
  EXPECT_EQ(String(static_cast<TunnelStatus>(7)), "");
  Tunnel t;
  t.Status = static_cast<TunnelStatus>(7);
  EXPECT_EQ(t.APIFormat().ToJson()["status"], "");
}

TEST_F(TunnelTest, MissingIdIsNotFoundAndDeleteSucceeds) {
  auto got = GetTunnelByID(42);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsErrTunnelNotExist(got.error()));
  EXPECT_EQ(got.error().Text(), "Tunnel does not exist [id: 42]");
  EXPECT_EQ(util::As<ErrTunnelNotExist>(got.error())->ID, 42);
  // Deleting an ID that has no row counts as success, unlike reading it, so a caller may repeat a
  // delete.
  EXPECT_TRUE(DeleteTunnel(42));
}

TEST_F(TunnelTest, UpdateWritesEveryColumn) {
  auto made = CreateTunnel(
      0, 0, {.name = "old", .protocol = "tcp", .location = "eu", .portOrAlias = "5432"});
  ASSERT_TRUE(made);
  Tunnel t = *made;
  t.Name = "new";
  // An empty string has to reach the database as well. An update that skipped empty fields would
  // leave "5432" in the column.
  t.PortOrAlias = "";
  t.Icon = "devicon-postgresql-plain";
  ASSERT_TRUE(UpdateTunnel(t));
  auto stored = GetTunnelByID(t.ID);
  EXPECT_EQ(stored->Name, "new");
  EXPECT_EQ(stored->PortOrAlias, "");
  EXPECT_EQ(stored->Icon, "devicon-postgresql-plain");
  EXPECT_EQ(stored->CreatedAt, made->CreatedAt);
}

TEST_F(TunnelTest, SearchOrderAndFilters) {
  for (const char* name : {"zeta", "alpha", "Mid-db", "beta"}) {
    ASSERT_TRUE(CreateTunnel(0, 0, {.name = name, .protocol = "ssh", .location = "eu"}));
  }
  auto all = SearchTunnels({});
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& t : *all) names.push_back(t.Name);
  // Names sort by byte value, so the capital M comes before the lower-case letters. An order that
  // ignored case would put "Mid-db" between "beta" and "zeta".
  EXPECT_EQ(names, (std::vector<std::string>{"Mid-db", "alpha", "beta", "zeta"}));

  auto byName = SearchTunnels({.Name = "ta"});
  ASSERT_TRUE(byName);
  // A plain "ta" matches anywhere in the name. The search further down passes "%ta%", with
  // wildcards of its own, and still finds its tunnel.
  ASSERT_EQ(byName->size(), 2u);  // beta, zeta
  Tunnel beta = (*byName)[0];
  // With beta running and zeta still stopped, the status filter has to tell apart two tunnels that
  // both match by name.
  ASSERT_TRUE(MarkTunnelAsRunning(beta));
  auto running = SearchTunnels({.Name = "%ta%", .Status = TunnelStatus::Running});
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].Name, "beta");
  // Without filters the condition is empty; with both, the parts are joined by AND and the values
  // stay out of the SQL text as placeholders.
  EXPECT_EQ(toCondition({}).sql, "");
  EXPECT_EQ(toCondition({.Name = "x", .Status = TunnelStatus::Failed}).sql,
            "\"name\" LIKE ? AND \"status\" = ?");
}

TEST_F(TunnelTest, RunStateOperations) {
  auto made = CreateTunnel(0, 0, {.name = "db", .protocol = "tcp", .location = "eu"});
  ASSERT_TRUE(made);
  Tunnel t = *made;
  ASSERT_TRUE(MarkTunnelAsFailed(t, util::Error("dial failed")));
  EXPECT_EQ(GetTunnelByID(t.ID)->LastError, "dial failed");
  ASSERT_TRUE(MarkTunnelAsRunning(t));
  // The second call is deliberate: each one counts as a use even when the tunnel is already
  // running, hence the total of 2 below. Running also clears the "dial failed" left by the earlier
  // failure.
  ASSERT_TRUE(MarkTunnelAsRunning(t));
  auto view = GetTunnelByID(t.ID)->APIFormat().ToJson();
  EXPECT_EQ(view["status"], "running");
  EXPECT_EQ(view["usages_total"], 2);
  EXPECT_EQ(view["last_error"], "");
  EXPECT_FALSE(view["last_used_at"].is_null());
  // A failure may come without an error; the status still changes and the stored error text is
  // empty.
  ASSERT_TRUE(MarkTunnelAsFailed(t, std::nullopt));
  auto failed = GetTunnelByID(t.ID);
  EXPECT_EQ(failed->Status, TunnelStatus::Failed);
  EXPECT_EQ(failed->LastError, "");
  ASSERT_TRUE(MarkTunnelAsStopped(t));
  EXPECT_EQ(GetTunnelByID(t.ID)->Status, TunnelStatus::Stopped);
}

TEST_F(TunnelTest, RunStateChangeKeepsARenameMadeMeanwhile) {
  auto made = CreateTunnel(0, 0, {.name = "before", .protocol = "tcp", .location = "eu"});
  ASSERT_TRUE(made);
  // Both copies come from the same row, so this one still holds the name "before" when it is
  // marked as running. If that call wrote the whole row, it would undo the rename and the icon
  // saved through pageCopy.
  Tunnel runnerCopy = *made;
  Tunnel pageCopy = *made;
  pageCopy.Name = "after";
  pageCopy.Icon = "devicon-redis-plain";
  ASSERT_TRUE(UpdateTunnel(pageCopy));
  ASSERT_TRUE(MarkTunnelAsRunning(runnerCopy));
  auto stored = GetTunnelByID(made->ID);
  EXPECT_EQ(stored->Name, "after");
  EXPECT_EQ(stored->Icon, "devicon-redis-plain");
  EXPECT_EQ(stored->Status, TunnelStatus::Running);
}

}  // namespace
}  // namespace vorn::models
