// The least work that replaces a small file so that it survives a crash, for the floors the
// benchmarks measure against: the bytes written to a temporary name and synced, renamed over
// the file, and the folder synced so that the rename is kept too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace bench_support {

inline bool replaceFileDurably(int folder, const std::string& name, std::string_view bytes) {
  const std::string temporary = name + ".tmp";
  const int fd =
      ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  return ok && ::fsync(folder) == 0;
}

}  // namespace bench_support
