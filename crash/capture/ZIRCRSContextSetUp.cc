/*
 * Builds the crash-capture context as two halves drawn from one allocator: a writable half, and a
 * read-only half that is write-protected once set-up ends. ZIRCRSContextAllocate makes the serial
 * queues, the allocator, two alternate stacks and both halves, then publishes the halves with
 * atomic stores. ZIRCRSContextInitialize fills in their paths and limits and runs the modules'
 * set-up as blocks of one group on a global queue. It then marks the context initialised and
 * protects it, either right after the group finishes in time or later from a notify block. Other
 * modules reach the current context and its queues through the accessors at the end.
 */
#include "crash/capture/ZIRCRSContextSetUp.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "crash/capture/ZIRCRSAllocator.h"
#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSBinaryImageLoader.h"
#include "crash/capture/ZIRCRSDebuggerProbe.h"
#include "crash/capture/ZIRCRSException.h"
#include "crash/capture/ZIRCRSHost.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSMachException.h"
#include "crash/capture/ZIRCRSMetadata.h"
#include "crash/capture/ZIRCRSSignalSetUp.h"
#include "crash/capture/ZIRCRSUserLogging.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "platform/dispatch.h"

namespace {

// Internal keys are few and written by the reporter itself.
constexpr std::uint32_t kZIRCRSContextMaxInternalKeyValues = 32;

// The queues are made anew by every allocation while other threads may be asking for them.
struct ContextQueues {
  // Guards the three queue pointers: ZIRCRSContextAllocate replaces them while the getters copy
  // them out on other threads.
  std::mutex mutex;
  platform::QueuePtr logging;
  platform::QueuePtr binaryImages;
  platform::QueuePtr exception;
};

ContextQueues& contextQueues() {
  // Never destroyed: queued work may still ask for them while the process exits.
  static auto* const queues = new ContextQueues;
  return *queues;
}

void* allocateZeroed(std::size_t size, ZIRCRSAllocationKind kind) {
  void* memory = ZIRCRSAllocatorSafeAllocate(_zircrs_context.allocator, size, kind);
  // Memory is zeroed only when the allocator gave some; a null result is passed on, and
  // ZIRCRSContextInitialize checks the halves for null before using them.
  if (memory != nullptr) std::memset(memory, 0, size);
  return memory;
}

// The paths and limits of custom keys, logs, errors and custom exceptions.
void setUpUserLogging(ZIRCRSReadOnlyContext* readonly, ZIRCRSWritableContext* writable,
                      const char* root, const ZIRCRSContextInitData& initData) {
  ZIRCRSUserLoggingReadOnlyContext& logging = readonly->logging;
  logging.userKVStorage.incrementalPath =
      ZIRCRSContextAppendToRoot(root, "user_incremental_kv.clsrecord");
  logging.userKVStorage.compactedPath =
      ZIRCRSContextAppendToRoot(root, "user_compacted_kv.clsrecord");
  // User keys are bounded by the caller's limit, internal keys by the fixed 32.
  logging.userKVStorage.maxCount = initData.maxKeyValues;

  logging.internalKVStorage.incrementalPath =
      ZIRCRSContextAppendToRoot(root, "internal_incremental_kv.clsrecord");
  logging.internalKVStorage.compactedPath =
      ZIRCRSContextAppendToRoot(root, "internal_compacted_kv.clsrecord");
  logging.internalKVStorage.maxCount = kZIRCRSContextMaxInternalKeyValues;

  logging.logStorage.aPath = ZIRCRSContextAppendToRoot(root, "log_a.clsrecord");
  logging.logStorage.bPath = ZIRCRSContextAppendToRoot(root, "log_b.clsrecord");
  logging.logStorage.maxSize = initData.maxLogSize;
  // The log is bounded by size alone: entries are not counted, so there is no count pointer.
  logging.logStorage.maxEntries = 0;
  logging.logStorage.restrictBySize = true;
  logging.logStorage.entryCount = nullptr;

  logging.errorStorage.aPath = ZIRCRSContextAppendToRoot(root, "errors_a.clsrecord");
  logging.errorStorage.bPath = ZIRCRSContextAppendToRoot(root, "errors_b.clsrecord");
  // With errors disabled the entry limit is 0; the count sits in the writable half so it can still
  // change after the read-only half is protected.
  logging.errorStorage.maxEntries = initData.errorsEnabled ? initData.maxCustomExceptions : 0;
  logging.errorStorage.restrictBySize = false;
  logging.errorStorage.entryCount = &writable->logging.errorsCount;

  logging.customExceptionStorage.aPath =
      ZIRCRSContextAppendToRoot(root, "custom_exception_a.clsrecord");
  logging.customExceptionStorage.bPath =
      ZIRCRSContextAppendToRoot(root, "custom_exception_b.clsrecord");
  logging.customExceptionStorage.maxEntries = initData.maxCustomExceptions;
  logging.customExceptionStorage.restrictBySize = false;
  logging.customExceptionStorage.entryCount = &writable->logging.customExceptionCount;
}

// The last step of the set-up: the context counts as initialised from here on, and its
// read-only half can no longer be changed, not even by a crash that scribbles over memory.
void finishInitialization(ZIRCRSReadOnlyContext* readonly, ZIRCRSAllocatorRecord* allocator) {
  // The flag is stored before protection, since the region can no longer be written once it is
  // read-only.
  std::atomic_ref<bool>(readonly->initialized).store(true, std::memory_order_seq_cst);
  // A failed protect is only logged: the context still counts as initialised, but it is unguarded.
  if (!ZIRCRSAllocatorProtect(allocator)) {
    ZIRCRSSDKLogWarn("Error: Memory protection failed\n");
  }
}

}  // namespace

