// Files the library reads or writes itself. A named pipe, a device or a
// folder under a configuration or firmware path would block the caller or
// feed it endless bytes, so only regular files are opened, and the open never
// waits for another process.
#pragma once

#include <cstdio>
#include <string>

namespace qelt {

// The file at path (bytes as the file system takes them) for binary reading,
// or for writing (created, then emptied). nullptr with errno set when it
// cannot be opened or is not a regular file.
std::FILE* OpenRegularFile(const std::string& path, bool bWrite);

// A path of bytes for a message: UTF-8 as characters, other bytes as themselves.
std::wstring PathForDisplay(const std::string& path);

}  // namespace qelt
