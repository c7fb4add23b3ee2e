#pragma once

#include <string>

namespace vorn::util {

// The running program's own file, symbolic links resolved. Read once, when first asked:
// the entry point asks before anything else, since a package upgrade may replace the file
// while the program runs. A file replaced or removed since it was started is named by the
// path it was started from, where a replacement is, never with the kernel's mark
// " (deleted)". Empty when it cannot be told.
const std::string& ProgramPath();

// The file the process of `link` (a `/proc/<pid>/exe` link) runs, as ProgramPath tells
// it; empty when the link cannot be read.
std::string ExecutableOf(const std::string& link);

}  // namespace vorn::util
