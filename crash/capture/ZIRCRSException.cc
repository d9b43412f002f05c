#include "crash/capture/ZIRCRSException.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSUserLogging.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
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

bool exceptionTypeIsFatal(ZIRCRSExceptionType type) {
  return type == ZIRCRSExceptionTypeObjectiveC || type == ZIRCRSExceptionTypeCpp;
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
  context->hookedExceptionType = &typeid(platform::Exception);
  context->savedTerminateHandler = std::set_terminate(ZIRCRSTerminateHandler);
  if (crashOnExceptionsIsSet()) {
    if (platform::Class* cls = applicationClass()) {
      context->savedReportException = replaceReportException(*cls);
    }
  }
}

void ZIRCRSExceptionRecord(ZIRCRSExceptionType type, const char* name, const char* reason,
                           std::span<const ZIRCRSExceptionFrame> frames, const char* rolloutsText) {
  if (exceptionTypeIsFatal(type)) {
    ZIRCRSExceptionRecordFatal(type, name, reason, frames);
    return;
  }
  if (!ZIRCRSContextIsInitialized()) return;
  ZIRCRSReadOnlyContext* readonly = exceptionReadOnlyContext();
  ZIRCRSWritableContext* writable = exceptionWritableContext();
  if (readonly == nullptr || writable == nullptr) return;
  ZIRCRSSDKLogWarn("Recording an exception structure (%d)\n", 0);

  ZIRCRSUserLoggingWriteAndCheckABFiles(
      &readonly->logging.customExceptionStorage, &writable->logging.activeCustomExceptionPath,
      [&](ZIRCRSFile* file) {
        ZIRCRSExceptionWriteRecord(file, type, name, reason, frames, rolloutsText);
      });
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
  ZIRCRSExceptionWriteRecord(&file, type, name, reason, frames, nullptr);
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