void ZIRCRSContextAllocate() {
  const std::string label = ZIRCRSApplicationGetSDKBundleID();
  {
    ContextQueues& queues = contextQueues();
    std::lock_guard lock(queues.mutex);
    queues.logging = platform::Queue::serial(label + ".logging");
    queues.binaryImages = platform::Queue::serial(label + ".binary-images");
    queues.exception = platform::Queue::serial(label + ".exception");
  }

  // Both halves and both stacks below come from this allocator, the read-only half from its
  // read-only region, so one protect call covers it later.
  _zircrs_context.allocator =
      ZIRCRSAllocatorCreate(kZIRCRSContextWritableSize, kZIRCRSContextReadOnlySize);
  auto* readonly = static_cast<ZIRCRSReadOnlyContext*>(
      allocateZeroed(sizeof(ZIRCRSReadOnlyContext), ZIRCRSAllocationReadOnly));
  void* machStack = allocateZeroed(kZIRCRSContextStackSize, ZIRCRSAllocationWritable);
  void* signalStack = allocateZeroed(kZIRCRSContextStackSize, ZIRCRSAllocationWritable);
  auto* writable = static_cast<ZIRCRSWritableContext*>(
      allocateZeroed(sizeof(ZIRCRSWritableContext), ZIRCRSAllocationWritable));
  // Any allocation may fail; the halves are published even when null, so ZIRCRSContextInitialize
  // and the live accessors see the failure.
  if (readonly != nullptr) {
    readonly->machStack = machStack;
    readonly->signalStack = signalStack;
    // Set explicitly although the memory is zeroed: initialized must read false until
    // finishInitialization.
    readonly->initialized = false;
  }
  if (writable != nullptr) {
    // -1 marks the internal log as not open, whereas 0 would name standard input.
    writable->internalLogging.logFd = -1;
    writable->internalLogging.logLevel = ZIRCRSInternalLogLevelDebug;
    writable->crashOccurred = false;
  }
  // The halves are published last, so a thread loading them through the acquire loads of the live
  // accessors sees their fields already set.
  std::atomic_ref<ZIRCRSReadOnlyContext*>(_zircrs_context.readonly)
      .store(readonly, std::memory_order_seq_cst);
  std::atomic_ref<ZIRCRSWritableContext*>(_zircrs_context.writable)
      .store(writable, std::memory_order_seq_cst);
}

