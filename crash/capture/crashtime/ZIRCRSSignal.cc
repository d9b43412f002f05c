#include "crash/capture/crashtime/ZIRCRSSignal.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

static_assert(kZIRCRSSignalCount == sizeof(ZIRCRSSignalContext::savedActions) /
                                        sizeof(ZIRCRSSignalContext::savedActions[0]),
              "one saved action per handled signal");

namespace {

// errno's text without the locale machinery strerror may reach for: safe in a handler.
const char* errorText(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

void expandMask(std::uint64_t bits, sigset_t* mask) {
  sigemptyset(mask);
  for (int signal = 1; signal <= 64; ++signal) {
    if ((bits & (std::uint64_t{1} << (signal - 1))) != 0) sigaddset(mask, signal);
  }
}

bool isFunction(void* handler) {
  return handler != reinterpret_cast<void*>(SIG_DFL) && handler != reinterpret_cast<void*>(SIG_IGN);
}

// A handler that leaves the signal pending in the faulting instruction gets it again when it
// returns; one sent by another process or by raise/abort (si_code <= 0), or a trap (which leaves
// the instruction behind it), does not, and the process would live on without its handlers.
bool signalRecursOnReturn(int signal, const siginfo_t* info) {
  if (info == nullptr || signal == SIGTRAP) return false;
  return info->si_code > 0;
}

}  // namespace

const char* ZIRCRSSignalNameForSignal(int signal) {
  switch (signal) {
  case SIGABRT:
    return "SIGABRT";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  case SIGSEGV:
    return "SIGSEGV";
  case SIGSYS:
    return "SIGSYS";
  case SIGTRAP:
    return "SIGTRAP";
  default:
    return "UNKNOWN";
  }
}

void* ZIRCRSSignalHandlerOf(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(action.sa_sigaction)
                                             : reinterpret_cast<void*>(action.sa_handler);
}

const char* ZIRCRSSignalCodeNameForSignal(int signal) {
  return signal == SIGABRT ? "ABORT" : nullptr;
}

void ZIRCRSSignalWriteRecord(ZIRCRSFile* file, const siginfo_t* info, int savedErrno) {
  ZIRCRSFileBeginSection(file, "signal");
  ZIRCRSFileBeginObject(file);
  if (ZIRCRSPointerIsValid(info)) {
    ZIRCRSFileWriteKeyUnsigned(file, "number", static_cast<std::uint32_t>(info->si_signo));
    ZIRCRSFileWriteKeyUnsigned(file, "code", static_cast<std::uint32_t>(info->si_code));
    ZIRCRSFileWriteKeyUnsigned(file, "address", reinterpret_cast<std::uintptr_t>(info->si_addr));
    ZIRCRSFileWriteKeyString(file, "name", ZIRCRSSignalNameForSignal(info->si_signo));
    ZIRCRSFileWriteKeyString(file, "code_name", ZIRCRSSignalCodeNameForSignal(info->si_signo));
  }
  ZIRCRSFileWriteKeyUnsigned(file, "errno", static_cast<std::uint32_t>(savedErrno));
  ZIRCRSFileWriteKeyUnsigned(file, "time", static_cast<std::uint64_t>(time(nullptr)));
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

void ZIRCRSSignalSafeRemoveHandlers(bool includeAbort) {
  for (const int signal : kZIRCRSSignals) {
    if (signal == SIGABRT && !includeAbort) continue;
    struct sigaction action {};
    if (sigaction(signal, &action, nullptr) != 0) {
      ZIRCRSSDKLogWarn("Unable to set default handler for %d (%s)\n", signal, errorText(errno));
    }
  }
}

bool ZIRCRSSignalSafeInstallPreexistingHandlers(const ZIRCRSSignalContext* context, int signal,
                                                siginfo_t* info, void* userContext,
                                                bool onlyThatSignal) {
  if (onlyThatSignal) {
    struct sigaction action {};
    if (sigaction(signal, &action, nullptr) != 0) {
      ZIRCRSSDKLogWarn("Unable to set default handler for %d (%s)\n", signal, errorText(errno));
    }
  } else {
    ZIRCRSSignalSafeRemoveHandlers(true);
  }
  if (!ZIRCRSPointerIsValid(context)) return false;
  if (context->savedStackPointer != nullptr) {
    stack_t stack{};
    stack.ss_sp = context->savedStackPointer;
    stack.ss_size = context->savedStackSize;
    stack.ss_flags = context->savedStackFlags & ~SS_ONSTACK;
    // The kernel refuses a change while this thread runs on the alternate stack (EPERM): ours
    // then stays in place for this thread, which serves the restored handlers as well.
    if (sigaltstack(&stack, nullptr) != 0 && errno != EPERM) {
      ZIRCRSSDKLogWarn("Unable to setup stack %s\n", errorText(errno));
      return false;
    }
  }
  bool success = true;
  for (std::size_t i = 0; i < kZIRCRSSignalCount; ++i) {
    const ZIRCRSSignalSavedAction& saved = context->savedActions[i];
    if (saved.handler == nullptr || (onlyThatSignal && kZIRCRSSignals[i] != signal)) continue;
    struct sigaction action {};
    if ((saved.flags & SA_SIGINFO) != 0) {
      action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(saved.handler);
    } else {
      action.sa_handler = reinterpret_cast<void (*)(int)>(saved.handler);
    }
    expandMask(saved.mask, &action.sa_mask);
    action.sa_flags = saved.flags;
    if (sigaction(kZIRCRSSignals[i], &action, nullptr) != 0) {
      ZIRCRSSDKLogWarn("Unable to install handler for %d (%s)\n", kZIRCRSSignals[i],
                       errorText(errno));
      success = false;
    }
    if (signal >= 0 && kZIRCRSSignals[i] == signal && isFunction(saved.handler)) {
      // Called with three arguments whatever its flags: a one-argument handler ignores the rest.
      reinterpret_cast<void (*)(int, siginfo_t*, void*)>(saved.handler)(signal, info, userContext);
    }
  }
  return success;
}

void ZIRCRSSignalHandler(int signal, siginfo_t* info, void* userContext) {
  const int savedErrno = errno;
  errno = 0;
  const pid_t self = gettid();
  pid_t recorder = 0;
  const ZIRCRSCrashTimeClaimOutcome claim = ZIRCRSCrashTimeClaim(&recorder);
  if (claim == ZIRCRSCrashTimeClaimHeldWhileRecording) {
    // The recording itself faulted: its own state cannot be trusted to go on. Its record file
    // keeps every line finished before, each written out at its section's end; what is left in
    // the buffer is the line the fault cut short, which no reader could use.
    ZIRCRSSDKLogWarn("Error: fault while recording a crash, exiting\n");
    // With the lines the recording collected before it.
    ZIRCRSSDKLogWriteCollected();
    // exit would run atexit handlers and flush stdio from inside a handler.
    _exit(1);
  }
  ZIRCRSSDKLogWarn("Signal: %d\n", signal);

  // The handlers stay ours until the record is complete, so that a fault of another thread
  // meanwhile waits below instead of ending the process by the default action, and a fault of
  // the recording thread ends it above. Either must get through: this signal is blocked while
  // its handler runs, and a fault that arrives blocked is turned into the default action.
  sigset_t all;
  sigfillset(&all);
  if (sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0) {
    ZIRCRSSDKLogWarn("Unable to unmask signals - we risk infinite recursion here\n");
  }

  if (!ZIRCRSPointerIsValid(info)) info = nullptr;
  if (!ZIRCRSPointerIsValid(userContext)) userContext = nullptr;

  if (claim == ZIRCRSCrashTimeClaimHeldByAnother) {
    ZIRCRSSDKLogWarn("Crash on thread %d is being recorded, waiting\n", recorder);
    // The first crash ends the process once its record is whole, so this thread normally ends
    // with it here. Still alive: a handler from before took the first signal and the process
    // lives on, or the first crash is an escaping exception whose earlier terminate handler has
    // not ended the process yet. This fault then goes where it would have gone without us: with
    // the handlers still ours it would only come back here.
    if (!ZIRCRSCrashTimeWaitForClaimHolder()) {
      const ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
      if (ZIRCRSPointerIsValid(readonly)) {
        ZIRCRSSignalSafeInstallPreexistingHandlers(&readonly->signal, -1, nullptr, nullptr);
      } else {
        ZIRCRSSignalSafeRemoveHandlers(true);
      }
    }
    if (!signalRecursOnReturn(signal, info)) raise(signal);
    errno = savedErrno;
    return;
  }

  bool restored = false;
  const ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
  if (ZIRCRSPointerIsValid(readonly)) {
    if (ZIRCRSContextMarkAndCheckIfCrashed()) {
      ZIRCRSSDKLogWarn("Error: aborting signal handler because crash has already occurred");
      _exit(1);
    }
    ZIRCRSFile file{};
    if (ZIRCRSCrashTimeRecordFileOpen(&file, readonly->signal.path)) {
      ZIRCRSSignalWriteRecord(&file, info, savedErrno);
      ZIRCRSCrashTimeRecord(&file, self, static_cast<ucontext_t*>(userContext));
      ZIRCRSFileClose(&file);
    } else {
      ZIRCRSSDKLogWarn("Unable to open signal file\n");
    }
    if (ZIRCRSPointerIsValid(_zircrs_context.readonly)) {
      // Only this signal's: a fault of another thread from now on still comes to our handler and
      // waits there for this signal to end the process, where the default action would end it
      // at once by its own cause before the first one's.
      ZIRCRSSignalSafeInstallPreexistingHandlers(&_zircrs_context.readonly->signal, signal, info,
                                                 userContext, /*onlyThatSignal=*/true);
      restored = true;
    }
  }
  // Without a context the fault would only come back here.
  if (!restored) ZIRCRSSignalSafeRemoveHandlers(true);
  // The claim stays with this thread while the signal, handed back, ends the process: a fault
  // of another thread meanwhile, even one whose handler started before ours were put back,
  // then waits for that end instead of finding the claim free and recording a second crash.
  ZIRCRSCrashTimeClaimEnding();

  if (!signalRecursOnReturn(signal, info)) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && ZIRCRSSignalHandlerOf(current) == nullptr) {
      // The default action is back: the signal ends the process as it would have without us.
      raise(signal);
    }
  }
  errno = savedErrno;
}
