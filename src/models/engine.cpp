/*
 * Opens a SQLite connection, installs it as the process-wide engine and runs statements on it.
 * NewEngine drives start-up: SetEngine opens and installs, then the ping, the migration and
 * SyncTables run on the new engine. Exec, Query and InTransaction take mu_ and hand over to
 * ExecLocked and QueryLocked, which bind arguments, log the time taken and turn exceptions into
 * error results. The separate g_engineMu guards just the global pointer, so CurrentEngine does not
 * wait for a running statement.
 */
#include "models/engine.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "models/schema.h"

namespace vorn::models {
namespace {

// Shared ownership lets an operation that already holds the engine finish after Close or SetEngine
// has dropped this pointer.
std::shared_ptr<Engine> g_engine;
std::mutex g_engineMu;

util::Error DbError(const std::exception& e) {
  return util::Error(e.what());
}

void Bind(SQLite::Statement& stmt, const SqlArgs& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to the first "?".
    int index = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            // bind with an index alone binds NULL.
            stmt.bind(index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            stmt.bind(index, static_cast<int64_t>(v));
          } else {
            stmt.bind(index, v);
          }
        },
        args[i]);
  }
}

// Builds one column definition for CREATE TABLE or ADD COLUMN, such as "value" TEXT NOT NULL
// DEFAULT ''. The default matters for ADD COLUMN: SQLite refuses to add a NOT NULL column without
// a non-null default, and existing rows take that value. autoIncrement counts only on an integer
// primary key.
std::string ColumnSql(const ColumnDef& c) {
  std::string sql = '"' + c.Column() + '"';
  if (c.type == ColumnType::Integer) {
    sql += " INTEGER";
    if (c.primaryKey) sql += c.autoIncrement ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
    sql += " NOT NULL";
    if (!c.primaryKey) sql += " DEFAULT 0";
  } else {
    sql += " TEXT";
    if (c.primaryKey) sql += " PRIMARY KEY";
    sql += " NOT NULL";
    if (!c.primaryKey) sql += " DEFAULT ''";
  }
  return sql;
}

