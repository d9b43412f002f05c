#include "crash/capture/ZIRCRSHost.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/locale.h"

namespace {

constexpr std::size_t kNativePageBound = 4096;
constexpr std::size_t kTranslatedPageBound = 16384;

}  // namespace

std::size_t ZIRCRSHostPageSizeFor(bool translated, std::optional<std::int64_t> reported,
                                  std::size_t kernelPageSize) {
  // Never below the pages the kernel really maps: on a kernel with 16 or 64 KiB pages a smaller
  // size would put the guard pages and the read-only region off a page boundary, and
  // protecting them would fail.
  const std::size_t least = std::max(kNativePageBound, kernelPageSize);
  const std::size_t bound = std::max(translated ? kTranslatedPageBound : kNativePageBound, least);
  if (!reported || *reported > static_cast<std::int64_t>(bound)) return bound;
  return std::max(static_cast<std::size_t>(std::max<std::int64_t>(*reported, 0)), least);
}

std::size_t ZIRCRSHostGetPageSize() {
  const bool translated = ZIRCRSHostIsRosettaTranslated();
  if (translated) {
    ZIRCRSSDKLogWarn("Running under Rosetta 2 emulation. Using the arm64 page size.\n");
  }
  // The kernel's "hw.pagesize" is the system's page size here.
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::optional<std::int64_t> reported;
  if (pageSize > 0) {
    reported = pageSize;
  } else {
    ZIRCRSSDKLogWarn("sysctlbyname failed while trying to get hw.pagesize\n");
  }
  // What the kernel handed the process at start, read apart from the value above so that a
  // failed read still leaves the real page as the floor.
  return ZIRCRSHostPageSizeFor(translated, reported,
                               static_cast<std::size_t>(::getauxval(AT_PAGESZ)));
}

bool ZIRCRSHostIsRosettaTranslated() {
  // No translation layer here: the kernel has no "sysctl.proc_translated" entry, and a missing
  // entry means a native process, without a message.
  return false;
}

namespace {

// The user's documents folder as desktop systems lay out a home. Only recorded, never created.
std::optional<std::string> documentDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return (std::filesystem::path(home) / "Documents").string();
}

}  // namespace

void ZIRCRSHostInitialize(ZIRCRSHostReadOnlyContext* host) {
  host->pageSize = ZIRCRSHostGetPageSize();
  const std::optional<std::string> documents = documentDirectory();
  host->documentDirectoryPath = documents ? ZIRCRSDupString(documents->c_str()) : nullptr;
}

bool ZIRCRSHostRecord(ZIRCRSFile* file) {
  char buffer[kZIRCRSHostSysctlBufferSize];
  const std::optional<std::string> model = ZIRCRSHostModelInfo();
  const std::optional<std::string> osBuild = ZIRCRSHostOSBuildVersion();
  const std::string osDisplay = ZIRCRSHostOSDisplayVersion();
  const std::string platform = ZULAppEnvironmentUtil::applePlatform();
  const std::string locale = platform::Locale::currentIdentifier();

  ZIRCRSFileBeginSection(file, "host");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "model", model ? model->c_str() : nullptr);
  ZIRCRSHostWriteSysctlEntry(file, "machine", "hw.machine", buffer);
  ZIRCRSHostWriteSysctlEntry(file, "cpu", "machdep.cpu.brand_string", buffer);
  ZIRCRSFileWriteKeyString(file, "os_build_version", osBuild ? osBuild->c_str() : nullptr);
  ZIRCRSFileWriteKeyString(file, "os_display_version", osDisplay.c_str());
  ZIRCRSFileWriteKeyString(file, "platform", "mac");
  ZIRCRSFileWriteKeyString(file, "ziruzada_platform", platform.c_str());
  ZIRCRSFileWriteKeyString(file, "locale", locale.c_str());
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
  return true;
}

void ZIRCRSHostWriteSysctlEntry(ZIRCRSFile* file, const char* key, const char* name,
                                char buffer[kZIRCRSHostSysctlBufferSize]) {
  const std::optional<std::string> value = ZULAppEnvironmentUtil::getSysctlEntry(name);
  // Like a kernel read into a buffer too small for the value, a longer value is a failure.
  if (!value || value->size() >= kZIRCRSHostSysctlBufferSize) {
    ZIRCRSFileWriteKeyString(file, key, "(failed)");
    return;
  }
  std::memcpy(buffer, value->c_str(), value->size() + 1);
  ZIRCRSFileWriteKeyString(file, key, buffer);
}
