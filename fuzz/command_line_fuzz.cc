// The process's command line as /proc/self/cmdline holds it, of any bytes, split into
// arguments as the process's arguments are read at first use. The first byte repeats the rest
// up to a bound, so that lists past the count of arguments taken come up within libFuzzer's
// usual input lengths. No argument holds a NUL; fewer arguments than the bound join back into
// the bytes, and a list cut at the bound is the start of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/process_info.h"

namespace {

using platform::ProcessInfo;

// The most bytes a repeated input grows to: room for the count bound's worth of arguments
// twice over, and little enough to keep each run short.
constexpr std::size_t kRepeatedBytes = std::size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::size_t times = 1 + std::size_t{in.byte()} * 1024;
  const std::string once = in.rest();
  const std::size_t repeats = std::min(times, kRepeatedBytes / std::max<std::size_t>(once.size(), 1));
  std::string bytes;
  bytes.reserve(once.size() * repeats);
  for (std::size_t i = 0; i < repeats; ++i) bytes += once;

  const std::vector<std::string> arguments = ProcessInfo::argumentsFromCommandLine(bytes);
  fuzz::fuzzCheck(arguments.size() <= ProcessInfo::kMaxArgumentCount,
                  "no more arguments than the bound");
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    fuzz::fuzzCheck(arguments[i].find('\0') == std::string::npos, "no argument holds a NUL");
    if (i > 0) joined.push_back('\0');
    joined += arguments[i];
  }
  if (arguments.size() < ProcessInfo::kMaxArgumentCount) {
    fuzz::fuzzCheck(arguments.empty() ? bytes.empty()
                                      : bytes == joined || bytes == joined + '\0',
                    "the arguments are the bytes between NULs");
  } else {
    fuzz::fuzzCheck(bytes == joined || bytes.starts_with(joined + '\0'),
                    "a list at the bound is the start of the bytes");
  }
  return 0;
}
