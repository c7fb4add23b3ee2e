#pragma once

#include <SQLiteCpp/Database.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/config.h"
#include "models/orm_logger.h"
#include "models/sql_value.h"
#include "util/context.h"
#include "util/error.h"

namespace vorn::models {

// Statements against the database: the engine itself or an open transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs a statement; returns the number of changed rows.
  virtual util::Result<std::int64_t> Exec(const std::string& sql, const SqlArgs& args = {}) = 0;
  virtual util::Result<std::vector<SqlRow>> Query(const std::string& sql,
                                                  const SqlArgs& args = {}) = 0;
  virtual std::int64_t LastInsertID() = 0;
};

class Transaction;

// The process-wide database. All statements use bound parameters. One connection
// serves every thread; statements and transactions take turns on it, so a writer can
// never meet another connection's table lock.
class Engine : public Executor {
 public:
  static util::Result<std::unique_ptr<Engine>> Open(const Config& config);

  util::Result<std::int64_t> Exec(const std::string& sql, const SqlArgs& args = {}) override;
  util::Result<std::vector<SqlRow>> Query(const std::string& sql,
                                          const SqlArgs& args = {}) override;
  std::int64_t LastInsertID() override;

  // Runs `body` inside BEGIN/COMMIT; rolls back when it fails.
  util::Status InTransaction(const std::function<util::Status(Executor&)>& body);

  util::Status Ping();
  OrmLogger& Logger() { return logger_; }
  const Config& Settings() const { return config_; }
  void SetContext(util::ContextPtr ctx) { ctx_ = std::move(ctx); }

 private:
  friend class Transaction;
  Engine(const Config& config, std::unique_ptr<SQLite::Database> db);
  util::Result<std::int64_t> ExecLocked(const std::string& sql, const SqlArgs& args);
  util::Result<std::vector<SqlRow>> QueryLocked(const std::string& sql, const SqlArgs& args);

  Config config_;
  std::recursive_mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  OrmLogger logger_;
  util::ContextPtr ctx_;
};

using MigrateFunc = std::function<util::Status(const std::string& driver, Engine& engine)>;

// Opens the process-wide engine, pings it, migrates and synchronises the registered
// tables (creating missing tables and columns, never dropping or altering).
util::Status NewEngine(util::ContextPtr ctx, const Config& config, const MigrateFunc& migrate);
util::Status SetEngine(const Config& config);
util::Result<std::unique_ptr<Engine>> getEngine(const Config& config);
// The engine opened by NewEngine; null before it or after Close. Callers keep the
// pointer for the length of one operation, so Close never pulls it from under them.
std::shared_ptr<Engine> CurrentEngine();
// The current engine, or the error "database is closed".
util::Result<std::shared_ptr<Engine>> RequireEngine();
void Close();
// Deletes every tunnel row and then every setting; failures are ignored.
void DeleteAll();

// Creates missing tables and adds missing columns of `tables`.
util::Status SyncTables(Executor& db, const std::vector<struct TableDef>& tables);

}  // namespace vorn::models
