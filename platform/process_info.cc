/*
 * Answers ProcessInfo's questions from the kernel and the platform helpers: uname for host,
 * machine and release, sysconf for memory and processors, and Bundle, Clock, RunLoop and UUID for
 * the rest. Launch arguments live in one mutex-guarded store. captureArguments or
 * setArgumentsForTesting fills it; otherwise the first arguments() call fills it from
 * /proc/self/cmdline. The release string is cut into numbers by parseOperatingSystemVersion, which
 * both version methods share.
 */
#include "platform/process_info.h"

#include "platform/environment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/run_loop.h"
#include "platform/uuid.h"

extern char** environ;

namespace platform {
namespace {

// An empty optional means nothing has been captured or read yet; an empty vector means the read
// was made and found no arguments.
struct Arguments {
  std::mutex mutex;
  std::optional<std::vector<std::string>> values;
};

Arguments& capturedArguments() {
  // Allocated once and never freed, so the store stays usable while other statics are destroyed at
  // exit.
  static Arguments* const arguments = new Arguments;
  return *arguments;
}

std::vector<std::string> readCommandLine() {
  const auto bytes = readFile("/proc/self/cmdline", ProcessInfo::kMaxCommandLineLength);
  // Without the bytes the result is an empty list, which arguments() then keeps for good.
  if (!bytes) return {};
  return ProcessInfo::argumentsFromCommandLine(bytes->toString());
}

utsname systemName() {
  utsname name{};
  ::uname(&name);
  return name;
}

// Reads the digits at the front of the text and steps past them.
std::int64_t readNumber(std::string_view& text) {
  std::int64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Stops before value * 10 + 9 could pass INT64_MAX. The unread digits stay in the text, so the
    // caller sees a digit rather than '.' and ends the parse.
    if (value > (INT64_MAX - 9) / 10) {
      break;
    }
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(i);
  return value;
}

}  // namespace

ProcessInfo& ProcessInfo::processInfo() {
  static ProcessInfo info;
  return info;
}

void ProcessInfo::captureArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    // A null entry becomes an empty string, so the list still holds argc entries.
    arguments.emplace_back(argv[i] ? argv[i] : "");
  }
  setArgumentsForTesting(std::move(arguments));
}

void ProcessInfo::setArgumentsForTesting(std::vector<std::string> arguments) {
  Arguments& captured = capturedArguments();
  std::lock_guard lock(captured.mutex);
  captured.values = std::move(arguments);
}

std::vector<std::string> ProcessInfo::arguments() const {
  Arguments& captured = capturedArguments();
  std::lock_guard lock(captured.mutex);
  // Read at most once: even an empty result is stored and returned from then on.
  if (!captured.values) {
    captured.values = readCommandLine();
  }
  return *captured.values;
}

std::map<std::string, std::string> ProcessInfo::environment() const {
  return environmentVariables();
}

std::optional<std::string> ProcessInfo::environmentValue(const std::string& name) const {
  return platform::environmentValue(name);
}

int ProcessInfo::processIdentifier() const { return static_cast<int>(::getpid()); }

std::string ProcessInfo::processName() const {
  return Bundle::main().executablePath().filename().string();
}

std::string ProcessInfo::hostName() const {
  char name[256] = {};
  // One byte short of the buffer, so the zeroed last byte still ends a truncated name. If the call
  // fails, the uname node name is used.
  if (::gethostname(name, sizeof name - 1) != 0) {
    return systemName().nodename;
  }
  return name;
}

std::vector<std::string> ProcessInfo::argumentsFromCommandLine(std::string_view bytes) {
  std::vector<std::string> arguments;
  // The last piece may have no NUL; find then gives npos and substr takes the rest. "a\0b" gives
  // "a" and "b", while "a\0" gives only "a".
  while (!bytes.empty() && arguments.size() < kMaxArgumentCount) {
    const std::size_t end = bytes.find('\0');
    arguments.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return arguments;
}

// "5.15" traces as major 5, '.', minor 15, then empty text stops the loop, leaving patch 0.
OperatingSystemVersion ProcessInfo::parseOperatingSystemVersion(std::string_view release) {
  OperatingSystemVersion version;
  std::int64_t* parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    // A part that does not start with a digit stays 0, so "6.x" reads as 6.0.0.
    if (release.empty() || !std::isdigit(static_cast<unsigned char>(release.front()))) {
      break;
    }
    *parts[i] = readNumber(release);
    if (release.empty() || release.front() != '.') {
      break;
    }
    release.remove_prefix(1);
  }
  return version;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
  return parseOperatingSystemVersion(systemName().release);
}

std::string ProcessInfo::operatingSystemVersionString() const {
  utsname name = systemName();
  OperatingSystemVersion version = parseOperatingSystemVersion(name.release);
  std::string text = "Version " + std::to_string(version.majorVersion) + "." +
                     std::to_string(version.minorVersion);
  if (version.patchVersion != 0) {
    text += "." + std::to_string(version.patchVersion);
  }
  return text + " (Build " + name.release + ")";
}

std::string ProcessInfo::machine() const { return systemName().machine; }

std::uint64_t ProcessInfo::physicalMemory() const {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1; the result is 0 rather than a wrapped product.
  if (pages <= 0 || pageSize <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

int ProcessInfo::processorCount() const {
  long count = ::sysconf(_SC_NPROCESSORS_CONF);
  // Never answers less than 1, even when sysconf fails.
  return count > 0 ? static_cast<int>(count) : 1;
}

int ProcessInfo::activeProcessorCount() const {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

double ProcessInfo::systemUptime() const { return Clock::current().uptime(); }

bool ProcessInfo::isMainThread() const { return RunLoop::isMainThread(); }

std::string ProcessInfo::globallyUniqueString() const { return UUID::random().string(); }

}  // namespace platform
