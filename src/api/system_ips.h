#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/error.h"

namespace vorn::api {

struct SystemIPsIngressCell {
  std::string Slug;
  std::string Status;
  std::string Zone;              // a DNS name served by the cell
  std::vector<std::string> IPs;  // addresses without port

  bool operator==(const SystemIPsIngressCell&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<SystemIPsIngressCell> FromJson(const nlohmann::json& value);
};

struct SystemIPsNode {
  std::string Region;
  std::string Address;  // host and port, as dialled
  std::string IP;

  bool operator==(const SystemIPsNode&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<SystemIPsNode> FromJson(const nlohmann::json& value);
};

// The service's edges and nodes, for the connectivity report.
struct SystemIPs {
  std::vector<SystemIPsIngressCell> IngressCells;
  std::vector<SystemIPsNode> Nodes;

  bool operator==(const SystemIPs&) const = default;
  nlohmann::ordered_json ToJson() const;
  static util::Result<SystemIPs> FromJson(const nlohmann::json& value);
};

}  // namespace vorn::api
