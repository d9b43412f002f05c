#include "crash/capture/ZIRCRSException.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSUserLogging.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/object_runtime.h"
#include "platform/user_defaults.h"

namespace {

bool exceptionTypeIsFatal(ZIRCRSExceptionType type) {
  return type == ZIRCRSExceptionTypeObjectiveC || type == ZIRCRSExceptionTypeCpp;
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
  ZIRCRSReadOnlyContext* readonly = ZIRCRSContextLiveReadOnly();
  const platform::IMP* saved =
      readonly != nullptr ? readonly->exception.savedReportException : nullptr;
  if (ZIRCRSPointerIsValid(saved) && *saved) {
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

// The terminate handler the C++ runtime starts with, read as this library is loaded, before any
// set-up could replace it.
const std::terminate_handler kZIRCRSRuntimeStartUpTerminateHandler = std::get_terminate();

// The handler ours gives the exception to after recording it: one the application installed.
// The runtime's own describes the exception with the heap and stdio on the dying thread; ours
// prints the same line without them and aborts, so the runtime's is none here.
std::terminate_handler applicationTerminateHandler(std::terminate_handler previous) {
  if (previous == kZIRCRSRuntimeStartUpTerminateHandler ||
      previous == __gnu_cxx::__verbose_terminate_handler) {
    return nullptr;
  }
  return previous;
}

}  // namespace

void ZIRCRSExceptionInitialize(ZIRCRSExceptionContext* context) {
  if (!ZIRCRSPointerIsValid(context)) return;
  if (!ZIRCRSUnlinkIfExists(context->path)) {
    ZIRCRSSDKLogWarn("Unable to reset the exception file %s\n", std::strerror(errno));
  }
  context->hookedExceptionType = &typeid(platform::Exception);
  context->savedTerminateHandler =
      applicationTerminateHandler(std::set_terminate(ZIRCRSTerminateHandler));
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
  ZIRCRSReadOnlyContext* readonly = ZIRCRSContextLiveReadOnly();
  ZIRCRSWritableContext* writable = ZIRCRSContextLiveWritable();
  if (readonly == nullptr || writable == nullptr) return;
  ZIRCRSSDKLogWarn("Recording an exception structure (%d)\n", 0);

  ZIRCRSUserLoggingWriteAndCheckABFiles(
      &readonly->logging.customExceptionStorage, &writable->logging.activeCustomExceptionPath,
      [&](ZIRCRSFile* file) {
        ZIRCRSExceptionWriteRecord(file, type, name, reason, frames, rolloutsText);
      });
  ZIRCRSSDKLogWarn("Finished recording an exception structure\n");
}

void ZIRCRSExceptionRecordNSException(const platform::Exception& exception) {
  ZIRCRSSDKLogWarn("Recording an NSException\n");
  // Frames of bare addresses: the report's processing names them.
  std::vector<ZIRCRSExceptionFrame> frames;
  frames.reserve(exception.callStackReturnAddresses().size());
  for (const std::uintptr_t address : exception.callStackReturnAddresses()) {
    frames.emplace_back().address = address;
  }
  ZIRCRSExceptionRecord(ZIRCRSExceptionTypeObjectiveC, exception.name().c_str(),
                        exception.reason().c_str(), frames, nullptr);
}

void ZIRCRSExceptionVerifyHandlers() {
  platform::Class* const application = applicationClass();
  const bool crashOnExceptions = crashOnExceptionsIsSet();
  if (application != nullptr && !crashOnExceptions) {
    ZIRCRSConsoleWarning("Warning: NSApplicationCrashOnExceptions is not set. This will result in "
                         "poor top-level uncaught exception reporting.");
  }

  ZIRCRSReadOnlyContext* readonly = ZIRCRSContextLiveReadOnly();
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
