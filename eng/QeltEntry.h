// The boundary of every QELT entry: no exception leaves the library.
#pragma once

#include <utility>

namespace qelt {

template <typename Fn>
int Boundary(Fn&& fn, int iOnException = -1) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    return iOnException;
  }
}

}  // namespace qelt
