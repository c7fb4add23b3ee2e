/*
 * Answers what this build is from values fixed at compile time: macros give the version and
 * service address, and the compiler's own target macros pick the processor name.
 */
#include "util/build.h"

namespace vorn::build {

std::string_view Version() {
  return VORN_BUILD_VERSION;
}

std::string UserAgent(std::string_view component) {
  std::string out = "Vorn-";
  out += component;
  out += '/';
  out += Version();
  return out;
}

std::string_view DefaultServiceAddr() {
  return VORN_BUILD_SERVICE_ADDR;
}

std::string_view OS() {
  return "linux";
}

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace vorn::build
