/*
 * Stores tunnels as rows of one table and turns them into API views. The column order in
 * TunnelTable ties the code together: reads pick values by position, and inserts and full updates
 * bind them in that same order. Functions that take an Executor run on whatever engine or
 * transaction the caller passes, while their capitalized counterparts first ask for the global
 * engine and fail if there is none. Run-state changes take a narrower path that writes five
 * columns only. Writers that take a Tunnel by reference change it before the statement runs, so
 * after a failure the object may differ from its row.
 */
#include "models/tunnel.h"

#include "util/build.h"

namespace vorn::models {
namespace {

// Built during static initialization, which works because TunnelTable creates its table on the
// first call.
const std::string kSelect = "SELECT " + TunnelTable().ColumnList() + " FROM \"tunnel\"";

// The indexes 0 to 18 are positions in the column list of kSelect, so they must follow the order
// in TunnelTable. A column added in the middle shifts every index after it.
Tunnel FromRow(const SqlRow& r) {
  Tunnel t;
  t.ID = r.Int(0);
  t.TeamID = r.Int(1);
  t.UserID = r.Int(2);
  t.Name = r.Text(3);
  t.Protocol = r.Text(4);
  t.ProtocolHandler = r.Text(5);
  t.LocalAddr = r.Text(6);
  t.PortOrAlias = r.Text(7);
  t.Subdomain = r.Text(8);
  t.Domain = r.Text(9);
  t.Location = r.Text(10);
  // The number is not checked; one without an enumerator is kept and later gives an empty status
  // name.
  t.Status = static_cast<TunnelStatus>(r.Int(11));
  t.LastError = r.Text(12);
  t.UsagesTotal = r.Int(13);
  t.Version = r.Text(14);
  t.Icon = r.Text(15);
  t.LastUsedAt = TimeStamp(r.Int(16));
  t.CreatedAt = TimeStamp(r.Int(17));
  t.UpdatedAt = TimeStamp(r.Int(18));
  return t;
}

// Every column but the key, in field order.
SqlArgs ValuesWithoutID(const Tunnel& t) {
  // The order must match both the INSERT column list and the SET list of updateTunnel, since the
  // placeholders carry no names. Times are bound as whole seconds and the status as its number.
  return {t.TeamID,
          t.UserID,
          t.Name,
          t.Protocol,
          t.ProtocolHandler,
          t.LocalAddr,
          t.PortOrAlias,
          t.Subdomain,
          t.Domain,
          t.Location,
          static_cast<std::int64_t>(t.Status),
          t.LastError,
          t.UsagesTotal,
          t.Version,
          t.Icon,
          t.LastUsedAt.Seconds(),
          t.CreatedAt.Seconds(),
          t.UpdatedAt.Seconds()};
}

// Writes the run state held in the object, including a last use and usage count that the caller
// may not have touched, so pass a tunnel with current values. The name and the other settings stay
// as they are in the row.
util::Status StoreRunState(Tunnel& tunnel) {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  tunnel.UpdatedAt = TimeStamp::Now();
  auto updated = (*engine)->Exec(
      "UPDATE \"tunnel\" SET \"status\" = ?, \"last_error\" = ?, \"last_used_at\" = ?, "
      "\"usages_total\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
      {static_cast<std::int64_t>(tunnel.Status), tunnel.LastError, tunnel.LastUsedAt.Seconds(),
       tunnel.UsagesTotal, tunnel.UpdatedAt.Seconds(), tunnel.ID});
  if (!updated) return util::Fail(updated.error());
  return util::Ok();
}

}  // namespace

std::string String(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::Unknown:
      return "unknown";
    case TunnelStatus::Running:
      return "running";
    case TunnelStatus::Stopped:
      return "stopped";
    case TunnelStatus::Failed:
      return "failed";
    case TunnelStatus::Reconnecting:
      return "reconnecting";
  }
  // Reached only by a number that has no enumerator, for example one cast from a stored row.
  return "";
}

