#include "crash/capture/crashtime/ZIRCRSTerminateHandler.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

ZIRCRSReadOnlyContext* exceptionReadOnlyContext() {
  ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
  return ZIRCRSPointerIsValid(readonly) ? readonly : nullptr;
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

void writeOptionalHex(ZIRCRSFile* file, const char* key, const std::optional<std::string>& text) {
  if (text) ZIRCRSFileWriteKeyHexString(file, key, text->c_str());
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

// The object being thrown. An exception pointer of this C++ library holds its address and
// nothing else; taking it costs an atomic count, where a rethrow would unwind through the
// loader's and the unwinder's locks.
void* currentThrownObject(const std::exception_ptr& current) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
  return object;
}

// Whether a handler for `caught` would take the thrown object, and the object as that handler
// would see it: a base class's part of it, or, for pointers, the pointer's value. The same
// question the runtime asks each handler while it unwinds.
bool caughtAs(const std::type_info& caught, const std::type_info& thrown, void* object,
              void** seen) {
  void* adjusted = object;
  if (thrown.__is_pointer_p()) adjusted = *static_cast<void**>(object);
  if (!caught.__do_catch(&thrown, &adjusted, 1)) return false;
  *seen = adjusted;
  return true;
}

// The record of a fatal exception, for the thread that holds the crash-time claim.
void writeFatalRecord(ZIRCRSExceptionType type, const char* name, const char* reason,
                      std::span<const ZIRCRSExceptionFrame> frames) {
  if (!ZIRCRSContextIsInitialized()) return;
  ZIRCRSReadOnlyContext* readonly = exceptionReadOnlyContext();
  if (readonly == nullptr) return;
  ZIRCRSSDKLogWarn("Recording an exception structure (%d)\n", 1);
  ZIRCRSFile file{};
  if (ZIRCRSCrashTimeRecordFileOpen(&file, readonly->exception.path)) {
    ZIRCRSExceptionWriteRecord(&file, type, name, reason, frames, nullptr);
    ZIRCRSCrashTimeRecord(&file, gettid(), nullptr);
    ZIRCRSFileClose(&file);
  } else {
    ZIRCRSSDKLogWarn("Unable to open exception file\n");
  }
  ZIRCRSSDKLogWarn("Finished recording an exception structure\n");
}

void recordException(const char* name, const char* reason) {
  writeFatalRecord(ZIRCRSExceptionTypeCpp, name, reason, {});
}

// Whether the calling thread may record: it takes the run's one crash claim, or finds another
// thread recording a crash that ends the process and waits for it.
bool claimCrash() {
  pid_t holder = 0;
  switch (ZIRCRSCrashTimeClaim(&holder)) {
  case ZIRCRSCrashTimeClaimTaken:
    return true;
  case ZIRCRSCrashTimeClaimHeldByAnother:
    ZIRCRSSDKLogWarn("Crash on thread %d is being recorded, waiting\n", holder);
    ZIRCRSCrashTimeWaitForClaimHolder();
    return false;
  case ZIRCRSCrashTimeClaimHeldWhileRecording:
    break;
  }
  ZIRCRSSDKLogWarn("Error: exception while recording a crash\n");
  return false;
}

// The escaping exception as the record and the runtime's line name it, found without a rethrow
// by the first of these that would catch it: the application object's exceptions (recorded by
// its hook), a text, a string, a standard exception by reference or by pointer, anything else.
struct EscapingException {
  bool recorded = true;
  const char* name = "";
  const char* reason = "";
  // The text the runtime's line shows: a standard exception's, caught by reference.
  const char* what = nullptr;
};

EscapingException describeEscapingException(const std::type_info* typeInfo, void* object,
                                            const char* typeName) {
  EscapingException escaping;
  escaping.name = typeName;
  const ZIRCRSReadOnlyContext* readonly = exceptionReadOnlyContext();
  const std::type_info* hooked =
      readonly != nullptr ? readonly->exception.hookedExceptionType : nullptr;
  void* seen = nullptr;
  if (caughtAs(typeid(std::exception), *typeInfo, object, &seen)) {
    escaping.what = static_cast<const std::exception*>(seen)->what();
  }
  if (ZIRCRSPointerIsValid(hooked) && caughtAs(*hooked, *typeInfo, object, &seen)) {
    escaping.recorded = false;
  } else if (caughtAs(typeid(const char*), *typeInfo, object, &seen)) {
    escaping.name = "const char *";
    escaping.reason = static_cast<const char*>(seen);
  } else if (caughtAs(typeid(std::string), *typeInfo, object, &seen)) {
    escaping.name = "std::string";
    escaping.reason = static_cast<const std::string*>(seen)->c_str();
  } else if (escaping.what != nullptr) {
    escaping.reason = escaping.what;
  } else if (caughtAs(typeid(const std::exception*), *typeInfo, object, &seen)) {
    const auto* exception = static_cast<const std::exception*>(seen);
    if (ZIRCRSPointerIsValid(exception)) escaping.reason = exception->what();
  }
  return escaping;
}

// Records the exception being handled. The heap may be used up (an escaping std::bad_alloc): the
// type is recorded by its mangled name, held on the stack, and made readable when the report is
// processed on a later launch.
void ZIRCRSCatchAndRecordActiveException(const EscapingException& escaping, const char* typeName) {
  ZIRCRSSDKLogWarn("Recording exception of type '%s'\n", typeName);
  if (!escaping.recorded) {
    ZIRCRSSDKLogWarn("Skipping ObjC exception at this point\n");
    return;
  }
  recordException(escaping.name, escaping.reason);
}

void writeToStandardError(const char* text) {
  if (ZIRCRSPointerIsValid(text)) ZIRCRSDescriptorWriteText(STDERR_FILENO, text);
}

// What the C++ runtime's own handler prints before it aborts, written here instead: that handler
// demangles the name with the heap and prints through stdio, neither of which the dying thread
// may use. The runtime has no demangler that leaves the heap alone, so the name stays mangled.
void writeRuntimesLine(const std::type_info* typeInfo, const char* typeName, const char* what) {
  if (typeInfo == nullptr) {
    writeToStandardError("terminate called without an active exception\n");
    return;
  }
  // The runtime's mark of a type of internal linkage is not part of its name.
  if (typeName[0] == '*') ++typeName;
  writeToStandardError("terminate called after throwing an instance of '");
  writeToStandardError(typeName);
  writeToStandardError("'\n");
  if (what == nullptr) return;
  writeToStandardError("  what():  ");
  writeToStandardError(what);
  writeToStandardError("\n");
}

}  // namespace

