// The lock file of the running copy as any bytes, through the reader a later launch uses to find
// where that copy answers (`SingleInstance::announcedSocket` over the bytes, and
// `readAnnouncedSocket` over the file on disk). A socket read is an absolute path without NUL or
// line break, short enough for a socket address, and the bytes are exactly it and one newline.
// The file reader reads at most its bound however long the file, and answers as a reading of
// the whole file does. A first byte of 0xff repeats the rest to fill 64 KiB or more, so that
// files far past the bound come up while most inputs stay short and quick.
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "vilmo/shell/SingleInstance.h"

namespace {

using shell::SingleInstance;

// What a repeated input grows to: hundreds of times the read bound.
constexpr std::size_t kRepeatedBytes = std::size_t{64} << 10;

const std::filesystem::path& lockFile() {
  static const std::filesystem::path* const file = new std::filesystem::path(
      fuzz::temporaryFolder("vilmo-fuzz-single-instance-lock") / "com.vilmo.app.lock");
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool repeated = size > 0 && data[0] == 0xff;
  if (repeated) in.byte();
  std::string bytes = in.rest();
  // Doubled rather than appended a copy at a time, which costs a pass of the instrumented
  // append per copy.
  while (repeated && !bytes.empty() && bytes.size() < kRepeatedBytes) bytes += bytes;

  const std::optional<std::filesystem::path> socket = SingleInstance::announcedSocket(bytes);
  if (socket) {
    const std::string& path = socket->native();
    fuzz::fuzzCheck(!path.empty() && path.front() == '/', "a socket path is absolute");
    fuzz::fuzzCheck(path.find('\0') == std::string::npos, "a socket path holds no NUL");
    fuzz::fuzzCheck(path.find('\n') == std::string::npos, "a socket path holds no line break");
    fuzz::fuzzCheck(path.size() < sizeof(sockaddr_un::sun_path),
                    "a socket path fits a socket address with its NUL");
    fuzz::fuzzCheck(bytes == path + "\n", "the lock holds the path and one newline, nothing else");
    fuzz::fuzzCheck(bytes.size() < SingleInstance::kMostAnnouncedBytes,
                    "a socket path is read within the bound");
  }

  fuzz::writeFile(lockFile(), bytes);
  const int fd = ::open(lockFile().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  fuzz::fuzzCheck(fd >= 0, "the lock file written can be opened");
  const std::optional<std::filesystem::path> read = SingleInstance::readAnnouncedSocket(fd);
  ::close(fd);
  fuzz::fuzzCheck(read == socket, "the file read within the bound says what all its bytes say");
  return 0;
}
