// Marks a C++ class exported from a shared library of this project. The
// libraries build with hidden symbols by default; an exported class keeps
// default visibility for its users as well, whichever flags they build with.
#pragma once

#define KVRX_EXPORT __attribute__((visibility("default")))
