/*
 * Checks how audit events of database sessions become log lines and how they travel as JSON. The
 * first test fills an event, passes it to logAudit with an event name and reads back what was
 * logged; the second asks AuditLine for the text directly. The last one takes an event through
 * ToJson and DecodeAuditEvent and back, then feeds the decoder input it must refuse or tolerate.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/audit_event.h"
#include "client/audit_log.h"
#include "support/log_capture.h"

namespace vorn::client {
namespace {

// Sets only the two names and leaves the other fields at their defaults, so that a case shows just
// the fields its line depends on.
AuditEvent Event(std::string user, std::string db) {
  AuditEvent e;
  e.DatabaseUser = std::move(user);
  e.DatabaseName = std::move(db);
  return e;
}

// The event name picks the kind of line, and for emit-event the EventCode picks the wording.
// Counts are tried at the edges: 1 gives the singular "record", and 18446744073709551615, which is
// 2^64 - 1, must print in full.
TEST(AuditLogTest, WritesTheLineOfEachEvent) {
  struct Case {
    std::string event;
    std::function<void(AuditEvent&)> fill;
    // No value means that the event must leave nothing in the log.
    std::optional<std::string> line;
  } cases[] = {
      {"on-session-start", [](AuditEvent&) {}, "Session started by user ann@shop"},
      {"on-session-end", [](AuditEvent&) {}, "Session ended by user ann@shop"},
      {"on-query", [](AuditEvent& e) { e.Query = "SELECT 1"; }, "ann@shop: SELECT 1"},
      {"on-result",
       [](AuditEvent& e) {
         // With both an error and a count set, the error wins: the line ends in "boom" and the 3
         // does not appear.
         e.Error = "boom";
         e.AffectedRecords = 3;
       },
       "ann@shop: Query error: boom"},
      {"on-result", [](AuditEvent& e) { e.AffectedRecords = 1; }, "ann@shop: 1 affected record"},
      {"on-result", [](AuditEvent& e) { e.AffectedRecords = 18446744073709551615u; },
       "ann@shop: 18446744073709551615 affected records"},
      {"on-result", [](AuditEvent&) {}, std::nullopt},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TPG00I";
         e.Query = "SELECT $1";
       },
       "ann@shop: Parse: SELECT $1"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TPG01I";
         e.Parameters = {"1", "x"};
       },
       "ann@shop: Bind: 1, x"},
      {"emit-event", [](AuditEvent& e) { e.EventCode = "TPG02I"; }, "ann@shop: Execute"},
      {"emit-event", [](AuditEvent& e) { e.EventCode = "TPG03I"; }, "ann@shop: Close"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TPG04I";
         e.FunctionOID = 42;
         e.FunctionArgs = {"a", "b"};
       },
       "ann@shop: Function: 42 (a, b)"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY00I";
         e.Query = "SELECT ?";
       },
       "ann@shop: Prepare: SELECT ?"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY01I";
         e.StatementID = 7;
       },
       "ann@shop: Execute statement 7"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY02I";
         e.DataSize = 10;
         e.ParameterID = 1;
         e.StatementID = 7;
       },
       "ann@shop: Send 10 bytes to parameter 1 of statement 7"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY03I";
         e.StatementID = 7;
       },
       "ann@shop: Close statement 7"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY04I";
         e.StatementID = 7;
       },
       "ann@shop: Reset statement 7"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY05I";
         e.RowsCount = 50;
         e.StatementID = 7;
       },
       "ann@shop: Fetch 50 rows of statement 7"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY06I";
         e.StatementID = 7;
       },
       "ann@shop: Bulk execute statement 7"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY07I";
         // The prefix still comes from DatabaseName, so the line names both: crm after ann@shop.
         e.SchemaName = "crm";
       },
       "ann@shop: Use crm"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY08I";
         e.SchemaName = "crm";
       },
       "ann@shop: Create database crm"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY09I";
         e.SchemaName = "crm";
       },
       "ann@shop: Drop database crm"},
      {"emit-event", [](AuditEvent& e) { e.EventCode = "TMY10I"; }, "ann@shop: Shut down"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY11I";
         e.ProcessID = 99;
       },
       "ann@shop: Kill process 99"},
      {"emit-event", [](AuditEvent& e) { e.EventCode = "TMY12I"; }, "ann@shop: Debug"},
      {"emit-event",
       [](AuditEvent& e) {
         e.EventCode = "TMY13I";
         e.Subcommand = "hosts";
       },
       "ann@shop: Refresh: hosts"},
      {"emit-event", [](AuditEvent& e) { e.EventCode = "TMY14I"; }, std::nullopt},
      {"emit-event", [](AuditEvent& e) { e.EventCode = "TPG00"; }, std::nullopt},
      {"on-something", [](AuditEvent& e) { e.Query = "x"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    AuditEvent e = Event("ann", "shop");
    c.fill(e);
    testing::LogCapture logs;
    logAudit(c.event, e);
    auto lines = logs.Lines();
    // Covers a result with neither error nor count, codes without a line such as TMY14I or TPG00,
    // and an unknown event name even when a query is set.
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.event << " " << e.EventCode << ": " << logs.All();
      continue;
    }
    // Stops here on a wrong count, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << *c.line;
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(j["msg"], *c.line);
  }
}

// An empty database name drops the @ as well, so the prefix is "bob: " and not "bob@: ".
TEST(AuditLogTest, AUserWithoutDatabaseIsNamedAlone) {
  AuditEvent e = Event("bob", "");
  e.EventCode = "TMY02I";
  e.DataSize = 10;
  e.ParameterID = 1;
  e.StatementID = 7;
  EXPECT_EQ(AuditLine("emit-event", e), "bob: Send 10 bytes to parameter 1 of statement 7");
}

TEST(AuditEventTest, DecodesLikeTheNodeWritesIt) {
  AuditEvent e = Event("ann", "shop");
  e.Query = "SELECT 1";
  e.AffectedRecords = 5;
  e.Parameters = {"a"};
  e.StatementID = 3;
  auto json = e.ToJson();
  EXPECT_FALSE(json.contains("command_tag"));
  EXPECT_FALSE(json.contains("rows_count"));
  EXPECT_EQ(json["statement_id"], 3);
  auto back = DecodeAuditEvent(json.dump());
  // The outer layer tells whether decoding worked, the inner one whether there was an event; the
  // && keeps the inner one from being read after a failure.
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, e);

  // A JSON null is valid input that carries no event, which differs from a failure.
  auto null = DecodeAuditEvent("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
  // Malformed text, a number where text belongs, a negative count, an id of 4294967296 (2^32, one
  // more than 32 unsigned bits hold) and a top-level array each fail the whole decode.
  for (const char* bad : {"not json", "{\"query\": 1}", "{\"affected_records\": -1}",
                          "{\"statement_id\": 4294967296}", "[1]"}) {
    EXPECT_FALSE(DecodeAuditEvent(bad)) << bad;
  }
  // Unknown keys are passed over, so an event with additional fields still decodes.
  auto extra = DecodeAuditEvent("{\"query\": \"x\", \"unknown\": true}");
  ASSERT_TRUE(extra && extra->has_value());
  EXPECT_EQ((*extra)->Query, "x");
}

}  // namespace
}  // namespace vorn::client