// Order matters here: FromRow, ValuesWithoutID and the placeholders in CreateTunnel all rely on it
// and must change together with this list. The table is built once, on the first call.
const TableDef& TunnelTable() {
  using enum ColumnType;
  static const TableDef table{"Tunnel",
                              {{"ID", Integer, true, true},
                               {"TeamID", Integer},
                               {"UserID", Integer},
                               {"Name", Text},
                               {"Protocol", Text},
                               {"ProtocolHandler", Text},
                               {"LocalAddr", Text},
                               {"PortOrAlias", Text},
                               {"Subdomain", Text},
                               {"Domain", Text},
                               {"Location", Text},
                               {"Status", Integer},
                               {"LastError", Text},
                               {"UsagesTotal", Integer},
                               {"Version", Text},
                               {"Icon", Text},
                               {"LastUsedAt", Integer},
                               {"CreatedAt", Integer},
                               {"UpdatedAt", Integer}}};
  return table;
}

std::string ErrTunnelNotExist::Text() const {
  return "Tunnel does not exist [id: " + std::to_string(ID) + "]";
}

// Recognizes the error by its type, so the wording of the text can change freely.
bool IsErrTunnelNotExist(const util::Error& err) {
  return util::As<ErrTunnelNotExist>(err) != nullptr;
}

// The view carries the status as a name and times as UTC text. Team, user and version are not
// copied into it.
helperapi::Tunnel Tunnel::APIFormat() const {
  helperapi::Tunnel v;
  v.id = ID;
  v.name = Name;
  v.protocol = Protocol;
  v.protocolHandler = ProtocolHandler;
  v.localAddr = LocalAddr;
  v.portOrAlias = PortOrAlias;
  v.subdomain = Subdomain;
  v.domain = Domain;
  v.location = Location;
  v.status = String(Status);
  v.lastError = LastError;
  v.usagesTotal = UsagesTotal;
  v.icon = Icon;
  v.createdAt = CreatedAt.FormatRfc3339();
  v.updatedAt = UpdatedAt.FormatRfc3339();
  // A tunnel that has never run holds 0 seconds here; leaving the field unset avoids showing
  // 1970-01-01 as its last use.
  if (!LastUsedAt.IsZero()) v.lastUsedAt = LastUsedAt.FormatRfc3339();
  return v;
}

// Which address fields are kept depends on the protocol: the domain or subdomain for "http", the
// port or alias for "tcp". With another protocol these fields and the icon stay empty, and the row
// is still inserted.
util::Result<Tunnel> CreateTunnel(std::int64_t teamID, std::int64_t userID,
                                  const helperapi::TunnelCreateOptions& options) {
  Tunnel t;
  t.Name = options.name;
  t.Protocol = options.protocol;
  t.ProtocolHandler = options.protocolHandler;
  t.LocalAddr = options.localAddr;
  t.Location = options.location;
  t.Status = TunnelStatus::Stopped;
  t.TeamID = teamID;
  t.UserID = userID;
  t.Version = std::string(build::Version());
  if (t.Protocol == "http") {
    t.Icon = "devicon-html5-plain";
    t.Domain = options.domain;
    // A custom domain wins: with both given, the subdomain is dropped.
    if (t.Domain.empty()) t.Subdomain = options.subdomain;
  } else if (t.Protocol == "tcp") {
    t.Icon = "devicon-bash-plain";
    t.PortOrAlias = options.portOrAlias;
  }
  // One clock reading for both, so a new tunnel has equal creation and update times.
  t.CreatedAt = t.UpdatedAt = TimeStamp::Now();

  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  std::int64_t id = 0;
  auto inserted = (*engine)->InTransaction([&](Executor& tx) -> util::Status {
    // The 18 placeholders stand for the 19 columns without the key. They are written out by hand,
    // so a new column needs one more here.
    auto done = tx.Exec("INSERT INTO \"tunnel\" (" + TunnelTable().ColumnList(true) +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        ValuesWithoutID(t));
    if (!done) return util::Fail(done.error());
    // Read inside the transaction, right after the insert, so that it belongs to this row; the
    // tunnel receives it only once the transaction has succeeded.
    id = tx.LastInsertID();
    return util::Ok();
  });
  if (!inserted) return util::Fail(inserted.error());
  t.ID = id;
  return t;
}

util::Result<Tunnel> getTunnelByID(Executor& db, std::int64_t id) {
  auto rows = db.Query(kSelect + " WHERE \"id\" = ? LIMIT 1", {id});
  if (!rows) return util::Fail(rows.error());
  // An empty result becomes a typed error, which callers can tell from a database failure with
  // IsErrTunnelNotExist.
  if (rows->empty()) return util::Fail(util::Error::Of(ErrTunnelNotExist{id}));
  return FromRow(rows->front());
}

