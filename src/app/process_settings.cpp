/*
 * Gathers the process-wide settings from the build's values and the environment, and keeps one
 * copy for all callers.
 */
#include "app/process_settings.h"

#include "util/build.h"
#include "util/env.h"
#include "util/log.h"

namespace vorn::app {

ProcessSettings ReadProcessSettings() {
  ProcessSettings s;
  s.desktopUserAgent = build::UserAgent("Desktop");
  s.serviceAddr = env::StringOrDef("VORN_ADDR", std::string(build::DefaultServiceAddr()));
  s.debug = env::BoolOrDef("DEBUG", false);
  log::ConfigureFromEnvironment();
  return s;
}

const ProcessSettings& Settings() {
  // Initialised on the first call, once even when several threads ask together.
  static const ProcessSettings settings = ReadProcessSettings();
  return settings;
}

}  // namespace vorn::app
