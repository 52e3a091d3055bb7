// Files the libraries read or write themselves. A named pipe, a device or a
// folder under a frame, configuration or firmware path would block the caller
// or feed it endless bytes, so only regular files are opened, and the open
// never waits for another process.
#pragma once

#include <cstdio>
#include <string>

namespace kvrx {

// The file at path (bytes as the file system takes them) for binary reading,
// or for writing (created, then emptied). nullptr with errno set when it
// cannot be opened or is not a regular file (EISDIR for a folder, EINVAL for
// anything else).
std::FILE* OpenRegularFile(const std::string& path, bool bWrite);
// The same as a descriptor (-1 with errno set), for writers that use write(2).
int OpenRegularFd(const std::string& path, bool bWrite);

}  // namespace kvrx