util::Result<Tunnel> GetTunnelByID(std::int64_t id) {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  return getTunnelByID(**engine, id);
}

// Looks only at whether the statement ran, not at how many rows it removed, so deleting an id that
// has no row also succeeds.
util::Status deleteTunnel(Executor& db, std::int64_t id) {
  auto deleted = db.Exec("DELETE FROM \"tunnel\" WHERE \"id\" = ?", {id});
  if (!deleted) return util::Fail(deleted.error());
  return util::Ok();
}

util::Status DeleteTunnel(std::int64_t id) {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  return deleteTunnel(**engine, id);
}

// Writes every column but the key from the object, run state included, so values from an old copy
// replace newer ones in the row. The Mark functions avoid this by storing only the run state.
util::Status updateTunnel(Executor& db, Tunnel& tunnel) {
  tunnel.UpdatedAt = TimeStamp::Now();
  std::string sets;
  for (const auto& c : TunnelTable().columns) {
    if (c.primaryKey) continue;
    if (!sets.empty()) sets += ", ";
    sets += '"' + c.Column() + "\" = ?";
  }
  // Collected after UpdatedAt is set, so the new time is stored too. The id goes last because the
  // WHERE placeholder follows the whole SET list.
  SqlArgs args = ValuesWithoutID(tunnel);
  args.emplace_back(tunnel.ID);
  auto updated = db.Exec("UPDATE \"tunnel\" SET " + sets + " WHERE \"id\" = ?", args);
  if (!updated) return util::Fail(updated.error());
  return util::Ok();
}

util::Status UpdateTunnel(Tunnel& tunnel) {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  return updateTunnel(**engine, tunnel);
}

// Each filter adds its SQL and its argument in the same step, which keeps placeholders and values
// in line. With no filter both stay empty and SearchTunnels leaves out the WHERE.
Condition toCondition(const SearchTunnelsOptions& options) {
  Condition cond;
  if (!options.Name.empty()) {
    std::string pattern = options.Name;
    // Makes the name match anywhere: "api" becomes "%api%", and a '%' already at either end is not
    // doubled. A lone "%" stays as it is.
    if (pattern.front() != '%') pattern.insert(pattern.begin(), '%');
    if (pattern.back() != '%') pattern.push_back('%');
    cond.sql = "\"name\" LIKE ?";
    cond.args.emplace_back(pattern);
  }
  if (options.Status) {
    if (!cond.sql.empty()) cond.sql += " AND ";
    cond.sql += "\"status\" = ?";
    cond.args.emplace_back(static_cast<std::int64_t>(*options.Status));
  }
  return cond;
}

util::Result<std::vector<Tunnel>> SearchTunnels(const SearchTunnelsOptions& options) {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  Condition cond = toCondition(options);
  std::string sql = kSelect;
  if (!cond.sql.empty()) sql += " WHERE " + cond.sql;
  sql += " ORDER BY \"name\" ASC";
  auto rows = (*engine)->Query(sql, cond.args);
  if (!rows) return util::Fail(rows.error());
  std::vector<Tunnel> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(FromRow(row));
  return out;
}

// The only run-state change that counts as a use: a total of 4 becomes 5 and the last use is set
// to now. An error left from an earlier run is cleared.
util::Status MarkTunnelAsRunning(Tunnel& tunnel) {
  tunnel.Status = TunnelStatus::Running;
  tunnel.LastError.clear();
  tunnel.LastUsedAt = TimeStamp::Now();
  tunnel.UsagesTotal += 1;
  return StoreRunState(tunnel);
}

util::Status MarkTunnelAsStopped(Tunnel& tunnel) {
  tunnel.Status = TunnelStatus::Stopped;
  tunnel.LastError.clear();
  return StoreRunState(tunnel);
}

// Last use and usage count keep their values from the start of the run. Without an error, any
// earlier text is replaced by an empty one.
util::Status MarkTunnelAsFailed(Tunnel& tunnel, const std::optional<util::Error>& err) {
  tunnel.Status = TunnelStatus::Failed;
  tunnel.LastError = err ? err->Text() : "";
  return StoreRunState(tunnel);
}

}  // namespace vorn::models