bool ZIRCRSContextInitialize(const ZIRCRSContextInitData* initData) {
  // A null init data returns before anything is allocated; an absent root path returns only after
  // a fresh, uninitialised context has been put in place.
  if (initData == nullptr) return false;
  ZIRCRSContextAllocate();
  platform::Group group;
  const platform::QueuePtr queue = platform::Queue::global(platform::Queue::QoS::Default);
  if (!initData->rootPath) return false;

  ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
  ZIRCRSWritableContext* writable = _zircrs_context.writable;
  ZIRCRSAllocatorRecord* allocator = _zircrs_context.allocator;
  if (readonly == nullptr || writable == nullptr) return false;
  // The blocks may outlive this call when the set-up is late: they keep their own copy.
  const auto data = std::make_shared<const ZIRCRSContextInitData>(*initData);
  // The root is copied once, so every block can capture the same plain pointer.
  const char* root = ZIRCRSDupString(data->rootPath->c_str());

  readonly->logPath = ZIRCRSContextAppendToRoot(root, "sdk.log");
  readonly->reportPath = root;
  // A stale log from an earlier run is removed; a failure is reported on the console, but set-up
  // goes on.
  if (!ZIRCRSUnlinkIfExists(readonly->logPath)) {
    ZIRCRSConsoleError("Unable to write initialize SDK write paths %s", std::strerror(errno));
  }
  // Read before any handler set-up: with a tracer attached, none of the signal, Mach or exception
  // set-up below runs.
  readonly->debuggerAttached = ZIRCRSProcessDebuggerAttached();

  group.async(queue, [readonly] { ZIRCRSHostInitialize(&readonly->host); });
  group.async(queue, [readonly, writable, root, data] {
    setUpUserLogging(readonly, writable, root, *data);
    ZIRCRSUserLoggingPrepare(&readonly->logging, &writable->logging);
  });
  group.async(queue, [readonly, root] {
    // The path is set in the same block and before ZIRCRSBinaryImageInit, which needs
    // binaryImagePath fixed.
    readonly->binaryImagePath = ZIRCRSContextAppendToRoot(root, "binary_images.clsrecord");
    ZIRCRSBinaryImageInit();
  });
  group.async(queue, [readonly, data] {
    // Without a marker root, ZIRCRSContextAppendToRoot returns null and the path stays absent.
    readonly->previouslyCrashedFileFullPath = ZIRCRSContextAppendToRoot(
        data->previouslyCrashedFileRootPath ? data->previouslyCrashedFileRootPath->c_str()
                                            : nullptr,
        "previously-crashed");
  });

  if (readonly->debuggerAttached) {
    ZIRCRSSDKLogWarn("Debugger present - not installing handlers\n");
  } else {
    // The handlers themselves are installed by their modules; their paths and limits are here.
    // On the calling thread: the alternate stack is a thread's own, and this one gets the
    // context's.
    readonly->signal.path = ZIRCRSContextAppendToRoot(root, "signal.clsrecord");
    ZIRCRSSignalInitialize(&readonly->signal);
    group.async(queue, [readonly, root] {
      readonly->machException.path = ZIRCRSContextAppendToRoot(root, "mach_exception.clsrecord");
      ZIRCRSMachExceptionInit(&readonly->machException);
    });
    group.async(queue, [readonly, root, data] {
      readonly->exception.path = ZIRCRSContextAppendToRoot(root, "exception.clsrecord");
      readonly->exception.maxCustomExceptions =
          data->customExceptionsEnabled ? data->maxCustomExceptions : 0;
      ZIRCRSExceptionInitialize(&readonly->exception);
    });
  }

  group.async(queue, [root, data] {
    if (!ZIRCRSContextRecordMetadata(root, data.get())) {
      ZIRCRSSDKLogWarn("Unable to record context metadata\n");
    }
  });

  // After a time-out, the notify block runs only once every block has finished, so the read-only
  // half is never protected while a block still writes to it; the call returns true either way.
  if (group.wait(kZIRCRSContextInitializeTimeout)) {
    finishInitialization(readonly, allocator);
  } else {
    ZIRCRSSDKLogWarn("Error: Delayed initialization\n");
    group.notify(queue, [readonly, allocator] { finishInitialization(readonly, allocator); });
  }
  return true;
}

const char* ZIRCRSContextAppendToRoot(const char* directory, const char* name) {
  if (directory == nullptr || name == nullptr) return nullptr;
  // For "/r" and "sdk.log" the result is "/r/sdk.log"; std::filesystem adds the separator only
  // when the directory lacks one.
  const std::string path = (std::filesystem::path(directory) / name).string();
  return ZIRCRSDupString(path.c_str());
}

ZIRCRSReadOnlyContext* ZIRCRSContextLiveReadOnly() {
  ZIRCRSReadOnlyContext* readonly =
      std::atomic_ref<ZIRCRSReadOnlyContext*>(_zircrs_context.readonly)
          .load(std::memory_order_acquire);
  // A pointer that fails ZIRCRSPointerIsValid reads as none, so callers check for null rather than
  // touch a bad half.
  return ZIRCRSPointerIsValid(readonly) ? readonly : nullptr;
}

ZIRCRSWritableContext* ZIRCRSContextLiveWritable() {
  ZIRCRSWritableContext* writable =
      std::atomic_ref<ZIRCRSWritableContext*>(_zircrs_context.writable)
          .load(std::memory_order_acquire);
  return ZIRCRSPointerIsValid(writable) ? writable : nullptr;
}

std::shared_ptr<platform::Queue> ZIRCRSContextLoggingQueue() {
  ContextQueues& queues = contextQueues();
  std::lock_guard lock(queues.mutex);
  // Returned as a copy under the lock, so the caller keeps its share even if a later allocation
  // replaces the queue.
  return queues.logging;
}

std::shared_ptr<platform::Queue> ZIRCRSContextBinaryImageQueue() {
  ContextQueues& queues = contextQueues();
  std::lock_guard lock(queues.mutex);
  return queues.binaryImages;
}

std::shared_ptr<platform::Queue> ZIRCRSContextExceptionQueue() {
  ContextQueues& queues = contextQueues();
  std::lock_guard lock(queues.mutex);
  return queues.exception;
}
