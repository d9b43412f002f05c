#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

// Local: the library's symbols stay out of the global scope, where they could stand in for
// another library's of the same name.
SharedLibrary::SharedLibrary(const std::string& soname)
    : handle_(::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

void* SharedLibrary::address(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace platform
