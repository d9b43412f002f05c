// The capture context: the crash reporter's process-wide state for the current run, a read-only
// half write-protected once set up and a writable half the crash handlers and loggers change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"

namespace platform {
class Implementation;
}  // namespace platform

struct ZIRCRSAllocatorRecord;

// The diagnostic log's descriptor and minimum level.
struct ZIRCRSInternalLogContext {
  int logFd;
  int logLevel;
};

// The read-only parts of the modules the context sets up: what the context itself fills in
// (their record paths and limits). Each module adds what it keeps there.
// A handler that was in force before ours, kept compact: the read-only half is small. The mask
// holds signals 1 to 64, bit n-1 for signal n.
struct ZIRCRSSignalSavedAction {
  void* handler;
  std::uint64_t mask;
  int flags;
};

struct ZIRCRSSignalContext {
  const char* path;
  // One per handled signal in the signal module's order; a null handler has nothing to restore.
  ZIRCRSSignalSavedAction savedActions[7];
  // The alternate stack before ours (a null pointer when there was none or it was not read).
  void* savedStackPointer;
  std::size_t savedStackSize;
  int savedStackFlags;
};

struct ZIRCRSMachExceptionContext {
  const char* path;
};

struct ZIRCRSExceptionContext {
  const char* path;
  // The C++ terminate handler in force before installation; none when there was none.
  void (*savedTerminateHandler)();
  // The type of the application object's exceptions, which its hook records and the terminate
  // handler leaves alone.
  const std::type_info* hookedExceptionType;
  // The application object's "reportException:" method before it was replaced (held for the
  // process's lifetime outside the context, whose memory is raw); none when not replaced.
  const std::shared_ptr<const platform::Implementation>* savedReportException;
  std::uint32_t maxCustomExceptions;
};

// Custom keys: an incremental file of changes and a compacted file of the merged set.
struct ZIRCRSUserLoggingKVStorage {
  const char* incrementalPath;
  const char* compactedPath;
  std::uint32_t maxIncrementalCount;
  std::uint32_t maxCount;
};

// Logs, errors and custom exceptions: two files of which one is active, swapped at the limit.
struct ZIRCRSUserLoggingABStorage {
  const char* aPath;
  const char* bPath;
  std::uint32_t maxSize;
  std::uint32_t maxEntries;
  bool restrictBySize;
  // A counter in the writable half; none for a storage restricted by size.
  std::uint32_t* entryCount;
};

struct ZIRCRSUserLoggingReadOnlyContext {
  ZIRCRSUserLoggingKVStorage userKVStorage;
  ZIRCRSUserLoggingKVStorage internalKVStorage;
  ZIRCRSUserLoggingABStorage logStorage;
  ZIRCRSUserLoggingABStorage errorStorage;
  ZIRCRSUserLoggingABStorage customExceptionStorage;
};

struct ZIRCRSUserLoggingWritableContext {
  // Each points at the A or the B path of its storage.
  const char* activeUserLogPath;
  const char* activeErrorLogPath;
  const char* activeCustomExceptionPath;
  std::uint32_t userKVCount;
  std::uint32_t internalKVCount;
  std::uint32_t errorsCount;
  // Shared with the exception module.
  std::uint32_t customExceptionCount;
};

// The number of slots of the live image table.
inline constexpr std::size_t kZIRCRSBinaryImageNodeCount = 1024;

// The binary-image log, kept open through the first burst of loader events, and the live image
// table the unwinder looks addresses up in.
struct ZIRCRSBinaryImageWritableContext {
  ZIRCRSFile file;
  ZIRCRSBinaryImageNode nodes[kZIRCRSBinaryImageNodeCount];
};

// The host's part: the user's documents folder (none when there is no home to find it in) and
// the page size.
struct ZIRCRSHostReadOnlyContext {
  const char* documentDirectoryPath;
  std::size_t pageSize;
};

struct ZIRCRSReadOnlyContext {
  // Set last, once every module is set up.
  bool initialized;
  bool debuggerAttached;
  const char* previouslyCrashedFileFullPath;
  const char* logPath;
  const char* reportPath;
  void* signalStack;
  void* machStack;
  const char* binaryImagePath;
  ZIRCRSExceptionContext exception;
  ZIRCRSHostReadOnlyContext host;
  ZIRCRSSignalContext signal;
  ZIRCRSMachExceptionContext machException;
  ZIRCRSUserLoggingReadOnlyContext logging;
};

struct ZIRCRSWritableContext {
  ZIRCRSInternalLogContext internalLogging;
  // Set by the first crash handler that runs.
  bool crashOccurred;
  ZIRCRSBinaryImageWritableContext binaryImage;
  ZIRCRSUserLoggingWritableContext logging;
};

// The one global pair of halves and their allocator.
struct ZIRCRSContext {
  ZIRCRSReadOnlyContext* readonly;
  ZIRCRSWritableContext* writable;
  ZIRCRSAllocatorRecord* allocator;
};

extern ZIRCRSContext _zircrs_context;

// The guarded memory the context asks for: the two handler stacks and the writable half in the
// writable region; the read-only half and its path texts in the read-only region.
inline constexpr std::size_t kZIRCRSContextStackSize = 262144;
inline constexpr std::size_t kZIRCRSContextWritableSize = 565352;
inline constexpr std::size_t kZIRCRSContextReadOnlySize = 17072;
inline constexpr std::size_t kZIRCRSContextPathTextsSize = 16384;
static_assert(sizeof(ZIRCRSWritableContext) <=
                  kZIRCRSContextWritableSize - 2 * kZIRCRSContextStackSize,
              "the writable half must fit beside the two stacks");
static_assert(sizeof(ZIRCRSReadOnlyContext) <=
                  kZIRCRSContextReadOnlySize - kZIRCRSContextPathTextsSize,
              "the read-only half must fit beside the path texts");

// Whether the context is set up (the read-only half exists and is marked initialised).
// Signal-safe.
bool ZIRCRSContextIsInitialized();
// For the crash handlers, so that only the first crash is recorded: false for the first call
// after set-up (which marks the crash), true for every later one; false, marking nothing, while
// the context is not initialised. Signal-safe.
bool ZIRCRSContextMarkAndCheckIfCrashed();
// Creates the "previously-crashed" marker that tells the next launch about this crash.
// Signal-safe.
void ZIRCRSCreateCrashedMarkerFile();
