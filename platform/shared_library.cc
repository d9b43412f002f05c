#include "platform/shared_library.h"

#include <dlfcn.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<SharedLibrary::LoadObserver> gLoadObserver{nullptr};

}  // namespace

// Local: the library's symbols stay out of the global scope, where they could stand in for
// another library's of the same name.
SharedLibrary::SharedLibrary(const std::string& soname)
    : handle_(::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) return;
  if (const LoadObserver observer = gLoadObserver.load(std::memory_order_acquire)) observer();
}

void SharedLibrary::setLoadObserver(LoadObserver observer) {
  gLoadObserver.store(observer, std::memory_order_release);
}

void* SharedLibrary::address(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace platform
