// The process's command line as /proc/self/cmdline holds it, of any bytes, split into
// arguments as the process's arguments are read at first use. A first byte of 0xff
// repeats the rest to fill 256 KiB or more, so that lists past the count of arguments taken come up
// within libFuzzer's usual input lengths, while most inputs stay short and quick. No argument
// holds a NUL; fewer arguments than the bound join back into the bytes, and a list at the bound
// is the start of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/process_info.h"

namespace {

using platform::ProcessInfo;

// What a repeated input grows to: room for the count bound's worth of two-byte arguments twice
// over.
constexpr std::size_t kRepeatedBytes = std::size_t{256} << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool repeated = in.byte() == 0xff;
  std::string bytes = in.rest();
  // Doubled rather than appended a copy at a time, which costs a pass of the instrumented
  // append per copy.
  while (repeated && !bytes.empty() && bytes.size() < kRepeatedBytes) bytes += bytes;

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
    fuzz::fuzzCheck(arguments.empty() ? bytes.empty() : bytes == joined || bytes == joined + '\0',
                    "the arguments are the bytes between NULs");
  } else {
    fuzz::fuzzCheck(bytes == joined || bytes.starts_with(joined + '\0'),
                    "a list at the bound is the start of the bytes");
  }
  return 0;
}
