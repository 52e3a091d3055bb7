// How the paths of the files the library opens are shown in messages; the
// files themselves are opened through the shared RegularFile.h.
#pragma once

#include <string>

#include "RegularFile.h"

namespace qelt {

// A path of bytes for a message: UTF-8 as characters, other bytes as themselves.
std::wstring PathForDisplay(const std::string& path);

}  // namespace qelt
