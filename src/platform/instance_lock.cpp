#include "platform/instance_lock.h"

#include <utility>

namespace vonra::platform {

InstanceLock::InstanceLock(HandlePtr handle) : handle_(std::move(handle)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;
void InstanceLock::Release() {
  handle_.reset();
}

}  // namespace vonra::platform
