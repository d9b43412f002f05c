#include "crash/capture/ZIRCRSException.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSFile.h"
#include "crash/capture/ZIRCRSHost.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSMemory.h"
#include "crash/capture/ZIRCRSProcess.h"
#include "crash/capture/ZIRCRSUserLogging.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/reports/ZIRCRSFileManager.h"
#include "crash/reports/ZIRCRSInternalReport.h"
#include "crash/reports/ZIRCRSReportModels.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/object_runtime.h"
#include "platform/user_defaults.h"

namespace {

constexpr std::uintptr_t kZIRCRSExceptionMinimumValidPointer = 4096;

constexpr const char* kZIRCRSOnDemandRecordedKey = "com.zaruvika.on-demand.recorded-exceptions";
constexpr const char* kZIRCRSOnDemandDroppedKey = "com.zaruvika.on-demand.dropped-exceptions";

bool exceptionPointerIsValid(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer) >= kZIRCRSExceptionMinimumValidPointer;
}

ZIRCRSReadOnlyContext* exceptionReadOnlyContext() {
  ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
  return exceptionPointerIsValid(readonly) ? readonly : nullptr;
}

ZIRCRSWritableContext* exceptionWritableContext() {
  ZIRCRSWritableContext* writable = _zircrs_context.writable;
  return exceptionPointerIsValid(writable) ? writable : nullptr;
}

const char* exceptionTypeText(ZIRCRSExceptionType type) {
  switch (type) {
  case ZIRCRSExceptionTypeObjectiveC:
    return "objective-c";
  case ZIRCRSExceptionTypeCpp:
    return "c++";
  case ZIRCRSExceptionTypeCustom:
    return "custom";
  case ZIRCRSExceptionTypeUnknown:
    break;
  }
  return "unknown";
}

bool exceptionTypeIsFatal(ZIRCRSExceptionType type) {
  return type == ZIRCRSExceptionTypeObjectiveC || type == ZIRCRSExceptionTypeCpp;
}

void writeOptionalHex(ZIRCRSFile* file, const char* key, const std::optional<std::string>& text) {
  if (text) ZIRCRSFileWriteKeyHexString(file, key, text->c_str());
}

// One line: the "exception" section with its object; the frames and the rollouts only when
// there are some.
void writeExceptionRecord(ZIRCRSFile* file, ZIRCRSExceptionType type, const char* name,
                          const char* reason, std::span<const ZIRCRSExceptionFrame> frames,
                          const char* rolloutsText) {
  ZIRCRSFileBeginSection(file, "exception");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "type", exceptionTypeText(type));
  ZIRCRSFileWriteKeyHexString(file, "name", name);
  ZIRCRSFileWriteKeyHexString(file, "reason", reason);
  ZIRCRSFileWriteKeyUnsigned(file, "time", static_cast<std::uint64_t>(time(nullptr)));
  if (!frames.empty()) {
    ZIRCRSFileWriteKey(file, "frames");
    ZIRCRSFileBeginArray(file);
    for (const ZIRCRSExceptionFrame& frame : frames) {
      ZIRCRSFileBeginObject(file);
      ZIRCRSFileWriteKeyUnsigned(file, "pc", frame.address);
      writeOptionalHex(file, "symbol", frame.symbol);
      ZIRCRSFileWriteKeyUnsigned(file, "offset", frame.offset);
      writeOptionalHex(file, "library", frame.library);
      writeOptionalHex(file, "file", frame.fileName);
      ZIRCRSFileWriteKeyUnsigned(file, "line", frame.lineNumber);
      ZIRCRSFileEndObject(file);
    }
    ZIRCRSFileEndArray(file);
  }
  if (exceptionPointerIsValid(rolloutsText)) {
    ZIRCRSFileWriteKey(file, "rollouts");
    ZIRCRSFileWriteText(file, rolloutsText);
  }
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

