// An owning pointer whose deleter is fixed where the object is made. The
// camera object owns parts (image facade, stacker, ROI processor, controller,
// gain tables, disk streamer) whose classes it only forward-declares; the
// creator, which sees the full class, supplies how to dispose of it, so the
// owner never deletes an incomplete type.
#pragma once

#include <memory>

namespace kvrx {

template <class T>
using OwnedPtr = std::unique_ptr<T, void (*)(T*)>;

template <class T>
OwnedPtr<T> NoOwned() {
  return OwnedPtr<T>(nullptr, [](T*) {});
}

// Takes ownership of p (which may be a derived class); the object is deleted
// through its full type.
template <class T, class U>
OwnedPtr<T> MakeOwned(U* p) {
  return OwnedPtr<T>(p, [](T* q) { delete static_cast<U*>(q); });
}

}  // namespace kvrx
