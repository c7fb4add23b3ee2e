/*
 * Stores named settings as rows of the desktop_config table. The functions fetch the current
 * engine through RequireEngine first, so they return its error while the database is closed.
 * Column lists for SELECT and INSERT come from DesktopConfigTable, and FromRow reads results back
 * in that same order. UpdateOrCreateDesktopConfig builds on the other functions: it looks the name
 * up, then updates or creates.
 */
#include "models/desktop_config.h"

#include "models/engine.h"

namespace vorn::models {
namespace {

constexpr std::size_t kMaxNameLength = 255;

// Positions follow the field order in DesktopConfigTable; reordering the fields there means
// reordering them here.
DesktopConfig FromRow(const SqlRow& row) {
  return DesktopConfig{row.Text(0), row.Text(1), TimeStamp(row.Int(2)), TimeStamp(row.Int(3))};
}

util::Status CheckName(const std::string& name) {
  // size() counts bytes: 255 pass and 256 fail, and a letter that takes two bytes in UTF-8 counts
  // twice.
  if (name.size() > kMaxNameLength) return util::Fail("setting name longer than 255 characters");
  return util::Ok();
}

}  // namespace

const TableDef& DesktopConfigTable() {
  // Field names become column names, CreatedAt giving created_at, while the queries below spell
  // some columns out. Renaming a field therefore means changing those queries too.
  static const TableDef table{"DesktopConfig",
                              {{"Name", ColumnType::Text, true},
                               {"Value", ColumnType::Text},
                               {"CreatedAt", ColumnType::Integer},
                               {"UpdatedAt", ColumnType::Integer}}};
  return table;
}

const util::Error& ErrDesktopConfigNotExist() {
  static const util::Error err = util::Error::Sentinel("Config does not exist");
  return err;
}

bool IsErrDesktopConfigNotExist(const util::Error& err) {
  return util::Is(err, ErrDesktopConfigNotExist());
}

util::Result<std::vector<DesktopConfig>> ListDesktopConfigs() {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  auto rows = (*engine)->Query("SELECT " + DesktopConfigTable().ColumnList() +
                               " FROM \"desktop_config\" ORDER BY \"name\" ASC");
  if (!rows) return util::Fail(rows.error());
  std::vector<DesktopConfig> out;
  for (const auto& row : *rows) out.push_back(FromRow(row));
  return out;
}

util::Result<DesktopConfig> GetDesktopConfig(const std::string& name) {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  auto rows = (*engine)->Query("SELECT " + DesktopConfigTable().ColumnList() +
                                   " FROM \"desktop_config\" WHERE \"name\" = ? LIMIT 1",
                               {name});
  if (!rows) return util::Fail(rows.error());
  // A missing row is reported as the sentinel error, which lets callers tell it from a failed
  // query.
  if (rows->empty()) return util::Fail(ErrDesktopConfigNotExist());
  return FromRow(rows->front());
}

util::Status CreateDesktopConfig(const DesktopConfig& config) {
  if (auto ok = CheckName(config.Name); !ok) return ok;
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  // One reading fills both times, so a new row starts with equal stamps; the times in config are
  // ignored.
  std::int64_t now = TimeStamp::Now().Seconds();
  return (*engine)->InTransaction([&](Executor& tx) -> util::Status {
    // The four values must match the order of ColumnList. A name that already exists breaks the
    // primary key, and the insert fails.
    auto inserted = tx.Exec("INSERT INTO \"desktop_config\" (" + DesktopConfigTable().ColumnList() +
                                ") VALUES (?, ?, ?, ?)",
                            {config.Name, config.Value, now, now});
    if (!inserted) return util::Fail(inserted.error());
    return util::Ok();
  });
}

// Leaves created_at alone. A name without a row changes nothing and still returns Ok.
util::Status UpdateDesktopConfig(const DesktopConfig& config) {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  auto updated = (*engine)->Exec(
      "UPDATE \"desktop_config\" SET \"value\" = ?, \"updated_at\" = ? WHERE \"name\" = ?",
      {config.Value, TimeStamp::Now().Seconds(), config.Name});
  if (!updated) return util::Fail(updated.error());
  return util::Ok();
}

util::Status UpdateOrCreateDesktopConfig(const std::string& name, const std::string& value) {
  auto existing = GetDesktopConfig(name);
  if (!existing) {
    // Only the "not exist" error leads to an insert; other errors go back to the caller, since the
    // row may well be there.
    if (IsErrDesktopConfigNotExist(existing.error())) {
      return CreateDesktopConfig(DesktopConfig{name, value, {}, {}});
    }
    return util::Fail(existing.error());
  }
  existing->Value = value;
  return UpdateDesktopConfig(*existing);
}

// Deleting a name that has no row also succeeds.
util::Status DeleteDesktopConfig(const std::string& name) {
  auto engine = RequireEngine();
  if (!engine) return util::Fail(engine.error());
  auto deleted = (*engine)->Exec("DELETE FROM \"desktop_config\" WHERE \"name\" = ?", {name});
  if (!deleted) return util::Fail(deleted.error());
  return util::Ok();
}

}  // namespace vorn::models
