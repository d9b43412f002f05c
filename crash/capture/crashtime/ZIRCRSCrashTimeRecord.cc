#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSHostStorage.h"
#include "crash/capture/crashtime/ZIRCRSProcess.h"

namespace {

// The claim: 0 while free, else the holder's thread id in the low 32 bits and its stage above.
enum ClaimStage : std::uint64_t {
  kClaimRecording = 1,
  kClaimEnding = 2,
};

std::atomic<std::uint64_t> gZIRCRSCrashTimeClaim{0};
// Every take of the claim, a holder's take-over from the ending stage included. A waiting thread
// that the recorder stopped while the holder recorded once more finds the stage it left: only
// this count tells it that the holder's cause has just started ending the process again.
std::atomic<std::uint32_t> gZIRCRSCrashTimeClaimTakes{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "read in a signal handler");

// Used by the claim's holder alone, one file at a time.
char gZIRCRSCrashTimeWriteBuffer[kZIRCRSCrashTimeWriteBufferSize];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "taken in a signal handler");

std::uint64_t claimWord(pid_t thread, ClaimStage stage) {
  return (std::uint64_t{stage} << 32) | static_cast<std::uint32_t>(thread);
}

pid_t claimHolder(std::uint64_t word) { return static_cast<pid_t>(word & 0xFFFFFFFFu); }

ClaimStage claimStage(std::uint64_t word) { return static_cast<ClaimStage>(word >> 32); }

// How long a waiting thread gives the process to end once the holder's record is whole: far
// longer than handing back a signal or calling an earlier terminate handler takes.
constexpr std::int64_t kProcessEndWaitNanoseconds = 1'000'000'000;

void sleepBriefly() {
  // An interruption (the recorder stopping this thread to read it) only ends one nap early.
  const timespec nap{0, 1'000'000};
  nanosleep(&nap, nullptr);
}

std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void ZIRCRSCrashTimeRecord(ZIRCRSFile* file, pid_t thread, ucontext_t* uctx) {
  // The diagnostic lines of each step go out with its section, which the record writer writes
  // out at its end: a fault of the recording keeps both up to the last whole section.
  const bool collecting = ZIRCRSSDKLogStartCollecting();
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
  ZIRCRSSDKLogWriteCollected();
  ZIRCRSProcessRecordAllThreads(&process, file);
  ZIRCRSSDKLogWriteCollected();
  ZIRCRSProcessRecordRuntimeInfo(&process, file);
  ZIRCRSProcessRecordDispatchQueueNames(&process, file);
  ZIRCRSProcessRecordThreadNames(&process, file);
  ZIRCRSProcessRecordStats(&process, file);
  ZIRCRSHostWriteDiskUsage(file);
  ZIRCRSSDKLogWriteCollected();
  ZIRCRSCreateCrashedMarkerFile();
  ZIRCRSProcessResumeOtherThreads(&process);
  if (collecting) ZIRCRSSDKLogStopCollecting();
}

bool ZIRCRSCrashTimeRecordFileOpen(ZIRCRSFile* file, const char* path) {
  return ZIRCRSFileInitWithPathAndBuffer(file, path, gZIRCRSCrashTimeWriteBuffer,
                                         sizeof gZIRCRSCrashTimeWriteBuffer);
}

ZIRCRSCrashTimeClaimOutcome ZIRCRSCrashTimeClaim(pid_t* holder) {
  const pid_t self = gettid();
  std::uint64_t found = 0;
  for (;;) {
    if (gZIRCRSCrashTimeClaim.compare_exchange_strong(found, claimWord(self, kClaimRecording),
                                                      std::memory_order_acq_rel)) {
      gZIRCRSCrashTimeClaimTakes.fetch_add(1, std::memory_order_acq_rel);
      return ZIRCRSCrashTimeClaimTaken;
    }
    if (claimHolder(found) != self) {
      if (holder != nullptr) *holder = claimHolder(found);
      return ZIRCRSCrashTimeClaimHeldByAnother;
    }
    if (claimStage(found) == kClaimRecording) return ZIRCRSCrashTimeClaimHeldWhileRecording;
    // Its own record is whole: the compare-and-swap above takes it over from the ending stage.
  }
}

void ZIRCRSCrashTimeClaimEnding() {
  gZIRCRSCrashTimeClaim.store(claimWord(gettid(), kClaimEnding), std::memory_order_release);
}

bool ZIRCRSCrashTimeClaimIsEnding() {
  const std::uint64_t word = gZIRCRSCrashTimeClaim.load(std::memory_order_acquire);
  return word != 0 && claimStage(word) == kClaimEnding;
}

void ZIRCRSCrashTimeClaimRelease() { gZIRCRSCrashTimeClaim.store(0, std::memory_order_release); }

bool ZIRCRSCrashTimeWaitForClaimHolder() {
  // The wait for the process to end starts when the holder stops recording: once it gives the
  // claim back, or once its record is whole and its cause is ending the process. A holder that
  // takes the claim over again from the ending stage records once more, which stops the clock,
  // and its end starts it afresh, also when this thread was stopped all the while.
  std::int64_t deadline = 0;
  std::uint32_t takesAtDeadline = 0;
  for (;;) {
    // The count first: a take sets the stage and then counts itself, so a count read here is
    // never that of a take whose recording the stage read next has not yet shown. Read the
    // other way round, the stage of the take before and the count of the next could start the
    // clock while the holder records, and this thread, stopped through that recording, would
    // wake past its time and end the process by its own cause.
    const std::uint32_t takes = gZIRCRSCrashTimeClaimTakes.load(std::memory_order_acquire);
    const std::uint64_t word = gZIRCRSCrashTimeClaim.load(std::memory_order_acquire);
    if (word != 0 && claimStage(word) == kClaimRecording) {
      deadline = 0;
    } else if (deadline == 0 || takes != takesAtDeadline) {
      deadline = monotonicNanoseconds() + kProcessEndWaitNanoseconds;
      takesAtDeadline = takes;
    } else if (monotonicNanoseconds() >= deadline) {
      // What was read may be old by the time the clock says the wait is over: this thread may
      // have been stopped in between, through a whole further recording of the holder's (which
      // stops the other threads), and would end the process by its own cause while the
      // holder's is ending it. Only a look after the clock that finds no further take and no
      // recording ends the wait; anything else starts the time afresh.
      const std::uint32_t takesNow = gZIRCRSCrashTimeClaimTakes.load(std::memory_order_acquire);
      const std::uint64_t wordNow = gZIRCRSCrashTimeClaim.load(std::memory_order_acquire);
      if (takesNow == takesAtDeadline &&
          (wordNow == 0 || claimStage(wordNow) != kClaimRecording)) {
        return wordNow == 0;
      }
      deadline = 0;
      continue;
    }
    sleepBriefly();
  }
}