void ZIRCRSExceptionWriteRecord(ZIRCRSFile* file, ZIRCRSExceptionType type, const char* name,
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
  if (ZIRCRSPointerIsValid(rolloutsText)) {
    ZIRCRSFileWriteKey(file, "rollouts");
    ZIRCRSFileWriteText(file, rolloutsText);
  }
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

void ZIRCRSExceptionRecordFatal(ZIRCRSExceptionType type, const char* name, const char* reason,
                                std::span<const ZIRCRSExceptionFrame> frames) {
  if (!ZIRCRSContextIsInitialized() || !claimCrash()) return;
  writeFatalRecord(type, name, reason, frames);
  ZIRCRSCrashTimeClaimRelease();
}

void ZIRCRSTerminateHandler() {
  ZIRCRSSDKLogWarn("C++ terminate handler invoked\n");
  // Only a handler the application installed: the set-up keeps neither the runtime's own nor
  // ours as the earlier one.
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
  char typeName[kZIRCRSExceptionTypeNameSize] = "";
  EscapingException escaping;
  if (typeInfo == nullptr) {
    ZIRCRSSDKLogWarn("no active exception\n");
  } else if (!ZIRCRSPointerIsValid(typeInfo)) {
    ZIRCRSSDKLogWarn("Error: invalid parameter\n");
    typeInfo = nullptr;
  } else {
    copyTypeName(typeInfo, typeName);
    void* object = currentThrownObject(std::current_exception());
    if (object == nullptr) {
      ZIRCRSSDKLogWarn("Error: invalid parameter\n");
      typeInfo = nullptr;
    } else {
      escaping = describeEscapingException(typeInfo, object, typeName);
      if (claimCrash()) {
        ZIRCRSCatchAndRecordActiveException(escaping, typeName);
        // The process ends below: a fault elsewhere meanwhile waits for it rather than ending it
        // by its own signal, and the abort is recorded as well.
        ZIRCRSCrashTimeClaimEnding();
      }
    }
  }

  if (previous != nullptr) {
    ZIRCRSSDKLogWarn("invoking pre-existing handler\n");
    previous();
  } else {
    writeRuntimesLine(typeInfo, typeName, escaping.what);
  }
  ZIRCRSSDKLogWarn("aborting\n");
  abort();
}
