#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helperapi/tunnel_options.h"
#include "helperapi/tunnel_view.h"
#include "models/engine.h"
#include "models/schema.h"
#include "models/time_stamp.h"
#include "util/error.h"

namespace vorn::models {

// 0 unknown, 1 running, 2 stopped, 3 failed, 4 reconnecting.
enum class TunnelStatus : std::int64_t {
  Unknown = 0,
  Running = 1,
  Stopped = 2,
  Failed = 3,
  Reconnecting = 4,
};

// The status name; a number outside the table gives "".
std::string String(TunnelStatus status);

// A stored tunnel (table `tunnel`).
struct Tunnel {
  std::int64_t ID = 0;
  std::int64_t TeamID = 0;
  std::int64_t UserID = 0;
  std::string Name;
  std::string Protocol;
  std::string ProtocolHandler;
  std::string LocalAddr;
  std::string PortOrAlias;
  std::string Subdomain;
  std::string Domain;
  std::string Location;
  TunnelStatus Status = TunnelStatus::Stopped;
  std::string LastError;
  std::int64_t UsagesTotal = 0;
  std::string Version;
  std::string Icon;
  TimeStamp LastUsedAt;
  TimeStamp CreatedAt;
  TimeStamp UpdatedAt;

  helperapi::Tunnel APIFormat() const;
};

const TableDef& TunnelTable();

// "Tunnel does not exist [id: %d]"
struct ErrTunnelNotExist {
  std::int64_t ID = 0;
  std::string Text() const;
};
bool IsErrTunnelNotExist(const util::Error& err);

struct SearchTunnelsOptions {
  std::string Name;                    // empty: any name
  std::optional<TunnelStatus> Status;  // none: any status
};

util::Result<Tunnel> CreateTunnel(std::int64_t teamID, std::int64_t userID,
                                  const helperapi::TunnelCreateOptions& options);
util::Result<Tunnel> GetTunnelByID(std::int64_t id);
util::Status DeleteTunnel(std::int64_t id);
util::Status UpdateTunnel(Tunnel& tunnel);
util::Result<std::vector<Tunnel>> SearchTunnels(const SearchTunnelsOptions& options);

// Run-state changes. Each changes `tunnel` and stores only its run-state columns
// (status, last_error, last_used_at, usages_total, updated_at), so a rename made while
// the tunnel runs is kept.
util::Status MarkTunnelAsRunning(Tunnel& tunnel);
util::Status MarkTunnelAsStopped(Tunnel& tunnel);
util::Status MarkTunnelAsFailed(Tunnel& tunnel, const std::optional<util::Error>& err);

// Operations on a given engine or transaction.
util::Result<Tunnel> getTunnelByID(Executor& db, std::int64_t id);
util::Status deleteTunnel(Executor& db, std::int64_t id);
util::Status updateTunnel(Executor& db, Tunnel& tunnel);

// The WHERE clause (without the keyword; empty for none) and its arguments.
struct Condition {
  std::string sql;
  SqlArgs args;
};
Condition toCondition(const SearchTunnelsOptions& options);

}  // namespace vorn::models
