// Helpers for the tests of the stores that keep property lists in files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/value.h"

namespace analytics_test {

// Stands for any object that a property list cannot hold (a set, a URL).
class OpaqueObject : public platform::ValueObject {
 public:
  const char* className() const override { return "OpaqueObject"; }
  std::string description() const override { return "opaque"; }
  bool isEqual(const platform::ValueObject& other) const override { return this == &other; }
};

// The file's inode, 0 when it is missing: an atomic rewrite shows as a new one.
inline std::uint64_t inodeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

}  // namespace analytics_test
