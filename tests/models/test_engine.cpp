/*
 * The state database is exercised from its connection string to its schema, closing and SQL
 * logging. The fixture opens the file through the engine, and several tests then open a second
 * SQLite connection to the same file to see what is really on disk. Opening also brings an
 * existing file up to the current schema, so a test can close the engine, alter the file and
 * reopen it. The naming and logger tests need no database.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "models/desktop_config.h"
#include "models/naming.h"
#include "models/orm_logger.h"
#include "models/tunnel.h"
#include "support/log_capture.h"

namespace vorn::models {
namespace {

using EngineTest = EngineFixture;

TEST(NamingTest, SplitsWordsAtCapitals) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A run of capitals stays one word, so TeamID gives team_id. The run ends before a capital that
  // starts a lowercase word: HTTPServer splits ahead of the S and gives http_server.
  const Case cases[] = {{"DesktopConfig", "desktop_config"},
                        {"ID", "id"},
                        {"TeamID", "team_id"},
                        {"LastUsedAt", "last_used_at"},
                        {"PortOrAlias", "port_or_alias"},
                        {"HTTPServer", "http_server"},
                        {"Tunnel", "tunnel"}};
  for (const auto& c : cases) EXPECT_EQ(SnakeCase(c.in), c.want) << c.in;
}

TEST(ConfigTest, ConnectionString) {
  Config config;
  config.Path = "/home/u/.config/vorn-desktop/state.sql";
  EXPECT_EQ(config.BuildConnectionString(),
            "file:/home/u/.config/vorn-desktop/state.sql?cache=shared&mode=rwc&_busy_timeout=500");
  // A path with URI characters must still name the same file.
  config.Path = "/tmp/a?b#c%d/state.sql";
  // In a file URI "?" starts the query, "#" starts the fragment and "%" starts an escape, so they
  // become %3F, %23 and %25. Slashes stay as they are to keep the folders apart.
  EXPECT_EQ(config.BuildConnectionString(),
            "file:/tmp/a%3Fb%23c%25d/state.sql?cache=shared&mode=rwc&_busy_timeout=500");
}

TEST_F(EngineTest, FreshFileIsOwnerOnlyWithBothTables) {
  struct stat st {};
  ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
  // The mask keeps only the permission bits, as st_mode also carries the file type. 0600 lets the
  // owner read and write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SQLite::Database db(StatePath());
  EXPECT_TRUE(db.tableExists("tunnel"));
  EXPECT_TRUE(db.tableExists("desktop_config"));
}

TEST_F(EngineTest, SyncAddsMissingColumnsAndKeepsRows) {
  // The engine lets go of the file before its table is replaced by hand. The inner scope likewise
  // closes the second connection before the engine opens the file again.
  Close();
  {
    // A file of an earlier version: no icon and no last_used_at column, one row.
    SQLite::Database db(StatePath(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE tunnel");
    db.exec(
        "CREATE TABLE tunnel (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, protocol TEXT, "
        "status INTEGER, extra_old TEXT)");
    db.exec("INSERT INTO tunnel (name, protocol, status, extra_old) VALUES ('db', 'tcp', 1, 'x')");
  }
  // Reopening runs the schema sync, which must add the missing columns without rebuilding the
  // table from the current model: the old row and its extra_old value have to survive.
  Open();
  auto tunnels = SearchTunnels({});
  ASSERT_TRUE(tunnels) << tunnels.error().Text();
  ASSERT_EQ(tunnels->size(), 1u);
  EXPECT_EQ((*tunnels)[0].Name, "db");
  EXPECT_EQ((*tunnels)[0].Icon, "");
  EXPECT_EQ((*tunnels)[0].Status, TunnelStatus::Running);
  SQLite::Database db(StatePath());
  SQLite::Statement q(db, "SELECT extra_old, icon, last_used_at FROM tunnel");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "x");  // nothing dropped
  EXPECT_EQ(q.getColumn(1).getString(), "");
  EXPECT_EQ(q.getColumn(2).getInt64(), 0);
}

TEST_F(EngineTest, DeleteAllEmptiesBothTablesAndKeepsThem) {
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("token", "k"));
  ASSERT_TRUE(CreateTunnel(0, 0, {.name = "a", .protocol = "ssh", .location = "eu"}));
  // Only the rows may go. The write at the end would fail if the tables themselves had been
  // dropped.
  DeleteAll();
  EXPECT_TRUE(ListDesktopConfigs()->empty());
  EXPECT_TRUE(SearchTunnels({})->empty());
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("token", "again"));
}

TEST_F(EngineTest, OperationsAfterCloseFailCleanly) {
  // After closing, calls must return an error instead of using a dead connection. The test reopens
  // at the end, so TearDown finds an open database to close.
  Close();
  auto got = GetDesktopConfig("token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "database is closed");
  EXPECT_FALSE(SearchTunnels({}));
  Open();
}

// trimFormat removes the "[SQL]" tag and the spaces around it but leaves the placeholders alone.
// ShowSQL without an argument switches the output on.
TEST(OrmLoggerTest, TrimFormatAndLevels) {
  EXPECT_EQ(OrmLogger::trimFormat("[SQL] {} {}"), "{} {}");
  EXPECT_EQ(OrmLogger::trimFormat(" [SQL]  %v"), "%v");
  OrmLogger logger = NewOrmLogger();
  EXPECT_EQ(logger.Level(), log::Level::Warning);
  EXPECT_FALSE(logger.IsShowSQL());
  logger.ShowSQL();
  EXPECT_TRUE(logger.IsShowSQL());
  logger.ShowSQL(false);
  EXPECT_FALSE(logger.IsShowSQL());
}

class TracedEngineTest : public EngineFixture {
 protected:
  // Left empty to hold back the usual opening: the test must start its log capture first, so that
  // the statements run while opening are captured too. The inherited TearDown still closes the
  // engine.
  void SetUp() override {}
};

TEST_F(TracedEngineTest, TracedStatementsHaveComponentAndNoSecrets) {
  vorn::testing::LogCapture capture(log::Level::Trace);
  Open(/*showSQL=*/true);
  const std::string apiKey = "vk_live_9f8e7d6c5b4a39281706";
  const std::string session = R"({"access_token":"abc","refresh_token":"def"})";
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("token", apiKey));
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("session", session));
  // Writing token a second time takes the update path, so both kinds of write are checked for the
  // secret. The longer value still contains apiKey, so the same search finds it.
  ASSERT_TRUE(UpdateOrCreateDesktopConfig("token", apiKey + "2"));
  ASSERT_TRUE(CreateTunnel(0, 0, {.name = "web", .protocol = "http", .location = "eu"}));

  int statements = 0;
  for (const auto& line : capture.Lines()) {
    auto j = nlohmann::json::parse(line);
    // Other components log into the same capture, and only lines marked sql are judged.
    if (j.value("component", "") != "sql") continue;
    ++statements;
    std::string msg = j["msg"];
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(msg.find("[SQL]"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(apiKey), std::string::npos) << msg;
    EXPECT_EQ(msg.find("access_token"), std::string::npos) << msg;
  }
  // Without a minimum count the loop would pass even if nothing had been traced.
  EXPECT_GT(statements, 5);
  EXPECT_NE(capture.All().find("INSERT INTO"), std::string::npos);
  // The search runs over raw JSON log lines, where quotes inside a message are escaped, hence the
  // backslashes in the pattern. It shows that hiding secrets does not blank out every value.
  EXPECT_NE(capture.All().find("\\\"web\\\""), std::string::npos);  // ordinary values stay
}

}  // namespace
}  // namespace vorn::models
