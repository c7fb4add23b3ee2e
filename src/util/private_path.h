#pragma once

#include <string>

#include "util/error.h"

namespace vorn::util {

// The configuration folder and the files in it hold the user's credentials when no
// keyring is available, and decide which program answers a launch: another local user
// must neither own them nor read or write them. Errors start with the path and say what
// the user can do about it.

// `path`, an existing folder, is the user's own. Fails when another user owns it; when
// others may enter, read or write it, its mode becomes 0700 (with a warning in the log).
Status EnsurePrivateFolder(const std::string& path);

// Opens the file `path` with `flags` (O_RDONLY, O_RDWR), creating it 0600 when missing,
// after the same checks as a folder (tightened to 0600). A symbolic link or anything other
// than a plain file in its place is refused: it may have been planted there to make this
// program write elsewhere. The descriptor is close-on-exec and the caller's to close.
Result<int> OpenPrivateFile(const std::string& path, int flags);

// OpenPrivateFile and close.
Status EnsurePrivateFile(const std::string& path);

}  // namespace vorn::util
