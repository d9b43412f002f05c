#include "foundation/ZULAppEnvironmentUtil.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/bundle.h"
#include "platform/format.h"
#include "platform/text.h"

namespace {

// Where the model of the machine is published: the firmware's product name on PCs, the
// device tree's model on boards that have one.
constexpr const char* kModelFiles[] = {
    "/sys/devices/virtual/dmi/id/product_name",
    "/sys/firmware/devicetree/base/model",
};

struct TestFacts {
  std::mutex mutex;
  std::optional<ZULStoreBuildFacts> facts;
};

TestFacts& testFacts() {
  static TestFacts* const installed = new TestFacts;
  return *installed;
}

std::optional<ZULStoreBuildFacts> storeBuildFacts() {
  TestFacts& t = testFacts();
  std::lock_guard lock(t.mutex);
  return t.facts;
}

// Kernel and firmware files are read only this far: every fact asked for is on the first
// lines (a processor's brand in the first processor's block of /proc/cpuinfo, which on a large
// machine runs to hundreds of kilobytes), so a longer file costs no more.
constexpr std::size_t kMaxFactFileBytes = 64 * 1024;

// The first kMaxFactFileBytes of a kernel or firmware file; none when it cannot be read. Such
// files report a size of 0, so they are read until the end or the bound.
std::optional<std::string> readBoundedFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes(kMaxFactFileBytes, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A fact worth handing out: not empty, within the length bound, well-formed UTF-8 without
// control bytes (it ends up in headers and record files, which a stray byte would break).
std::optional<std::string> plainFact(std::string_view text) {
  if (text.empty() || text.size() > ZULAppEnvironmentUtil::kMaxFactLength) return std::nullopt;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
  }
  if (!platform::text::isValidUTF8(text)) return std::nullopt;
  return std::string(text);
}

// The text of a kernel or firmware file up to its first NUL or line end, as a plain fact.
std::optional<std::string> readFact(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = readBoundedFile(path);
  if (!bytes) return std::nullopt;
  const std::string_view text(*bytes);
  return plainFact(text.substr(0, text.find_first_of(std::string_view("\0\n", 2))));
}

}  // namespace

bool ZULMainExecutableIsEncrypted() { return false; }

bool ZULAppEnvironmentUtil::isFromAppStore() {
  if (isSimulator() || isAppStoreReceiptSandbox()) return false;
  const std::optional<ZULStoreBuildFacts> facts = storeBuildFacts();
  return facts ? facts->mainExecutableIsEncrypted : ZULMainExecutableIsEncrypted();
}

bool ZULAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  const platform::Value& check =
      platform::Bundle::main().objectForInfoDictionaryKey("ZiruzadaAppStoreReceiptURLCheckEnabled");
  if (check.isNumber() && !check.boolValue()) return false;

  // Only a store installs a receipt, and none installs this program: a test's facts are
  // the only receipt there can be.
  const std::optional<ZULStoreBuildFacts> facts = storeBuildFacts();
  if (!facts || !facts->appStoreReceiptURL) return false;
  std::string_view url = *facts->appStoreReceiptURL;
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  const std::size_t slash = url.rfind('/');
  const std::string_view lastPathComponent =
      slash == std::string_view::npos ? url : url.substr(slash + 1);
  return lastPathComponent == "sandboxReceipt";
}

std::optional<std::string> ZULAppEnvironmentUtil::getSysctlEntry(std::string_view name) {
  if (name == "hw.model") {
    for (const char* path : kModelFiles) {
      if (std::optional<std::string> model = readFact(path)) return model;
    }
    return std::nullopt;
  }
  if (name == "hw.machine") return plainFact(platform::ProcessInfo::processInfo().machine());
  // The build of the running system, which on this kernel is its build stamp
  // ("#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)").
  if (name == "kern.osversion") return readFact("/proc/sys/kernel/version");
  if (name == "machdep.cpu.brand_string") {
    const std::optional<std::string> cpuinfo = readBoundedFile("/proc/cpuinfo");
    return cpuinfo ? cpuBrandFromCPUInfo(*cpuinfo) : std::nullopt;
  }
  // A dotted name spells a path below /proc/sys; nothing else may reach the file system.
  if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string relative(name);
  for (char& c : relative) {
    if (c == '.') c = '/';
  }
  return readFact(std::filesystem::path("/proc/sys") / relative);
}

std::optional<std::string> ZULAppEnvironmentUtil::cpuBrandFromCPUInfo(std::string_view cpuinfo) {
  // Architectures name the processor under different fields; x86 has "model name", boards
  // "Hardware", MIPS "cpu model", RISC-V "uarch", POWER "cpu".
  constexpr std::string_view kBrandFields[] = {"model name", "cpu model", "Hardware", "uarch",
                                               "cpu"};
  std::optional<std::string_view> found[std::size(kBrandFields)];
  std::size_t start = 0;
  // A last line without its newline may have been cut by the read's bound: it is not trusted.
  for (std::size_t end; (end = cpuinfo.find('\n', start)) != std::string_view::npos;
       start = end + 1) {
    const std::string_view line = cpuinfo.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view field = trimmed(line.substr(0, colon));
    for (std::size_t i = 0; i < std::size(kBrandFields); ++i) {
      if (field == kBrandFields[i] && !found[i]) found[i] = trimmed(line.substr(colon + 1));
    }
  }
  for (const std::optional<std::string_view>& value : found) {
    if (value) return plainFact(*value);
  }
  return std::nullopt;
}

const std::string& ZULAppEnvironmentUtil::deviceModel() {
  // Never destroyed: queues may still read it while the process exits.
  static const auto* const model = new std::string([] {
    std::optional<std::string> value = getSysctlEntry("hw.model");
    if (!value || value->empty()) value = platform::ProcessInfo::processInfo().machine();
    return *value;
  }());
  return *model;
}

const std::optional<std::string>& ZULAppEnvironmentUtil::deviceSimulatorModel() {
  // Never destroyed: queues may still read it while the process exits.
  static const auto* const model = new std::optional<std::string>(getSysctlEntry("hw.model"));
  return *model;
}

std::string ZULAppEnvironmentUtil::systemVersion() {
  return systemVersion(platform::ProcessInfo::processInfo().operatingSystemVersion());
}

std::string ZULAppEnvironmentUtil::systemVersion(const platform::OperatingSystemVersion& version) {
  std::string text = platform::format("%ld.%ld", {version.majorVersion, version.minorVersion});
  if (version.patchVersion != 0) text += platform::format(".%ld", {version.patchVersion});
  return text;
}

void ZULAppEnvironmentUtil::setStoreBuildFactsForTesting(std::optional<ZULStoreBuildFacts> facts) {
  TestFacts& t = testFacts();
  std::lock_guard lock(t.mutex);
  t.facts = std::move(facts);
}
