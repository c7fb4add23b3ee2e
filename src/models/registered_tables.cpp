/*
 * Lists the tables that SyncTables creates or extends at start-up, tunnel before desktop_config.
 */
#include "models/desktop_config.h"
#include "models/schema.h"
#include "models/tunnel.h"

namespace vorn::models {

const std::vector<TableDef>& RegisteredTables() {
  static const std::vector<TableDef> tables{TunnelTable(), DesktopConfigTable()};
  return tables;
}

}  // namespace vorn::models
