#include "crash/capture/ZIRCRSSignalSetUp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "crash/capture/crashtime/ZIRCRSSignal.h"

namespace {

// Sets the record's room aside on the disk now, beyond the file's end so that the file stays
// empty: the crash appends into blocks it already owns, and a disk full by then still takes the
// record, or as much of it as that room holds, cut at a whole line. A disk with less room than
// the whole record's gives what it has: halved until it fits. An empty record is then no crash
// (the next launch reads it so); one that can have no room set aside at all is not left there,
// so that an empty record found later without room is a crash that could not be written.
void reserveRecordRoom(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ZIRCRSSDKLogWarn("Unable to set aside room for the signal record %s\n", std::strerror(errno));
    return;
  }
  off_t room = kZIRCRSSignalRecordRoom;
  int result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, room);
  while (result != 0 && (errno == ENOSPC || errno == EFBIG) &&
         room > static_cast<off_t>(kZIRCRSSignalRecordLeastRoom)) {
    room /= 2;
    result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, room);
  }
  const int error = errno;
  close(fd);
  if (result != 0) {
    unlink(path);
    ZIRCRSSDKLogWarn("Unable to set aside room for the signal record %s\n", std::strerror(error));
  } else if (room < static_cast<off_t>(kZIRCRSSignalRecordRoom)) {
    ZIRCRSSDKLogWarn("Only %lld bytes of room set aside for the signal record\n",
                     static_cast<long long>(room));
  }
}

std::uint64_t compactMask(const sigset_t& mask) {
  std::uint64_t bits = 0;
  for (int signal = 1; signal <= 64; ++signal) {
    if (sigismember(&mask, signal) == 1) bits |= std::uint64_t{1} << (signal - 1);
  }
  return bits;
}

}  // namespace

void ZIRCRSSignalInitialize(ZIRCRSSignalContext* context) {
  if (!ZIRCRSPointerIsValid(context)) return;
  if (!ZIRCRSUnlinkIfExists(context->path)) {
    ZIRCRSSDKLogWarn("Unable to reset the signal log file %s\n", std::strerror(errno));
  } else {
    reserveRecordRoom(context->path);
  }

  stack_t stack{};
  stack.ss_sp =
      _zircrs_context.readonly != nullptr ? _zircrs_context.readonly->signalStack : nullptr;
  stack.ss_size = kZIRCRSContextStackSize;
  stack.ss_flags = 0;
  stack_t previous{};
  if (stack.ss_sp == nullptr || sigaltstack(&stack, &previous) != 0) {
    ZIRCRSSDKLogWarn("Unable to setup stack %s\n",
                     std::strerror(stack.ss_sp == nullptr ? EINVAL : errno));
  } else {
    context->savedStackPointer = previous.ss_sp;
    context->savedStackSize = previous.ss_size;
    context->savedStackFlags = previous.ss_flags;
  }

  for (std::size_t i = 0; i < kZIRCRSSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = ZIRCRSSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    struct sigaction previousAction {};
    if (sigaction(kZIRCRSSignals[i], &action, &previousAction) != 0) {
      ZIRCRSSDKLogWarn("Unable to install handler for %d (%s)\n", kZIRCRSSignals[i],
                       std::strerror(errno));
      previousAction = {};
    }
    context->savedActions[i] = {};
    void* handler = ZIRCRSSignalHandlerOf(previousAction);
    if (handler != nullptr) {
      context->savedActions[i].handler = handler;
      context->savedActions[i].mask = compactMask(previousAction.sa_mask);
      context->savedActions[i].flags = previousAction.sa_flags;
    }
  }
}

void ZIRCRSSignalCheckHandlers() {
  const ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
  if (ZIRCRSPointerIsValid(readonly) && readonly->debuggerAttached) {
    ZIRCRSSDKLogWarn(
        "[Zaruvika] App is attached to a debugger, to see the crash reports please deattach "
        "from the debugger, %s\n",
        kZIRCRSSignalTestCrashDocumentation);
    return;
  }
  for (const int signal : kZIRCRSSignals) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0) {
      std::fputs("Unable to read signal handler\n", stderr);
      continue;
    }
    void* handler = ZIRCRSSignalHandlerOf(action);
    if (handler == reinterpret_cast<void*>(ZIRCRSSignalHandler)) continue;
    Dl_info symbol{};
    const char* name = nullptr;
    if (dladdr(handler, &symbol) != 0) name = symbol.dli_sname;
    std::fprintf(stderr,
                 "[Zaruvika] The signal %s has a non-Zaruvika handler (%s).  This will interfere "
                 "with reporting.\n",
                 ZIRCRSSignalNameForSignal(signal), name != nullptr ? name : "(null)");
  }
}
