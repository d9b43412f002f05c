// SharedLibrary: a system library opened when it is first needed rather than linked, so that
// it and the libraries under it are not loaded and relocated at every start.
#pragma once

#include <string>

namespace platform {

class SharedLibrary {
 public:
  // Opens the library with this file name (its soname); isOpen() says whether it was found.
  // The library stays loaded for the life of the process.
  explicit SharedLibrary(const std::string& soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool isOpen() const { return handle_ != nullptr; }

  // One process-wide function called, on the opening thread, after each library this class
  // opens, so that a crash reporter can learn of new images without the loader's help; null
  // for none. It must not block.
  using LoadObserver = void (*)();
  static void setLoadObserver(LoadObserver observer);

  // Sets the entry to the library's function of that name; false, leaving it null, when the
  // library is not open or has no such function.
  template <typename Function> bool resolve(Function*& entry, const char* name) const {
    entry = reinterpret_cast<Function*>(address(name));
    return entry != nullptr;
  }

 private:
  void* address(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace platform