// Makes the file owner-only before SQLite first creates it.
void PrecreateOwnerOnly(const std::string& path) {
  // Neither value names a file to prepare.
  if (path.empty() || path == ":memory:") return;
  // The mode 0600 applies only when this call creates the file; an existing file keeps its own.
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// For example, the path "a?b%.db" becomes "a%3Fb%25.db". Without the escapes SQLite would take "?"
// as the start of the parameters and decode "%41" to "A".
std::string Config::BuildConnectionString() const {
  std::string escaped;
  for (char c : Path) {
    switch (c) {
      case '?':
        escaped += "%3F";
        break;
      case '#':
        escaped += "%23";
        break;
      case '%':
        escaped += "%25";
        break;
      default:
        escaped += c;
    }
  }
  return "file:" + escaped + "?cache=" + Cache +
         "&mode=rwc&_busy_timeout=" + std::to_string(BusyTimeout);
}

Engine::Engine(const Config& config, std::unique_ptr<SQLite::Database> db)
    : config_(config), db_(std::move(db)), ctx_(util::Context::Background()) {}

util::Result<std::unique_ptr<Engine>> Engine::Open(const Config& config) {
  if (config.Driver != "sqlite" && config.Driver != "sqlite3") {
    return util::Fail("sql: unknown driver \"" + config.Driver + "\"");
  }
  try {
    // OPEN_URI makes SQLite read the "file:" string as a URI. SQLite ignores URI parameters it
    // does not know, so the busy timeout takes effect through the last argument.
    auto db = std::make_unique<SQLite::Database>(
        config.BuildConnectionString(),
        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLITE_OPEN_FULLMUTEX,
        config.BusyTimeout);
    // The constructor is private, which rules out make_unique here.
    return std::unique_ptr<Engine>(new Engine(config, std::move(db)));
  } catch (const std::exception& e) {
    return util::Fail(DbError(e));
  }
}

// The caller must hold mu_. Failed statements are logged as well, with the time up to the failure.
// A statement that returns rows belongs in QueryLocked, because exec() throws on a row.
util::Result<std::int64_t> Engine::ExecLocked(const std::string& sql, const SqlArgs& args) {
  auto start = std::chrono::steady_clock::now();
  try {
    SQLite::Statement stmt(*db_, sql);
    Bind(stmt, args);
    int changed = stmt.exec();
    logger_.LogStatement(sql, args, std::chrono::steady_clock::now() - start);
    return changed;
  } catch (const std::exception& e) {
    logger_.LogStatement(sql, args, std::chrono::steady_clock::now() - start);
    return util::Fail(DbError(e));
  }
}

util::Result<std::vector<SqlRow>> Engine::QueryLocked(const std::string& sql, const SqlArgs& args) {
  auto start = std::chrono::steady_clock::now();
  try {
    SQLite::Statement stmt(*db_, sql);
    Bind(stmt, args);
    std::vector<SqlRow> rows;
    while (stmt.executeStep()) {
      std::vector<SqlValue> values;
      values.reserve(static_cast<std::size_t>(stmt.getColumnCount()));
      for (int i = 0; i < stmt.getColumnCount(); ++i) {
        SQLite::Column col = stmt.getColumn(i);
        // SQLite types each value, not the column, so the type is read anew for every cell. Text
        // and blobs both end up as strings.
        switch (col.getType()) {
          case SQLITE_INTEGER:
            values.emplace_back(static_cast<std::int64_t>(col.getInt64()));
            break;
          case SQLITE_FLOAT:
            values.emplace_back(col.getDouble());
            break;
          case SQLITE_NULL:
            values.emplace_back(nullptr);
            break;
          default:
            values.emplace_back(col.getString());
            break;
        }
      }
      rows.emplace_back(std::move(values));
    }
    logger_.LogStatement(sql, args, std::chrono::steady_clock::now() - start);
    return rows;
  } catch (const std::exception& e) {
    logger_.LogStatement(sql, args, std::chrono::steady_clock::now() - start);
    return util::Fail(DbError(e));
  }
}

util::Result<std::int64_t> Engine::Exec(const std::string& sql, const SqlArgs& args) {
  std::lock_guard lock(mu_);
  return ExecLocked(sql, args);
}

util::Result<std::vector<SqlRow>> Engine::Query(const std::string& sql, const SqlArgs& args) {
  std::lock_guard lock(mu_);
  return QueryLocked(sql, args);
}

// Reports the connection's last insert, whichever thread made it. To get the id of your own row,
// insert and call this inside one InTransaction body, which holds the lock across both.
std::int64_t Engine::LastInsertID() {
  std::lock_guard lock(mu_);
  return db_->getLastInsertRowid();
}

// Holds mu_ for the whole body, so other threads' statements cannot slip into the transaction. The
// body calls Exec and Query on this same engine, which lock again; that is why mu_ is recursive.
// Do not nest calls: SQLite rejects BEGIN inside an open transaction.
util::Status Engine::InTransaction(const std::function<util::Status(Executor&)>& body) {
  std::lock_guard lock(mu_);
  if (auto begun = ExecLocked("BEGIN", {}); !begun) return util::Fail(begun.error());
  util::Status result = body(*this);
  if (!result) {
    (void)ExecLocked("ROLLBACK", {});
    return result;
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, hence the
  // rollback.
  if (auto committed = ExecLocked("COMMIT", {}); !committed) {
    (void)ExecLocked("ROLLBACK", {});
    return util::Fail(committed.error());
  }
  return util::Ok();
}

util::Status Engine::Ping() {
  auto rows = Query("SELECT 1");
  if (!rows) return util::Fail(rows.error());
  return util::Ok();
}

util::Status SyncTables(Executor& db, const std::vector<TableDef>& tables) {
  for (const auto& table : tables) {
    auto existing = db.Query("SELECT name FROM pragma_table_info(?)", {table.Table()});
    if (!existing) return util::Fail(existing.error());
    if (existing->empty()) {
      std::string sql = "CREATE TABLE IF NOT EXISTS \"" + table.Table() + "\" (";
      for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += ColumnSql(table.columns[i]);
      }
      sql += ")";
      if (auto made = db.Exec(sql); !made) return util::Fail(made.error());
      continue;
    }
    std::set<std::string> have;
    for (const auto& row : *existing) have.insert(row.Text(0));
    for (const auto& column : table.columns) {
      // Columns already present are skipped, so a repeated run changes nothing. Columns missing
      // from the definition stay in the database.
      if (have.contains(column.Column())) continue;
      ColumnDef added = column;
      added.primaryKey = false;  // a key cannot be added to an existing table
      auto altered =
          db.Exec("ALTER TABLE \"" + table.Table() + "\" ADD COLUMN " + ColumnSql(added));
      if (!altered) return util::Fail(altered.error());
    }
  }
  return util::Ok();
}

util::Result<std::unique_ptr<Engine>> getEngine(const Config& config) {
  return Engine::Open(config);
}

// A failed open returns early and leaves the current engine in place.
util::Status SetEngine(const Config& config) {
  // Must precede the open, or SQLite would create the file with its own default mode.
  PrecreateOwnerOnly(config.Path);
  auto engine = getEngine(config);
  if (!engine)
    return util::Fail(util::Error::Wrap("failed to connect to database", engine.error()));
  (*engine)->Logger().ShowSQL(config.ShowSQL);
  std::lock_guard lock(g_engineMu);
  g_engine = std::move(*engine);
  return util::Ok();
}

// Migration runs before SyncTables, so it sees the tables as the previous run left them. If a step
// after SetEngine fails, the engine stays installed until Close or another SetEngine.
util::Status NewEngine(util::ContextPtr ctx, const Config& config, const MigrateFunc& migrate) {
  if (auto set = SetEngine(config); !set) return set;
  auto engine = CurrentEngine();
  engine->SetContext(std::move(ctx));
  if (auto pinged = engine->Ping(); !pinged) return pinged;
  if (migrate) {
    if (auto migrated = migrate(config.Driver, *engine); !migrated) {
      return util::Fail(util::Error::Wrap("migrate", migrated.error()));
    }
  }
  if (auto synced = SyncTables(*engine, RegisteredTables()); !synced) {
    return util::Fail(util::Error::Wrap("sync database struct error", synced.error()));
  }
  return util::Ok();
}

std::shared_ptr<Engine> CurrentEngine() {
  std::lock_guard lock(g_engineMu);
  return g_engine;
}

util::Result<std::shared_ptr<Engine>> RequireEngine() {
  auto engine = CurrentEngine();
  if (!engine) return util::Fail("database is closed");
  return engine;
}

void Close() {
  // Declared before the lock so that it is destroyed after it: the mutex is free again by the time
  // the connection may close.
  std::shared_ptr<Engine> closing;
  std::lock_guard lock(g_engineMu);
  closing.swap(g_engine);
}

// Does nothing when no engine is open. The two deletes are separate statements, so one can succeed
// without the other.
void DeleteAll() {
  auto engine = CurrentEngine();
  if (!engine) return;
  (void)engine->Exec("DELETE FROM \"tunnel\"");
  (void)engine->Exec("DELETE FROM \"desktop_config\"");
}

}  // namespace vorn::models
