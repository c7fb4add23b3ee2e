#pragma once

#include <string>

#include "util/error.h"

namespace vorn::util {

struct HostInfo {
  std::string hostID;  // /etc/machine-id
  std::string hostname;
  std::string os;               // "linux"
  std::string platform;         // distribution id, e.g. "debian"
  std::string platformFamily;   // ID_LIKE or the id itself
  std::string platformVersion;  // VERSION_ID
  std::string kernelVersion;    // uname release
  std::string kernelArch;       // uname machine
};

// Reads the host description; `root` lets tests point it at a fixture tree.
Result<HostInfo> ReadHostInfo(const std::string& root = "");

}  // namespace vorn::util
