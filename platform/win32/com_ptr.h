/*
 * An owned COM interface pointer, released when it goes away. Only
 * platform/win32/ includes this.
 */
#pragma once

#include <unknwn.h>

namespace platform::win32 {

template <typename Interface>
class ComPtr {
public:
  ComPtr() = default;
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // Where a creating call writes the new pointer; whatever was held is released.
  Interface** Receive() {
    Reset();
    return &pointer_;
  }
  void Reset() {
    if (pointer_ != nullptr) {
      pointer_->Release();
      pointer_ = nullptr;
    }
  }

private:
  Interface* pointer_ = nullptr;
};

}  // namespace platform::win32