void writeOnDemandKV(ZIRCRSFile* file, const char* key, int count) {
  const std::string value = std::to_string(count);
  ZIRCRSFileBeginSection(file, "kv");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyHexString(file, "key", key);
  ZIRCRSFileWriteKeyHexString(file, "value", value.c_str());
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

void recordException(ZIRCRSExceptionType type, const char* name, const char* reason) {
  ZIRCRSExceptionRecord(type, name, reason, {}, nullptr);
}

// The type's mangled name, copied with fault-safe reads: the type information comes from
// whatever threw. Empty when it cannot be read.
void copyTypeName(const std::type_info* typeInfo, char (&name)[kZIRCRSExceptionTypeNameSize]) {
  name[0] = '\0';
  const char* readable = nullptr;
  if (!ZIRCRSReadString(reinterpret_cast<std::uintptr_t>(typeInfo->name()), &readable,
                        kZIRCRSExceptionTypeNameSize - 1)) {
    return;
  }
  std::size_t length = 0;
  while (length < kZIRCRSExceptionTypeNameSize - 1 && readable[length] != '\0') {
    name[length] = readable[length];
    ++length;
  }
  name[length] = '\0';
}

// Rethrows the exception being handled and records it by what it turns out to be. The heap may
// be used up (an escaping std::bad_alloc): the type is recorded by its mangled name, held on the
// stack, and made readable when the report is processed on a later launch.
void ZIRCRSCatchAndRecordActiveException(const std::type_info* typeInfo) {
  char typeName[kZIRCRSExceptionTypeNameSize];
  copyTypeName(typeInfo, typeName);
  ZIRCRSSDKLogWarn("Recording exception of type '%s'\n", typeName);
  try {
    throw;
  } catch (const platform::Exception&) {
    // Reported by the application object's hook, where it is recorded with its own type.
    ZIRCRSSDKLogWarn("Skipping ObjC exception at this point\n");
  } catch (const char* text) {
    recordException(ZIRCRSExceptionTypeCpp, "const char *", text);
  } catch (const std::string& text) {
    recordException(ZIRCRSExceptionTypeCpp, "std::string", text.c_str());
  } catch (const std::exception& exception) {
    recordException(ZIRCRSExceptionTypeCpp, typeName, exception.what());
  } catch (const std::exception* exception) {
    recordException(ZIRCRSExceptionTypeCpp, typeName,
                    exceptionPointerIsValid(exception) ? exception->what() : "");
  } catch (...) {
    recordException(ZIRCRSExceptionTypeCpp, typeName, "");
  }
}

// Fatal records are written one at a time. Not through a queue or a mutex: the terminate handler
// runs wherever the exception escaped, with the heap possibly used up, and may take no lock. A
// thread that finds another one recording waits for its turn.
std::atomic<bool> gFatalRecordInProgress{false};
static_assert(std::atomic<bool>::is_always_lock_free);

class FatalRecordTurn {
 public:
  FatalRecordTurn() {
    bool expected = false;
    while (
        !gFatalRecordInProgress.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
      expected = false;
      const timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  ~FatalRecordTurn() { gFatalRecordInProgress.store(false, std::memory_order_release); }
  FatalRecordTurn(const FatalRecordTurn&) = delete;
  FatalRecordTurn& operator=(const FatalRecordTurn&) = delete;
};

std::vector<ZIRCRSExceptionFrame> framesOf(std::span<const ZIRStackFrame> stackTrace) {
  std::vector<ZIRCRSExceptionFrame> frames;
  frames.reserve(stackTrace.size());
  for (const ZIRStackFrame& frame : stackTrace) {
    frames.push_back({frame.address(), frame.symbol(), frame.offset(), frame.library(),
                      frame.fileName(), frame.lineNumber()});
  }
  return frames;
}

std::vector<ZIRCRSExceptionFrame> framesOf(const ZIRExceptionModel& model) {
  return framesOf(model.stackTrace());
}

// ---- The application object's "reportException:"

using ZIRCRSReportExceptionMethod = void(platform::Object&, const platform::Exception&);

bool crashOnExceptionsIsSet() {
  return platform::UserDefaults::standard()->boolForKey(platform::kApplicationCrashOnExceptionsKey);
}

platform::Class* applicationClass() {
  return ZIRCRSApplicationSharedInstance() ? platform::ObjectRuntime::classNamed("NSApplication")
                                           : nullptr;
}

void ZIRCRSReportExceptionHook(platform::Object& self, const platform::Exception& exception) {
  ZIRCRSExceptionRecordNSException(exception);
  ZIRCRSReadOnlyContext* readonly = exceptionReadOnlyContext();
  const platform::IMP* saved =
      readonly != nullptr ? readonly->exception.savedReportException : nullptr;
  if (exceptionPointerIsValid(saved) && *saved) {
    platform::ObjectRuntime::call(*saved, self, platform::kApplicationReportExceptionSelector,
                                  exception);
  }
}

// Made once, so that the installed method can be told apart from any other.
const platform::IMP& reportExceptionHook() {
  static const auto* const hook = new platform::IMP(platform::makeImplementation(
      std::function<ZIRCRSReportExceptionMethod>(&ZIRCRSReportExceptionHook)));
  return *hook;
}

// Replaces the method once per process: a later set-up (a new context) finds the hook in place
// and keeps the implementation the first one saved, rather than saving the hook itself.
const platform::IMP* replaceReportException(platform::Class& cls) {
  static std::mutex mutex;
  static const platform::IMP* saved = nullptr;
  const std::string_view selector = platform::kApplicationReportExceptionSelector.name;
  std::lock_guard lock(mutex);
  const platform::IMP current = cls.methodImplementation(selector);
  if (current == reportExceptionHook()) return saved;
  // Another signature cannot be stood in for.
  if (current && !platform::implementationAs<ZIRCRSReportExceptionMethod>(current)) return nullptr;
  // Never freed: the hook may run while the process exits.
  saved = new platform::IMP(cls.replaceMethod(selector, reportExceptionHook()));
  return saved;
}

const char* textOrNone(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

void ZIRCRSExceptionInitialize(ZIRCRSExceptionContext* context) {
  if (!exceptionPointerIsValid(context)) return;
  if (!ZIRCRSUnlinkIfExists(context->path)) {
    ZIRCRSSDKLogWarn("Unable to reset the exception file %s\n", std::strerror(errno));
  }
  context->savedTerminateHandler = std::set_terminate(ZIRCRSTerminateHandler);
  if (crashOnExceptionsIsSet()) {
    if (platform::Class* cls = applicationClass()) {
      context->savedReportException = replaceReportException(*cls);
    }
  }
}

void ZIRCRSExceptionRecord(ZIRCRSExceptionType type, const char* name, const char* reason,
                           std::span<const ZIRCRSExceptionFrame> frames, const char* rolloutsText) {
  if (!ZIRCRSContextIsInitialized()) return;
  ZIRCRSReadOnlyContext* readonly = exceptionReadOnlyContext();
  ZIRCRSWritableContext* writable = exceptionWritableContext();
  if (readonly == nullptr || writable == nullptr) return;
  const bool fatal = exceptionTypeIsFatal(type);
  ZIRCRSSDKLogWarn("Recording an exception structure (%d)\n", fatal ? 1 : 0);

  if (fatal) {
    // Nothing here allocates: two threads terminating at once write one after the other.
    const FatalRecordTurn turn;
    ZIRCRSFile file{};
    if (ZIRCRSFileInitWithPath(&file, readonly->exception.path, false)) {
      writeExceptionRecord(&file, type, name, reason, frames, nullptr);
      ZIRCRSCrashTimeRecord(&file, gettid(), nullptr);
      ZIRCRSFileClose(&file);
    } else {
      ZIRCRSSDKLogWarn("Unable to open exception file\n");
    }
  } else {
    ZIRCRSUserLoggingWriteAndCheckABFiles(
        &readonly->logging.customExceptionStorage, &writable->logging.activeCustomExceptionPath,
        [&](ZIRCRSFile* file) {
          writeExceptionRecord(file, type, name, reason, frames, rolloutsText);
        });
  }
  ZIRCRSSDKLogWarn("Finished recording an exception structure\n");
}

std::optional<std::string>
ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionType type, const char* name, const char* reason,
                              std::span<const ZIRCRSExceptionFrame> frames, bool fatal,
                              int recordedCount, int droppedCount) {
  if (!ZIRCRSContextIsInitialized()) return std::nullopt;
  ZIRCRSReadOnlyContext* readonly = exceptionReadOnlyContext();
  ZIRCRSWritableContext* writable = exceptionWritableContext();
  if (readonly == nullptr || writable == nullptr) return std::nullopt;
  ZIRCRSSDKLogWarn("Recording an exception structure on demand\n");

  const ZIRCRSExecutionIdentifierModel executionIdentifier;
  const std::filesystem::path newDirectory =
      std::filesystem::path(ZIRCRSFileManager().activePath()) / executionIdentifier.executionID();
  const std::string customFatalPath = (newDirectory / "custom_fatal.clsrecord").string();
  const std::string kvPath = (newDirectory / "internal_incremental_kv.clsrecord").string();

  std::error_code error;
  const bool copied = exceptionPointerIsValid(readonly->reportPath) &&
                      std::filesystem::create_directories(newDirectory, error) && !error &&
                      (std::filesystem::copy(readonly->reportPath, newDirectory,
                                             std::filesystem::copy_options::recursive, error),
                       !error);
  if (!copied) {
    ZIRCRSSDKLogWarn("Unable to create a new report to record on-demand exeption.");
    return std::nullopt;
  }

  // The custom exceptions recorded so far go with the copy only. Their files and counter are
  // the logging queue's, which writes them.
  const auto forgetCustomExceptions = [readonly, writable] {
    const ZIRCRSUserLoggingABStorage& storage = readonly->logging.customExceptionStorage;
    ZIRCRSUnlinkIfExists(storage.aPath);
    ZIRCRSUnlinkIfExists(storage.bPath);
    writable->logging.customExceptionCount = 0;
  };
  if (const platform::QueuePtr queue = ZIRCRSContextLoggingQueue()) {
    queue->sync(forgetCustomExceptions);
  } else {
    forgetCustomExceptions();
  }

  ZIRCRSFile kvFile{};
  if (!ZIRCRSFileInitWithPath(&kvFile, kvPath.c_str(), true)) {
    ZIRCRSSDKLogError("Unable to open k-v file\n");
    return std::nullopt;
  }
  writeOnDemandKV(&kvFile, kZIRCRSOnDemandRecordedKey, recordedCount);
  writeOnDemandKV(&kvFile, kZIRCRSOnDemandDroppedKey, droppedCount);
  ZIRCRSFileClose(&kvFile);

  std::string recordPath;
  if (fatal) {
    ZIRCRSFile marker{};
    if (ZIRCRSFileInitWithPathMode(&marker, customFatalPath.c_str(), false, false)) {
      ZIRCRSFileClose(&marker);
    } else {
      ZIRCRSSDKLogWarn(
          "Unable to create custom exception file. On demand exception will not be logged with "
          "analytics.");
    }
    recordPath = (newDirectory / "exception.clsrecord").string();
  } else {
    recordPath = (newDirectory / "custom_exception_a.clsrecord").string();
  }

  ZIRCRSFile file{};
  if (!ZIRCRSFileInitWithPath(&file, recordPath.c_str(), true)) {
    ZIRCRSSDKLogWarn("Unable to open log file for on demand custom exception\n");
    return std::nullopt;
  }
  writeExceptionRecord(&file, type, name, reason, frames, nullptr);
  ZIRCRSCrashTimeRecord(&file, gettid(), nullptr);
  ZIRCRSFileClose(&file);
  ZIRCRSSDKLogWarn("Finished recording on demand exception structure\n");
  return newDirectory.string();
}

void ZIRCRSExceptionRecordNSException(const platform::Exception& exception) {
  ZIRCRSSDKLogWarn("Recording an NSException\n");
  std::vector<ZIRStackFrame> stackTrace;
  stackTrace.reserve(exception.callStackReturnAddresses().size());
  for (const std::uintptr_t address : exception.callStackReturnAddresses()) {
    stackTrace.push_back(ZIRStackFrame::stackFrameWithAddress(address));
  }
  const std::vector<ZIRCRSExceptionFrame> frames = framesOf(stackTrace);
  ZIRCRSExceptionRecord(ZIRCRSExceptionTypeObjectiveC, exception.name().c_str(),
                        exception.reason().c_str(), frames, nullptr);
}

void ZIRCRSExceptionRecordCustomModel(const ZIRExceptionModel& model,
                                      std::optional<std::string> rolloutsText) {
  const std::vector<ZIRCRSExceptionFrame> frames = framesOf(model);
  ZIRCRSExceptionRecord(ZIRCRSExceptionTypeCustom, textOrNone(model.name()),
                        model.reason() ? model.reason()->c_str() : "", frames,
                        textOrNone(rolloutsText));
}

std::optional<std::string> ZIRCRSExceptionRecordOnDemandFromModel(const ZIRExceptionModel& model,
                                                                  int recordedCount,
                                                                  int droppedCount) {
  const std::vector<ZIRCRSExceptionFrame> frames = framesOf(model);
  return ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionTypeCustom, textOrNone(model.name()),
                                       model.reason() ? model.reason()->c_str() : "", frames,
                                       model.isFatal(), recordedCount, droppedCount);
}

void ZIRCRSTerminateHandler() {
  ZIRCRSSDKLogWarn("C++ terminate handler invoked\n");
  ZIRCRSReadOnlyContext* readonly = exceptionReadOnlyContext();
  std::terminate_handler previous =
      readonly != nullptr ? readonly->exception.savedTerminateHandler : nullptr;
  if (previous == ZIRCRSTerminateHandler) {
    ZIRCRSSDKLogWarn("Error: original handler was set recursively\n");
    previous = nullptr;
  } else if (previous != nullptr) {
    ZIRCRSSDKLogWarn("restoring pre-existing handler\n");
    // A terminate while recording then goes straight to the earlier handler.
    if (std::set_terminate(previous) == previous) {
      ZIRCRSSDKLogWarn("handler has already been restored, aborting\n");
      abort();
    }
  }

  const std::type_info* typeInfo = abi::__cxa_current_exception_type();
  if (typeInfo == nullptr) {
    ZIRCRSSDKLogWarn("no active exception\n");
  } else if (!exceptionPointerIsValid(typeInfo)) {
    ZIRCRSSDKLogWarn("Error: invalid parameter\n");
  } else {
    ZIRCRSCatchAndRecordActiveException(typeInfo);
  }

  if (previous != nullptr) {
    ZIRCRSSDKLogWarn("invoking pre-existing handler\n");
    previous();
  }
  ZIRCRSSDKLogWarn("aborting\n");
  abort();
}

void ZIRCRSExceptionVerifyHandlers() {
  platform::Class* const application = applicationClass();
  const bool crashOnExceptions = crashOnExceptionsIsSet();
  if (application != nullptr && !crashOnExceptions) {
    ZIRCRSConsoleWarning("Warning: NSApplicationCrashOnExceptions is not set. This will result in "
                         "poor top-level uncaught exception reporting.");
  }

  ZIRCRSReadOnlyContext* readonly = exceptionReadOnlyContext();
  if (readonly != nullptr && readonly->debuggerAttached) return;

  const std::terminate_handler current = std::get_terminate();
  if (current != ZIRCRSTerminateHandler) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(current), &info) == 0) {
      ZIRCRSConsoleWarning("Warning: std::get_terminate is '%s' in '%s'", "(null)", "(null)");
    } else {
      ZIRCRSConsoleWarning("Warning: std::get_terminate is '%s' in '%s'",
                           info.dli_sname != nullptr ? info.dli_sname : "unknown",
                           info.dli_fname != nullptr ? info.dli_fname : "unknown");
    }
  }

  if (application != nullptr && crashOnExceptions &&
      application->methodImplementation(platform::kApplicationReportExceptionSelector.name) !=
          reportExceptionHook()) {
    ZIRCRSConsoleWarning(
        "Warning: top-level NSApplication-reported exceptions cannot be intercepted");
  }
}

void ZIRCRSCrashTimeRecord(ZIRCRSFile* file, pid_t thread, ucontext_t* uctx) {
  ZIRCRSProcess process{};
  if (!ZIRCRSProcessInit(&process, thread, uctx)) {
    ZIRCRSSDKLogWarn("Unable to read the process's threads\n");
  }
  if (!ZIRCRSProcessSuspendOtherThreads(&process)) {
    ZIRCRSSDKLogWarn("Unable to suspend all threads\n");
  }
  // Images loaded behind the binary-image queue's back (a direct dlopen, the C library's own
  // loads) are added now, with the loader's list standing still, so that the walks can step
  // through their frames and the report can name them.
  ZIRCRSBinaryImageRecordCrashTimeImages();
  ZIRCRSProcessRecordAllThreads(&process, file);
  ZIRCRSProcessRecordRuntimeInfo(&process, file);
  ZIRCRSProcessRecordDispatchQueueNames(&process, file);
  ZIRCRSProcessRecordThreadNames(&process, file);
  ZIRCRSProcessRecordStats(&process, file);
  ZIRCRSHostWriteDiskUsage(file);
  ZIRCRSCreateCrashedMarkerFile();
  ZIRCRSProcessResumeOtherThreads(&process);
}
