// The kernel's process and processor files as any bytes, through the readers the crash reporter
// takes its facts from: the processor's brand in /proc/cpuinfo and the tracer in
// /proc/self/status. A brand is plain printable text within its bound, taken from the input;
// a tracer is named only by a "TracerPid:" line of the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crash/capture/ZIRCRSDebuggerProbe.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "fuzz/fuzz_input.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::textOf(data, size);

  const std::optional<std::string> brand = ZULAppEnvironmentUtil::cpuBrandFromCPUInfo(bytes);
  if (brand) {
    fuzz::fuzzCheck(!brand->empty() && brand->size() <= ZULAppEnvironmentUtil::kMaxFactLength,
                    "a brand is not empty and within its bound");
    for (const char c : *brand) {
      const auto byte = static_cast<unsigned char>(c);
      fuzz::fuzzCheck(byte >= 0x20 && byte != 0x7f, "a brand holds no control byte");
    }
    fuzz::fuzzCheck(platform::text::isValidUTF8(*brand), "a brand is UTF-8");
    fuzz::fuzzCheck(brand->front() != ' ' && brand->back() != ' ', "a brand is trimmed");
    fuzz::fuzzCheck(bytes.find(*brand) != std::string_view::npos, "a brand comes from the file");
  }

  const char* status = reinterpret_cast<const char*>(data);
  if (ZIRCRSProcessStatusNamesTracer(status, size)) {
    fuzz::fuzzCheck(bytes.starts_with("TracerPid:") ||
                        bytes.find("\nTracerPid:") != std::string_view::npos,
                    "a tracer is named by a TracerPid line");
  }
  return 0;
}
