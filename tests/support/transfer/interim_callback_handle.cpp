// Interim definitions of core::CallbackHandle (core/network_checker.h) for the transfer tests
// until the core library carries its own. Built only while src/core/network_checker.cpp does not
// exist (tests/support/CMakeLists.txt), and weak, so that the core library's definitions win
// wherever both are linked.
#include "core/network_checker.h"

namespace syncagent::core {

__attribute__((weak)) CallbackHandle::CallbackHandle(CallbackHandle&& o) noexcept
    : owner_(std::move(o.owner_)), id_(o.id_) {
  o.id_ = 0;
}

__attribute__((weak)) CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

__attribute__((weak)) void CallbackHandle::Reset() {
  if (id_ != 0) {
    if (auto owner = owner_.lock()) owner->unregister(id_);
  }
  id_ = 0;
  owner_.reset();
}

}  // namespace syncagent::core
