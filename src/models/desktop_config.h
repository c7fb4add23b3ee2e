#pragma once

#include <string>
#include <vector>

#include "models/schema.h"
#include "models/time_stamp.h"
#include "util/error.h"

namespace vorn::models {

// One setting of the settings table `desktop_config`.
struct DesktopConfig {
  std::string Name;  // primary key, at most 255 characters
  std::string Value;
  TimeStamp CreatedAt;
  TimeStamp UpdatedAt;
};

const TableDef& DesktopConfigTable();

// "Config does not exist"
const util::Error& ErrDesktopConfigNotExist();
bool IsErrDesktopConfigNotExist(const util::Error& err);

util::Result<std::vector<DesktopConfig>> ListDesktopConfigs();
util::Result<DesktopConfig> GetDesktopConfig(const std::string& name);
util::Status CreateDesktopConfig(const DesktopConfig& config);
util::Status UpdateDesktopConfig(const DesktopConfig& config);
util::Status UpdateOrCreateDesktopConfig(const std::string& name, const std::string& value);
util::Status DeleteDesktopConfig(const std::string& name);

}  // namespace vorn::models
