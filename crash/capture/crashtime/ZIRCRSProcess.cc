#include "crash/capture/crashtime/ZIRCRSProcess.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "crash/capture/crashtime/ZIRCRSUnwind.h"
#include "platform/dispatch.h"

// Where the capture handler returns to: the rt_sigreturn system call, in the very instructions
// (and so the bytes) by which debuggers and unwinders tell a signal frame.
asm(R"(
    .pushsection .text
    .p2align 4
    .type zircrsCaptureSignalReturn, @function
zircrsCaptureSignalReturn:
    movq $15, %rax
    syscall
    .size zircrsCaptureSignalReturn, . - zircrsCaptureSignalReturn
    .popsection
)");
extern "C" void zircrsCaptureSignalReturn();

namespace {

// --- Reading the kernel's files into fixed buffers -------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Decimal digits [begin, end) as a number; false for none, another byte or an overflow.
bool parseUnsigned(const char* begin, const char* end, std::uint64_t* value) {
  if (begin == end) return false;
  std::uint64_t result = 0;
  for (const char* cursor = begin; cursor < end; ++cursor) {
    if (!isDigit(*cursor)) return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(*cursor - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// "/proc/self/task/<id>/<leaf>" into a buffer of at least 64 bytes.
void taskFilePath(char* path, pid_t thread, const char* leaf) {
  static constexpr char kPrefix[] = "/proc/self/task/";
  char digits[kZIRCRSFileNumberBufferSize];
  const std::size_t first =
      ZIRCRSFileFormatNumber(digits, static_cast<std::uint64_t>(thread < 0 ? 0 : thread), false);
  std::size_t length = 0;
  std::memcpy(path, kPrefix, sizeof kPrefix - 1);
  length += sizeof kPrefix - 1;
  const std::size_t digitCount = std::strlen(digits + first);
  std::memcpy(path + length, digits + first, digitCount);
  length += digitCount;
  path[length++] = '/';
  const std::size_t leafLength = std::strlen(leaf);
  std::memcpy(path + length, leaf, leafLength + 1);
}

// --- Stopping the other threads ---------------------------------------------------------------

// An answer's state word: the recording's round in the high bits, so that an answer meant for an
// earlier recording never passes for one of this recording, and a ZIRCRSThreadAnswerState below.
constexpr int kAnswerStateBits = 3;
constexpr int kAnswerStateMask = (1 << kAnswerStateBits) - 1;

// /proc/meminfo is about 1.5 KB, /proc/self/stat a few hundred bytes; what lies past the bounds
// is never needed.
constexpr std::size_t kMemInfoReadBound = 8192;
constexpr std::size_t kStatReadBound = 2048;
// The directory entries of /proc/self/task one getdents64 call fills.
constexpr std::size_t kTaskEntriesReadBound = 4096;

// The storage of the recording, prepared in the program's zeroed data before any crash, for one
// recording at a time: only the holder of the crash-time claim records (ZIRCRSCrashTimeRecord.h).
// The thread list and the answers, and the word the answered threads wait on; and the recorder's
// working storage, which is most of what it needs: the handler may run on the small stack of a
// thread without an alternate one, or on one a recursion has used up, and keeps to a few
// kilobytes of it.
struct ZIRCRSProcessCapture {
  pid_t threads[kZIRCRSProcessMaxThreads];
  ZIRCRSThreadAnswer answers[kZIRCRSProcessMaxThreads];
  // The current recording's round, counted up by ZIRCRSProcessInit, never 0.
  int round;
  // The round whose answered threads are held, 0 when none are. A futex word.
  int holding;
  // The walk of each thread in turn, with what the walks share (the images' tables as read).
  ZIRCRSUnwindContext unwind;
  // The registers of the thread being written.
  ZIRCRSThreadContext registers;
  // A held thread's saved context as copied out of its signal frame.
  ucontext_t heldContext;
  struct _libc_fpstate heldFloating;
  // The kernel's files as read: the thread list's entries, /proc/meminfo, /proc/self/stat.
  alignas(8) char fileBytes[kMemInfoReadBound];
};
static_assert(kTaskEntriesReadBound <= kMemInfoReadBound && kStatReadBound <= kMemInfoReadBound);

ZIRCRSProcessCapture gZIRCRSProcessCapture;

// Also called by the capture handler, and so kept free of the thread checker's calls as it is.
__attribute__((no_sanitize("thread"))) int packAnswer(int round, ZIRCRSThreadAnswerState state) {
  return static_cast<int>((static_cast<unsigned>(round) << kAnswerStateBits) |
                          static_cast<unsigned>(state));
}

int currentRound() {
  return std::atomic_ref<int>(gZIRCRSProcessCapture.round).load(std::memory_order_acquire);
}

int answerStateWord(const ZIRCRSThreadAnswer* answer) {
  return std::atomic_ref<int>(const_cast<ZIRCRSThreadAnswer*>(answer)->state)
      .load(std::memory_order_acquire);
}

// The state of a thread's answer in the current round; none for an answer of another round.
ZIRCRSThreadAnswerState answerState(const ZIRCRSProcess* process, std::uint32_t index) {
  if (!ZIRCRSPointerIsValid(process->answers) || index >= process->threadCount) {
    return ZIRCRSThreadAnswerNone;
  }
  const int word = answerStateWord(&process->answers[index]);
  if ((word & ~kAnswerStateMask) != packAnswer(currentRound(), ZIRCRSThreadAnswerNone)) {
    return ZIRCRSThreadAnswerNone;
  }
  return static_cast<ZIRCRSThreadAnswerState>(word & kAnswerStateMask);
}

bool wasAskedWithoutAnswer(const ZIRCRSProcess* process, std::uint32_t index) {
  const ZIRCRSThreadAnswerState state = answerState(process, index);
  return state == ZIRCRSThreadAnswerRequested || state == ZIRCRSThreadAnswerWriting ||
         state == ZIRCRSThreadAnswerAbandoned;
}

// Also called by the capture handler, and so kept free of the thread checker's calls as it is.
__attribute__((no_sanitize("thread"))) long futexCall(int* word, int operation, int value) {
  return syscall(SYS_futex, word, operation, value, nullptr, nullptr, 0);
}

// The request a capture signal carries: the round and the thread's index in the list.
void* requestValue(int round, std::uint32_t index) {
  const std::uint64_t value = (static_cast<std::uint64_t>(static_cast<unsigned>(round)) << 32) |
                              static_cast<std::uint64_t>(index);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

// Runs on each stopped thread: says in its answer where the kernel saved its state and which
// queue it runs, then waits until the recorder lets go of the round. All signals stay blocked
// meanwhile.
//
// The kernel calls it directly (see installCaptureHandler), wherever the thread is: inside the
// thread checker's runtime too, when the program is built with it. It is therefore built without
// that checker's calls, which would re-enter the runtime, and its atomics are the compiler's own;
// what it writes is published by the state word alone.
__attribute__((no_sanitize("thread"))) void captureSignalHandler(int, siginfo_t* info,
                                                                 void* userContext) {
  const int savedErrno = errno;
  // Only requests this process sent itself (queued signals carry their sender).
  if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != getpid()) {
    errno = savedErrno;
    return;
  }
  const auto request =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr));
  const int round = static_cast<int>(static_cast<unsigned>(request >> 32));
  const auto index = static_cast<std::uint32_t>(request & 0xffffffffu);
  if (round == 0 || index >= kZIRCRSProcessMaxThreads) {
    errno = savedErrno;
    return;
  }
  ZIRCRSThreadAnswer& answer = gZIRCRSProcessCapture.answers[index];
  const int writing = packAnswer(round, ZIRCRSThreadAnswerWriting);
  int expected = packAnswer(round, ZIRCRSThreadAnswerRequested);
  // A request the recorder has given up on, or of an earlier round, gets no answer.
  if (!__atomic_compare_exchange_n(&answer.state, &expected, writing, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    errno = savedErrno;
    return;
  }
  answer.userContext = static_cast<const ucontext_t*>(userContext);
  answer.queueLabel = platform::Queue::currentLabelSignalSafe();
  expected = writing;
  // A later recording that has taken the slot meanwhile keeps it.
  if (!__atomic_compare_exchange_n(&answer.state, &expected,
                                   packAnswer(round, ZIRCRSThreadAnswerAnswered), false,
                                   __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    errno = savedErrno;
    return;
  }

  // The saved context lies in this frame: the thread stays here until the round is let go.
  while (__atomic_load_n(&gZIRCRSProcessCapture.holding, __ATOMIC_ACQUIRE) == round) {
    futexCall(&gZIRCRSProcessCapture.holding, FUTEX_WAIT_PRIVATE, round);
  }
  errno = savedErrno;
}

// The kernel's form of a signal action, as the rt_sigaction system call takes it.
struct KernelSignalAction {
  void (*handler)(int, siginfo_t*, void*);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
// The action names the code the handler returns through (the kernel's x86-64 ABI asks for it).
constexpr unsigned long kSignalActionHasRestorer = 0x04000000;

// The installation goes straight to the kernel rather than through sigaction, which a runtime
// may wrap: the thread checker's wrapper holds an asynchronous signal back until the thread next
// calls into the checker, and then hands the handler the context of the moment the signal
// came. The thread would answer late or never (a thread spinning on its own loads, a thread in
// another handler), and with registers whose stack it has since written over.
bool installCaptureHandler() {
  KernelSignalAction action{};
  action.handler = captureSignalHandler;
  // On the thread's alternate stack, where it has one: a thread stopped near the end of its
  // stack may have no room left there for the signal's frame, and failing to push it faults the
  // thread instead of having it answer.
  action.flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | kSignalActionHasRestorer;
  action.restorer = zircrsCaptureSignalReturn;
  action.mask = ~std::uint64_t{0};
  return syscall(SYS_rt_sigaction, ZIRCRSProcessCaptureSignal(), &action, nullptr,
                 sizeof action.mask) == 0;
}

bool sendCaptureSignal(pid_t process, pid_t thread, int round, std::uint32_t index) {
  siginfo_t info{};
  info.si_signo = ZIRCRSProcessCaptureSignal();
  info.si_code = SI_QUEUE;
  info.si_pid = process;
  info.si_uid = getuid();
  info.si_value.sival_ptr = requestValue(round, index);
  return syscall(SYS_rt_tgsigqueueinfo, process, thread, info.si_signo, &info) == 0;
}

std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// --- Writing the threads ----------------------------------------------------------------------

// The diagnostic log's level, which the recursion suppression lowers; none without a context.
int* logLevelPlace() {
  ZIRCRSWritableContext* writable = _zircrs_context.writable;
  return ZIRCRSPointerIsValid(writable) ? &writable->internalLogging.logLevel : nullptr;
}

int loadLogLevel(int* place) {
  return place == nullptr ? 0 : std::atomic_ref<int>(*place).load(std::memory_order_relaxed);
}

void storeLogLevel(int* place, int level) {
  if (place != nullptr) std::atomic_ref<int>(*place).store(level, std::memory_order_relaxed);
}

void writeRegisters(ZIRCRSFile* file, const ZIRCRSThreadState& ss) {
  ZIRCRSFileWriteKey(file, "registers");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyUnsigned(file, "rax", ss.rax);
  ZIRCRSFileWriteKeyUnsigned(file, "rbx", ss.rbx);
  ZIRCRSFileWriteKeyUnsigned(file, "rcx", ss.rcx);
  ZIRCRSFileWriteKeyUnsigned(file, "rdx", ss.rdx);
  ZIRCRSFileWriteKeyUnsigned(file, "rdi", ss.rdi);
  ZIRCRSFileWriteKeyUnsigned(file, "rsi", ss.rsi);
  ZIRCRSFileWriteKeyUnsigned(file, "rbp", ss.rbp);
  ZIRCRSFileWriteKeyUnsigned(file, "rsp", ss.rsp);
  ZIRCRSFileWriteKeyUnsigned(file, "r8", ss.r8);
  ZIRCRSFileWriteKeyUnsigned(file, "r9", ss.r9);
  ZIRCRSFileWriteKeyUnsigned(file, "r10", ss.r10);
  ZIRCRSFileWriteKeyUnsigned(file, "r11", ss.r11);
  ZIRCRSFileWriteKeyUnsigned(file, "r12", ss.r12);
  ZIRCRSFileWriteKeyUnsigned(file, "r13", ss.r13);
  ZIRCRSFileWriteKeyUnsigned(file, "r14", ss.r14);
  ZIRCRSFileWriteKeyUnsigned(file, "r15", ss.r15);
  ZIRCRSFileWriteKeyUnsigned(file, "rip", ss.rip);
  ZIRCRSFileWriteKeyUnsigned(file, "rflags", ss.rflags);
  ZIRCRSFileWriteKeyUnsigned(file, "cs", ss.cs);
  ZIRCRSFileWriteKeyUnsigned(file, "fs", ss.fs);
  ZIRCRSFileWriteKeyUnsigned(file, "gs", ss.gs);
  ZIRCRSFileEndObject(file);
}

// The frames of one thread, innermost first; a run of one PC past ten frames is cut short and
// summed up after the array.
void writeStacktrace(ZIRCRSFile* file, ZIRCRSUnwindContext* unwind, bool* repeated,
                     std::uintptr_t* repeatedPC, std::uint32_t* repeatCount) {
  int* logLevel = logLevelPlace();
  const int savedLogLevel = loadLogLevel(logLevel);
  *repeated = false;
  *repeatedPC = 0;
  *repeatCount = 0;
  ZIRCRSFileWriteKey(file, "stacktrace");
  ZIRCRSFileBeginArray(file);
  while (ZIRCRSUnwindNextFrame(unwind)) {
    const std::uintptr_t pc = ZIRCRSUnwindContextCurrentPC(unwind);
    const std::uint32_t frameRepeatCount = ZIRCRSUnwindContextRepeatCount(unwind);
    if (*repeated && pc == *repeatedPC) {
      *repeatCount = frameRepeatCount;
      continue;
    }
    if (frameRepeatCount >= 10 && !*repeated) {
      ZIRCRSSDKLogWarn("Possible infinite recursion - suppressing logging\n");
      // Only errors while the recursion is walked: its frames would repeat the same lines many
      // thousand times. What the walk does stays the same; only what it writes changes.
      storeLogLevel(logLevel, ZIRCRSInternalLogLevelError);
      *repeated = true;
      *repeatedPC = pc;
      continue;
    }
    if (*repeated) storeLogLevel(logLevel, savedLogLevel);
    ZIRCRSFileAppendUnsigned(file, pc);
  }
  ZIRCRSFileEndArray(file);
  storeLogLevel(logLevel, savedLogLevel);
}

// A thread that was asked to stop and did not answer (it exited, or keeps the capture signal
// blocked): an object of the same shape with no registers and no frames, so that the threads
// stay in step with the names and queue labels written for the same positions and a reader of
// frames finds an empty list.
void writeThreadWithoutState(ZIRCRSFile* file, bool crashed) {
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKey(file, "registers");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileWriteKey(file, "stacktrace");
  ZIRCRSFileBeginArray(file);
  ZIRCRSFileEndArray(file);
  if (crashed) ZIRCRSFileWriteKeyBool(file, "crashed", true);
  ZIRCRSFileEndObject(file);
}

// A held thread's registers, out of the context the kernel saved in its signal frame. Read with
// the fault-safe read: the frame lies on the other thread's stack, and no plain read of it is
// ordered after that thread's earlier writes there for the thread checker.
bool copyHeldThreadContext(const ZIRCRSThreadAnswer& answer, ZIRCRSThreadContext* context) {
  const auto saved = reinterpret_cast<std::uintptr_t>(answer.userContext);
  ucontext_t& copy = gZIRCRSProcessCapture.heldContext;
  struct _libc_fpstate& floating = gZIRCRSProcessCapture.heldFloating;
  std::memset(&copy, 0, sizeof copy);
  if (!ZIRCRSPointerIsValid(answer.userContext) ||
      !ZIRCRSReadMemory(saved + offsetof(ucontext_t, uc_mcontext), &copy.uc_mcontext,
                        sizeof copy.uc_mcontext)) {
    return false;
  }
  const auto savedFloating = reinterpret_cast<std::uintptr_t>(copy.uc_mcontext.fpregs);
  copy.uc_mcontext.fpregs = nullptr;
  if (ZIRCRSPointerIsValid(reinterpret_cast<const void*>(savedFloating)) &&
      ZIRCRSReadMemory(savedFloating, &floating, sizeof floating)) {
    copy.uc_mcontext.fpregs = &floating;
  }
  ZIRCRSThreadContextFromUserContext(&copy, context);
  return true;
}

bool threadIsCrashedWithContext(const ZIRCRSProcess* process, pid_t thread) {
  return thread == process->crashedThread && ZIRCRSPointerIsValid(process->uctx);
}

// The index of a thread in the process's list; the count when it is not listed.
std::uint32_t indexOfThread(const ZIRCRSProcess* process, pid_t thread) {
  if (!ZIRCRSPointerIsValid(process->threads)) return process->threadCount;
  for (std::uint32_t i = 0; i < process->threadCount; ++i) {
    if (process->threads[i] == thread) return i;
  }
  return process->threadCount;
}

// --- Statistics -------------------------------------------------------------------------------

// The value of a "Name: <number> kB" line in bytes; false when malformed or too large.
bool memInfoValue(const char* begin, const char* end, std::uint64_t* bytes) {
  while (begin < end && isBlank(*begin)) ++begin;
  const char* digitsEnd = begin;
  while (digitsEnd < end && isDigit(*digitsEnd)) ++digitsEnd;
  std::uint64_t kilobytes = 0;
  if (!parseUnsigned(begin, digitsEnd, &kilobytes)) return false;
  const char* rest = digitsEnd;
  while (rest < end && isBlank(*rest)) ++rest;
  if (rest != end && !(end - rest == 2 && rest[0] == 'k' && rest[1] == 'B')) return false;
  if (kilobytes > UINT64_MAX / 1024) return false;
  *bytes = kilobytes * 1024;
  return true;
}

}  // namespace

ssize_t ZIRCRSProcessReadFile(const char* path, char* buffer, std::size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t length = 0;
  while (length < capacity) {
    const ssize_t got = read(fd, buffer + length, capacity - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return -1;
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  close(fd);
  return static_cast<ssize_t>(length);
}

// --- Thread list, stop and go ---------------------------------------------------------------

bool ZIRCRSProcessParseTaskEntries(const char* entries, std::size_t length,
                                   ZIRCRSProcessThreadList* list) {
  // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
  constexpr std::size_t kHeaderSize = 19;
  constexpr std::size_t kRecordLengthOffset = 16;
  if (list == nullptr || (entries == nullptr && length > 0)) return false;
  std::size_t offset = 0;
  while (offset < length) {
    if (length - offset <= kHeaderSize) return false;
    std::uint16_t recordLength = 0;
    std::memcpy(&recordLength, entries + offset + kRecordLengthOffset, sizeof recordLength);
    if (recordLength <= kHeaderSize || recordLength > length - offset) return false;
    const char* name = entries + offset + kHeaderSize;
    const void* nul = std::memchr(name, '\0', recordLength - kHeaderSize);
    if (nul == nullptr) return false;
    std::uint64_t id = 0;
    // "." and "..", and anything else that is not a thread id, are passed over.
    if (parseUnsigned(name, static_cast<const char*>(nul), &id) && id > 0 && id <= INT32_MAX) {
      if (list->count < list->capacity && list->ids != nullptr) {
        list->ids[list->count++] = static_cast<pid_t>(id);
      } else {
        ++list->dropped;
      }
    }
    offset += recordLength;
  }
  return true;
}

bool ZIRCRSProcessInit(ZIRCRSProcess* process, pid_t crashedThread, ucontext_t* uctx) {
  if (!ZIRCRSPointerIsValid(process)) return false;
  ZIRCRSProcessCapture& capture = gZIRCRSProcessCapture;
  process->task = getpid();
  process->thisThread = gettid();
  process->crashedThread = crashedThread;
  process->uctx = uctx;
  process->threads = capture.threads;
  process->answers = capture.answers;
  process->threadCount = 0;

  // A new round: answers written for an earlier recording no longer count.
  std::atomic_ref<int> round(capture.round);
  int next = round.load(std::memory_order_relaxed) + 1;
  if (next <= 0 || next > (INT_MAX >> kAnswerStateBits)) next = 1;
  round.store(next, std::memory_order_release);

  ZIRCRSProcessThreadList list{capture.threads, kZIRCRSProcessMaxThreads, 0, 0};
  bool listed = false;
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // Aligned for the kernel's records.
    char* entries = capture.fileBytes;
    for (;;) {
      const long got = syscall(SYS_getdents64, fd, entries, kTaskEntriesReadBound);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        listed = got == 0;
        break;
      }
      if (!ZIRCRSProcessParseTaskEntries(entries, static_cast<std::size_t>(got), &list)) break;
    }
    close(fd);
  }
  if (!listed || list.count == 0) {
    process->threadCount = 0;
    ZIRCRSSDKLogWarn("Error: unable to get task threads\n");
    return false;
  }
  for (std::uint32_t i = 0; i < list.count; ++i) {
    std::atomic_ref<int>(capture.answers[i].state)
        .store(packAnswer(next, ZIRCRSThreadAnswerNone), std::memory_order_release);
  }
  process->threadCount = list.count;
  if (list.dropped > 0) {
    ZIRCRSSDKLogWarn("Too many threads: %u of them are not recorded\n", list.dropped);
  }
  return true;
}

int ZIRCRSProcessCaptureSignal() {
  // Near the top of the real-time range, away from the low ones that libraries take first.
  return SIGRTMAX - 3;
}

bool ZIRCRSProcessSuspendOtherThreads(ZIRCRSProcess* process) {
  if (!ZIRCRSPointerIsValid(process) || !ZIRCRSPointerIsValid(process->threads) ||
      !ZIRCRSPointerIsValid(process->answers)) {
    return false;
  }
  ZIRCRSProcessCapture& capture = gZIRCRSProcessCapture;
  const int round = currentRound();
  if (!installCaptureHandler()) {
    ZIRCRSSDKLogWarn("Unable to install the thread capture handler\n");
    return false;
  }
  // Threads still held by an earlier round that was never resumed go on, and this round's
  // answers wait.
  std::atomic_ref<int>(capture.holding).store(round, std::memory_order_release);
  futexCall(&capture.holding, FUTEX_WAKE_PRIVATE, INT_MAX);

  bool allStopped = true;
  for (std::uint32_t i = 0; i < process->threadCount; ++i) {
    const pid_t thread = process->threads[i];
    if (thread == process->thisThread) continue;
    std::atomic_ref<int> state(process->answers[i].state);
    state.store(packAnswer(round, ZIRCRSThreadAnswerRequested), std::memory_order_release);
    if (sendCaptureSignal(process->task, thread, round, i)) continue;
    if (errno == ESRCH) {
      // Gone since the list was read: nothing to wait for.
      state.store(packAnswer(round, ZIRCRSThreadAnswerAbandoned), std::memory_order_release);
      allStopped = false;
      continue;
    }
    // The threads after it are left alone: they are not asked at all.
    state.store(packAnswer(round, ZIRCRSThreadAnswerNone), std::memory_order_release);
    ZIRCRSSDKLogWarn("Unable to stop thread %d\n", thread);
    return false;
  }

  // One deadline for all answers, so that a thread that never answers costs the recording a
  // bounded wait however many threads there are.
  const std::int64_t deadline = monotonicNanoseconds() + kZIRCRSProcessAnswerTimeoutNs;
  for (;;) {
    bool waiting = false;
    for (std::uint32_t i = 0; i < process->threadCount && !waiting; ++i) {
      const ZIRCRSThreadAnswerState state = answerState(process, i);
      waiting = state == ZIRCRSThreadAnswerRequested || state == ZIRCRSThreadAnswerWriting;
    }
    if (!waiting || monotonicNanoseconds() >= deadline) break;
    sched_yield();
  }
  for (std::uint32_t i = 0; i < process->threadCount; ++i) {
    std::atomic_ref<int> state(process->answers[i].state);
    int expected = packAnswer(round, ZIRCRSThreadAnswerRequested);
    if (state.compare_exchange_strong(expected, packAnswer(round, ZIRCRSThreadAnswerAbandoned),
                                      std::memory_order_acq_rel)) {
      ZIRCRSSDKLogWarn("Thread %d did not stop in time\n", process->threads[i]);
    }
    // A thread caught copying its state answers in a moment; the records take it if it has.
    if (process->threads[i] != process->thisThread &&
        answerState(process, i) != ZIRCRSThreadAnswerAnswered) {
      allStopped = false;
    }
  }
  return allStopped;
}

bool ZIRCRSProcessResumeOtherThreads(ZIRCRSProcess* process) {
  if (!ZIRCRSPointerIsValid(process)) return false;
  ZIRCRSProcessCapture& capture = gZIRCRSProcessCapture;
  std::atomic_ref<int>(capture.holding).store(0, std::memory_order_release);
  futexCall(&capture.holding, FUTEX_WAKE_PRIVATE, INT_MAX);
  return true;
}

// With its own frame pointer and never inlined: the recorder's state is this function's frame,
// as it stands in its caller.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) bool
ZIRCRSProcessGetThreadState(ZIRCRSProcess* process, pid_t thread, ZIRCRSThreadContext* context) {
  if (!ZIRCRSPointerIsValid(context) || !ZIRCRSPointerIsValid(process)) {
    ZIRCRSSDKLogError("Invalid context supplied\n");
    return false;
  }
  if (threadIsCrashedWithContext(process, thread)) {
    ZIRCRSThreadContextFromUserContext(process->uctx, context);
    return true;
  }
  if (thread == process->thisThread) {
    // A thread cannot stop to describe itself: it describes the frame it will return to, with
    // that frame's own frame pointer, the one this function saved at its frame address. With
    // this function's frame pointer instead, the caller's rules would find the stack pointer
    // unchanged and the walk would give the caller twice.
    ZIRCRSSDKLogWarn("Faking current thread\n");
    std::memset(context, 0, sizeof *context);
    const auto framePointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t callersFramePointer = 0;
    if (!ZIRCRSReadMemory(framePointer, &callersFramePointer, sizeof callersFramePointer)) {
      callersFramePointer = 0;
    }
    ZIRCRSThreadContextSetPC(context,
                             reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    ZIRCRSThreadContextSetFramePointer(context, callersFramePointer);
    ZIRCRSThreadContextSetStackPointer(context, ZIRCRSUnwindCallerStackPointer(framePointer));
    return true;
  }
  const std::uint32_t index = indexOfThread(process, thread);
  if (answerState(process, index) != ZIRCRSThreadAnswerAnswered ||
      !copyHeldThreadContext(process->answers[index], context)) {
    ZIRCRSSDKLogError("Failed to get thread state via thread_get_state for thread: %d\n", thread);
    return false;
  }
  return true;
}

bool ZIRCRSProcessRecordAllThreads(ZIRCRSProcess* process, ZIRCRSFile* file) {
  if (!ZIRCRSPointerIsValid(process)) return false;
  ZIRCRSFileBeginSection(file, "threads");
  ZIRCRSFileBeginArray(file);
  // One unwind context for every walk of the recording: the threads run the same libraries,
  // whose tables the first walk reads and the later ones find again. The first walk starts
  // afresh: a context set up anew since the last recording has an image table of its own.
  ZIRCRSUnwindContext& unwind = gZIRCRSProcessCapture.unwind;
  ZIRCRSThreadContext& context = gZIRCRSProcessCapture.registers;
  bool walkedBefore = false;
  for (std::uint32_t i = 0; i < process->threadCount; ++i) {
    const pid_t thread = ZIRCRSPointerIsValid(process->threads) ? process->threads[i] : 0;
    const bool crashed = thread == process->crashedThread;
    ZIRCRSSDKLogInfo("recording thread %d data\n", static_cast<int>(i));
    if (thread != process->thisThread && !threadIsCrashedWithContext(process, thread) &&
        wasAskedWithoutAnswer(process, i)) {
      ZIRCRSSDKLogWarn("Thread %d did not answer, written without registers\n", thread);
      writeThreadWithoutState(file, crashed);
      continue;
    }

    bool ready = ZIRCRSProcessGetThreadState(process, thread, &context);
    if (!ready) {
      ZIRCRSSDKLogError("Unable to get thread state\n");
    } else if (!(ready = walkedBefore ? ZIRCRSUnwindContextSetUpForNextWalk(&unwind, &context)
                                      : ZIRCRSUnwindContextSetUp(&unwind, &context))) {
      ZIRCRSSDKLogWarn("Unable to init unwind context\n");
    }
    walkedBefore = walkedBefore || ready;
    if (!ready) {
      ZIRCRSSDKLogError("Failed to record thread state. Closing threads JSON to prevent "
                        "malformed crash report.\n");
      ZIRCRSFileEndArray(file);
      ZIRCRSFileEndSection(file);
      return false;
    }

    ZIRCRSFileBeginObject(file);
    writeRegisters(file, context.ss);
    bool repeated = false;
    std::uintptr_t repeatedPC = 0;
    std::uint32_t repeatCount = 0;
    writeStacktrace(file, &unwind, &repeated, &repeatedPC, &repeatCount);
    if (crashed) ZIRCRSFileWriteKeyBool(file, "crashed", true);
    if (repeated) {
      ZIRCRSFileWriteKeyUnsigned(file, "repeated_pc", repeatedPC);
      ZIRCRSFileWriteKeyUnsigned(file, "repeat_count", repeatCount);
    }
    ZIRCRSFileEndObject(file);
  }
  ZIRCRSFileEndArray(file);
  ZIRCRSFileEndSection(file);
  ZIRCRSSDKLogInfo("Completed recording all thread data\n");
  return true;
}

void ZIRCRSProcessThreadNameFromComm(const char* bytes, std::size_t length,
                                     char name[kZIRCRSProcessThreadNameSize]) {
  std::size_t used = 0;
  if (bytes != nullptr) {
    while (used < length && used < kZIRCRSProcessThreadNameSize - 1 && bytes[used] != '\n' &&
           bytes[used] != '\0') {
      ++used;
    }
    std::memcpy(name, bytes, used);
  }
  name[used] = '\0';
}

void ZIRCRSProcessRecordThreadNames(ZIRCRSProcess* process, ZIRCRSFile* file) {
  if (!ZIRCRSPointerIsValid(process)) return;
  ZIRCRSFileBeginSection(file, "thread_names");
  ZIRCRSFileBeginArray(file);
  for (std::uint32_t i = 0; i < process->threadCount; ++i) {
    char name[kZIRCRSProcessThreadNameSize] = {};
    char path[64];
    taskFilePath(path, ZIRCRSPointerIsValid(process->threads) ? process->threads[i] : 0, "comm");
    char comm[kZIRCRSProcessThreadNameSize];
    const ssize_t length = ZIRCRSProcessReadFile(path, comm, sizeof comm);
    // A thread that has gone since has no name.
    if (length > 0) ZIRCRSProcessThreadNameFromComm(comm, static_cast<std::size_t>(length), name);
    ZIRCRSFileAppendString(file, name);
  }
  ZIRCRSFileEndArray(file);
  ZIRCRSFileEndSection(file);
}

void ZIRCRSProcessRecordDispatchQueueNames(ZIRCRSProcess* process, ZIRCRSFile* file) {
  if (!ZIRCRSPointerIsValid(process)) return;
  ZIRCRSFileBeginSection(file, "dispatch_queue_names");
  ZIRCRSFileBeginArray(file);
  pid_t self = 0;
  for (std::uint32_t i = 0; i < process->threadCount; ++i) {
    const pid_t thread = ZIRCRSPointerIsValid(process->threads) ? process->threads[i] : 0;
    const char* label = nullptr;
    if (thread == process->thisThread) {
      label = platform::Queue::currentLabelSignalSafe();
    } else if (answerState(process, i) == ZIRCRSThreadAnswerAnswered) {
      label = process->answers[i].queueLabel;
    } else {
      ZIRCRSSDKLogWarn("Unable to get thread info\n");
    }
    // The label lives in the queue; a thread that scribbled over it must not fault the record.
    // Its first 128 bytes are copied with one read, which stops before an unreadable page: the
    // label is the bytes up to its NUL, or all 128 without one, and a label that becomes
    // unreadable before either is not written at all.
    char copied[129] = {};
    if (label != nullptr) {
      if (self == 0) self = getpid();
      const std::size_t got =
          ZIRCRSReadMemoryPrefix(self, reinterpret_cast<std::uintptr_t>(label), copied, 128);
      if (got < 128 && std::memchr(copied, '\0', got) == nullptr) copied[0] = '\0';
    }
    ZIRCRSFileAppendString(file, copied);
  }
  ZIRCRSFileEndArray(file);
  ZIRCRSFileEndSection(file);
}

bool ZIRCRSProcessParseMemInfo(const char* text, std::size_t length,
                               ZIRCRSProcessMemoryUsage* usage) {
  struct Field {
    const char* name;
    std::uint64_t* value;
    bool found;
  };
  ZIRCRSProcessMemoryUsage parsed{};
  Field fields[] = {{"Active:", &parsed.active, false},
                    {"Inactive:", &parsed.inactive, false},
                    {"Mlocked:", &parsed.wired, false},
                    {"MemFree:", &parsed.free, false}};
  if (usage == nullptr || (text == nullptr && length > 0)) return false;
  std::size_t start = 0;
  while (start < length) {
    const void* newline = std::memchr(text + start, '\n', length - start);
    // A line without its newline may have been cut by the read's bound: it is not used.
    if (newline == nullptr) break;
    const char* line = text + start;
    const char* end = static_cast<const char*>(newline);
    for (Field& field : fields) {
      const std::size_t nameLength = std::strlen(field.name);
      if (field.found || static_cast<std::size_t>(end - line) < nameLength ||
          std::memcmp(line, field.name, nameLength) != 0) {
        continue;
      }
      if (!memInfoValue(line + nameLength, end, field.value)) return false;
      field.found = true;
    }
    start = static_cast<std::size_t>(end - text) + 1;
  }
  // Kernels without locked-page accounting have no "Mlocked:" line: nothing is counted wired.
  if (!fields[0].found || !fields[1].found || !fields[3].found) return false;
  *usage = parsed;
  return true;
}

bool ZIRCRSProcessParseStat(const char* text, std::size_t length, std::uint64_t ticksPerSecond,
                            std::uint64_t pageSize, ZIRCRSProcessTaskInfo* info) {
  // Fields counted from the state, the first after the name: user time is the 14th field of
  // the line, system time the 15th, the address space's size the 23rd, resident pages the 24th.
  constexpr std::size_t kUserTime = 12;
  constexpr std::size_t kSystemTime = 13;
  constexpr std::size_t kVirtualSize = 21;
  constexpr std::size_t kResidentPages = 22;
  if (info == nullptr || text == nullptr || ticksPerSecond == 0) return false;
  const char* close = nullptr;
  for (std::size_t i = length; i > 0; --i) {
    if (text[i - 1] == ')') {
      close = text + i - 1;
      break;
    }
  }
  if (close == nullptr) return false;
  const char* end = text + length;
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t virtualSize = 0;
  std::uint64_t residentPages = 0;
  std::size_t field = 0;
  const char* cursor = close + 1;
  while (field < kResidentPages) {
    if (cursor == end || *cursor != ' ') return false;
    ++cursor;
    const char* fieldEnd = cursor;
    while (fieldEnd < end && *fieldEnd != ' ' && *fieldEnd != '\n') ++fieldEnd;
    if (fieldEnd == cursor) return false;
    ++field;
    std::uint64_t* target = field == kUserTime        ? &userTicks
                            : field == kSystemTime    ? &systemTicks
                            : field == kVirtualSize   ? &virtualSize
                            : field == kResidentPages ? &residentPages
                                                      : nullptr;
    if (target != nullptr && !parseUnsigned(cursor, fieldEnd, target)) return false;
    cursor = fieldEnd;
  }
  if (pageSize != 0 && residentPages > UINT64_MAX / pageSize) return false;
  // The remainders below are under the tick rate, which is a few hundred at most in practice.
  if (ticksPerSecond > UINT64_MAX / 1'000'000) return false;
  info->virtualSize = virtualSize;
  info->residentSize = residentPages * pageSize;
  info->userTimeSeconds = userTicks / ticksPerSecond;
  info->systemTimeSeconds = systemTicks / ticksPerSecond;
  info->userTimeMicroseconds = userTicks % ticksPerSecond * 1'000'000 / ticksPerSecond;
  info->systemTimeMicroseconds = systemTicks % ticksPerSecond * 1'000'000 / ticksPerSecond;
  return true;
}

bool ZIRCRSProcessGetMemoryUsage(ZIRCRSProcessMemoryUsage* usage) {
  if (!ZIRCRSPointerIsValid(usage)) {
    ZIRCRSSDKLogWarn("Invalid pointers\n");
    return false;
  }
  char* text = gZIRCRSProcessCapture.fileBytes;
  const ssize_t length = ZIRCRSProcessReadFile("/proc/meminfo", text, kMemInfoReadBound);
  if (length < 0 || !ZIRCRSProcessParseMemInfo(text, static_cast<std::size_t>(length), usage)) {
    ZIRCRSSDKLogWarn("Failed to get vm statistics\n");
    return false;
  }
  return true;
}

bool ZIRCRSProcessGetInfo(ZIRCRSProcessTaskInfo* info) {
  if (!ZIRCRSPointerIsValid(info)) {
    ZIRCRSSDKLogWarn("Invalid pointers\n");
    return false;
  }
  char* text = gZIRCRSProcessCapture.fileBytes;
  const ssize_t length = ZIRCRSProcessReadFile("/proc/self/stat", text, kStatReadBound);
  // The tick rate and page size come from the auxiliary vector the kernel handed the process
  // at start, read without a call into the kernel.
  const std::uint64_t ticksPerSecond = getauxval(AT_CLKTCK);
  const std::uint64_t pageSize = getauxval(AT_PAGESZ);
  if (length < 0 || !ZIRCRSProcessParseStat(text, static_cast<std::size_t>(length), ticksPerSecond,
                                            pageSize, info)) {
    ZIRCRSSDKLogWarn("Failed to get task info\n");
    return false;
  }
  return true;
}

void ZIRCRSProcessRecordStats(ZIRCRSProcess* process, ZIRCRSFile* file) {
  if (!ZIRCRSPointerIsValid(process)) return;
  ZIRCRSProcessMemoryUsage usage{};
  if (!ZIRCRSProcessGetMemoryUsage(&usage)) {
    ZIRCRSSDKLogWarn("Unable to get process memory usage\n");
    return;
  }
  ZIRCRSProcessTaskInfo info{};
  if (!ZIRCRSProcessGetInfo(&info)) {
    ZIRCRSSDKLogWarn("Unable to get process stats\n");
    return;
  }
  ZIRCRSFileBeginSection(file, "process_stats");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyUnsigned(file, "active", usage.active);
  ZIRCRSFileWriteKeyUnsigned(file, "inactive", usage.inactive);
  ZIRCRSFileWriteKeyUnsigned(file, "wired", usage.wired);
  ZIRCRSFileWriteKeyUnsigned(file, "freeMem", usage.free);
  ZIRCRSFileWriteKeyUnsigned(file, "free_mem", usage.free);
  ZIRCRSFileWriteKeyUnsigned(file, "virtual", info.virtualSize);
  ZIRCRSFileWriteKeyUnsigned(file, "resident", info.residentSize);
  ZIRCRSFileWriteKeyUnsigned(file, "user_time",
                             info.userTimeSeconds * 1'000'000 + info.userTimeMicroseconds);
  ZIRCRSFileWriteKeyUnsigned(file, "sys_time",
                             info.systemTimeSeconds * 1'000'000 + info.systemTimeMicroseconds);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

void ZIRCRSProcessRecordRuntimeInfo(ZIRCRSProcess* process, ZIRCRSFile* file) {
  if (!ZIRCRSPointerIsValid(process)) return;
  ZIRCRSFileBeginSection(file, "runtime");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "objc_selector", "");
  ZIRCRSFileWriteKey(file, "crash_info_entries");
  ZIRCRSFileBeginArray(file);
  ZIRCRSFileEndArray(file);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}
