#pragma once

#include <string>
#include <string_view>

namespace vorn::build {

// The program's version, fixed when it is built.
std::string_view Version();
// "Vorn-" + component + "/" + Version().
std::string UserAgent(std::string_view component);
// The built-in address of the service's web portal.
std::string_view DefaultServiceAddr();
// Platform names sent to the service and shown to the user.
std::string_view OS();  // "linux"
// The processor the program was built for, in the names the service uses: "amd64",
// "arm64", "386".
std::string_view Arch();

}  // namespace vorn::build
