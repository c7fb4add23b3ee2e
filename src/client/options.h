#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "client/audit_event.h"
#include "client/conn_stats.h"

namespace vorn::client {

// A second receiver of audit events.
class ISessionHistory {
 public:
  virtual ~ISessionHistory() = default;
  virtual void ProcessAuditMessage(const std::string& event, const AuditEvent& e) = 0;
};

using TerminationNotifyFunc =
    std::function<void(const std::string& reason, const std::string& message)>;
using SessionExpiringNotifyFunc = std::function<void(std::chrono::nanoseconds expiresIn)>;
using ReconnectNotifyFunc = std::function<void(const std::string& publicURL)>;
using AuditNotifyFunc = std::function<void(const std::string& event, const AuditEvent& e)>;

// How one tunnel is published. The callbacks run on the client's own threads.
struct Options {
  // The service's REST client, already authorised. Required.
  std::shared_ptr<api::Client> ServerCli;
  std::shared_ptr<ISessionHistory> SessionHistory;
  // Default: log the message at fatal level, which ends the process.
  TerminationNotifyFunc TerminationNotify;
  SessionExpiringNotifyFunc SessionExpiringNotify;
  // A session after the first is up again.
  ReconnectNotifyFunc ReconnectNotify;
  // Default: the audit log lines.
  AuditNotifyFunc AuditNotify;
  // Sent as the connect request's "token" (the API key of a key sign-in).
  std::string VornToken;
  // Where forwarded connections go: "host:port" or "unix://" + socket path.
  std::string LocalAddress;
  // The local address as announced and logged. Default: LocalAddress; "http://" is cut.
  std::string AnnounceAddress;
  std::string Location;
  std::string Protocol;  // "http", "tcp", ...
  std::string ProtocolHandler;
  std::string Subdomain;
  std::string Domain;
  std::string PortOrAlias;
  // Print the public URL as a terminal QR code when the tunnel first connects.
  bool GenerateQRCode = false;
  // Default: "vorn/" + the program's version.
  std::string ClientName;
  std::string DesktopIcon;
  std::vector<std::string> CidrAllowList;
  std::vector<std::string> CidrDenyList;
  // 0: off; 1 or more: forwarded connections begin with a PROXY protocol header, which
  // is passed on to the local application.
  std::int64_t ProxyProtocol = 0;
  std::string AppName;
  // Default: the machine's host name.
  std::string Hostname;
  std::string Name;
  // Forwarded connections open at once; the node's further opens are refused ("resource
  // shortage") instead of failing the sockets already open.
  std::size_t MaxConnections = 4096;
  // Shared counters; empty: each connection counts privately.
  std::shared_ptr<client::ConnStats> ConnStats;
};

}  // namespace vorn::client
