// Building the capture context for a report: its guarded memory, the set-up of every capture
// module (in parallel, with a bound on the wait) and the capture core's serial queues.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class Queue;
}
struct ZIRCRSReadOnlyContext;
struct ZIRCRSWritableContext;

// What the reporting side hands the context for one report.
struct ZIRCRSContextInitData {
  // Never given.
  std::optional<std::string> customBundleId;
  // The report's directory.
  std::optional<std::string> rootPath;
  // The directory of the crash marker (the file manager's root).
  std::optional<std::string> previouslyCrashedFileRootPath;
  // The report's identifier.
  std::optional<std::string> sessionId;
  std::optional<std::string> appQualitySessionId;
  // Always empty.
  std::optional<std::string> betaToken;
  bool errorsEnabled = false;
  bool customExceptionsEnabled = false;
  std::uint32_t maxCustomExceptions = 0;
  // Carried along; no capture module reads it.
  std::uint32_t maxErrorLogSize = 0;
  std::uint32_t maxLogSize = 0;
  std::uint32_t maxKeyValues = 0;
};

// Seconds ZIRCRSContextInitialize waits for the modules' set-up.
inline constexpr double kZIRCRSContextInitializeTimeout = 5;

// Builds the context for a report: allocates it, sets up the modules in parallel and records the
// metadata, waiting up to kZIRCRSContextInitializeTimeout for them. When they finish in time the
// context is initialised and its read-only half protected before this returns, so that keys and
// logs recorded right after start are kept; after a time-out that happens once they finish.
// False when the init data or its root path is absent.
bool ZIRCRSContextInitialize(const ZIRCRSContextInitData* initData);
// Makes fresh queues, a fresh allocator and both halves, zeroed; the earlier ones are left.
void ZIRCRSContextAllocate();
// The directory with the name appended as a path component, copied into the read-only region;
// none for an absent directory.
const char* ZIRCRSContextAppendToRoot(const char* directory, const char* name);

// The halves of the current context for code that runs while the process lives; none while a
// half is absent. Loaded with acquire ordering: set-up may put a new context in place on another
// thread.
ZIRCRSReadOnlyContext* ZIRCRSContextLiveReadOnly();
ZIRCRSWritableContext* ZIRCRSContextLiveWritable();

// The capture core's serial queues, labelled with the SDK's bundle identifier and ".logging",
// ".binary-images" or ".exception"; made anew by each ZIRCRSContextAllocate, none before the
// first.
std::shared_ptr<platform::Queue> ZIRCRSContextLoggingQueue();
std::shared_ptr<platform::Queue> ZIRCRSContextBinaryImageQueue();
std::shared_ptr<platform::Queue> ZIRCRSContextExceptionQueue();
