// The crash reporter's stack walk over a thread parked deep in a stack, captured once outside
// the timed loop as the crash-time recorder captures it (stopped by the capture signal, its
// registers taken from its answer) and walked in each iteration with ZIRCRSUnwindNextFrame until
// it ends. Each walk runs as the recorder runs the walk of each thread of a crash: in one unwind
// context set up once before (prepared storage), which keeps the images' tables as the first walk
// read them, with the diagnostic log collecting its lines in the buffer prepared for it (one
// write per full buffer) at the level the walk asks for.
//   Walk: functions with frame pointers (every build keeps them) and call-frame information;
//     the walk takes the call-frame information first, as it does for every function that has
//     it. Against the floor of a bare frame-pointer walk over the same stack, which reads each
//     saved frame pointer and return address with a plain load.
//   DwarfWalk: the same depth of functions without frame pointers, which only their call-frame
//     information walks. No bare walk can follow them: its floor is the one of Walk, and its
//     ratio only tells what the call-frame information costs against that.
//   LibraryWalk: a stack that goes through the C library at every level (qsort, whose comparator
//     calls qsort again), down to the thread library's first function, with the live image
//     table holding every loaded image as the recorder fills it. Against the C library's own
//     backtrace() of the same stack, taken on the parked thread itself in each iteration. The
//     diagnostic log takes errors only, as while the recorder walks a recursion.
//   LibraryWalkDebug: the same walk at the recorder's own starting level (debug), against the
//     same floor.
//   RecursionWalk, RecursionWalkDebug: the same two levels over a recursion of 32 frames of the
//     program's own (with frame pointers and call-frame information) below the thread's start
//     function, against the C library's backtrace() of that stack taken from its innermost
//     frame, as the walk starts there.
//   RecursionWalkFaultSafe, RecursionWalkDebugFaultSafe: the same walks against the fault-safe
//     floor: backtrace() and one copy of the stack it spans (from the innermost frame to the
//     top of the thread's stack) with process_vm_readv, the least a walk that must not fault on
//     a corrupt stack does.
//   RecursionFirstWalk: the walk at debug level from a context set up afresh in each iteration,
//     as the first walk of a crash runs, which reads the images' tables; against backtrace().
// Walk and DwarfWalk keep the live image table to this program alone, so that both walks end at
// the same frame: the thread library's frames below the thread's start lie outside it. The
// diagnostic log goes to /dev/null. Ratios printed at the end. Pin it to one core:
//   taskset -c 7 crash_unwind_bench
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSProcess.h"
#include "crash/capture/crashtime/ZIRCRSUnwind.h"

namespace {

// Frames of the program's own code below the thread's start function: the levels of the
// recursion and the function the thread spins in. The walk also yields the thread's own PC and
// the return into the thread library.
constexpr int kDepth = 32;

// What the parked thread leaves for the bench.
struct Parking {
  pid_t thread;
  int arrived;
  int released;
  // Where each function returns to, innermost first: the function the thread spins in, the
  // kDepth - 1 levels of the recursion, the thread's start function.
  std::uintptr_t returns[kDepth + 1];
};

std::uintptr_t returnAddress(void* address) { return reinterpret_cast<std::uintptr_t>(address); }

// The bottom of the stack: notes where it returns to, says it has arrived and spins without
// calling anything, so that the thread stops in this function itself.
__attribute__((noinline, noclone)) void parkWithFramePointer(Parking* parking, int) {
  parking->returns[0] = returnAddress(__builtin_return_address(0));
  __atomic_store_n(&parking->arrived, 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&parking->released, __ATOMIC_ACQUIRE) == 0) __builtin_ia32_pause();
}

__attribute__((noinline, noclone, optimize("omit-frame-pointer"))) void
parkWithoutFramePointer(Parking* parking, int) {
  parking->returns[0] = returnAddress(__builtin_return_address(0));
  __atomic_store_n(&parking->arrived, 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&parking->released, __ATOMIC_ACQUIRE) == 0) __builtin_ia32_pause();
}

// One level of the recursion.
__attribute__((noinline, noclone)) void descendWithFramePointers(Parking* parking, int depth) {
  parking->returns[depth + 1] = returnAddress(__builtin_return_address(0));
  if (depth == 0) {
    parkWithFramePointer(parking, depth - 1);
  } else {
    descendWithFramePointers(parking, depth - 1);
  }
  // Work after the call keeps it a call.
  asm volatile("" ::: "memory");
}

__attribute__((noinline, noclone, optimize("omit-frame-pointer"))) void
descendWithoutFramePointers(Parking* parking, int depth) {
  parking->returns[depth + 1] = returnAddress(__builtin_return_address(0));
  if (depth == 0) {
    parkWithoutFramePointer(parking, depth - 1);
  } else {
    descendWithoutFramePointers(parking, depth - 1);
  }
  asm volatile("" ::: "memory");
}

// The thread's start function. The thread library calls it with a frame pointer of 0, which ends
// the frame-pointer chain at its frame.
template <void (*descend)(Parking*, int)> void* startParked(void* argument) {
  auto* parking = static_cast<Parking*>(argument);
  parking->thread = gettid();
  parking->returns[kDepth] = returnAddress(__builtin_return_address(0));
  descend(parking, kDepth - 2);
  asm volatile("" ::: "memory");
  return nullptr;
}

// Which images the live image table holds.
enum class BenchImages { kProgram, kAll };

// A capture context of the bench's own: the diagnostic log into /dev/null at a crash's level
// (every line) or at the recursion's (errors only), and the live image table holding this
// program, or every image the loader lists, as the crash-time recorder fills it before it writes
// the threads.
class BenchContext {
 public:
  explicit BenchContext(BenchImages images = BenchImages::kProgram,
                        ZIRCRSInternalLogLevel logLevel = ZIRCRSInternalLogLevelDebug)
      : writable_(std::make_unique<ZIRCRSWritableContext>()), saved_(_zircrs_context) {
    readonly_.logPath = "/dev/null";
    readonly_.binaryImagePath = "/dev/null";
    writable_->internalLogging = {-1, logLevel};
    readonly_.initialized = true;
    _zircrs_context.readonly = &readonly_;
    _zircrs_context.writable = writable_.get();
    if (images == BenchImages::kAll) {
      ZIRCRSBinaryImageRecordCrashTimeImages();
      return;
    }
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          // The first entry is the program itself.
          ZIRCRSBinaryImageDetails details;
          std::memset(&details, 0, sizeof details);
          details.slice =
              ZIRCRSMachOSliceFromHeader(reinterpret_cast<const void*>(info->dlpi_addr));
          details.vmaddrSlide = static_cast<std::intptr_t>(info->dlpi_addr);
          ZIRCRSBinaryImageFillInImageDetails(&details);
          static_cast<ZIRCRSWritableContext*>(data)->binaryImage.nodes[0] = details.node;
          return 1;
        },
        writable_.get());
  }
  ~BenchContext() {
    _zircrs_context = saved_;
    if (writable_->internalLogging.logFd >= 0) close(writable_->internalLogging.logFd);
  }
  BenchContext(const BenchContext&) = delete;
  BenchContext& operator=(const BenchContext&) = delete;

 private:
  ZIRCRSReadOnlyContext readonly_{};
  std::unique_ptr<ZIRCRSWritableContext> writable_;
  ZIRCRSContext saved_;
};

// A thread parked at the bottom of a stack and stopped there by the capture signal for the
// object's lifetime; its registers as the recorder takes them. The start function gets the
// parking, which says where the thread is (thread), that it has parked (arrived) and is let go by
// released.
template <typename Park = Parking> class ParkedStack {
 public:
  explicit ParkedStack(void* (*start)(void*), const Park& parking = {}) : parking_(parking) {
    pthread_create(&thread_, nullptr, start, &parking_);
    while (__atomic_load_n(&parking_.arrived, __ATOMIC_ACQUIRE) == 0) sched_yield();
    if (ZIRCRSProcessInit(&process_, gettid(), nullptr)) {
      ZIRCRSProcessSuspendOtherThreads(&process_);
      captured_ = ZIRCRSProcessGetThreadState(&process_, parking_.thread, &registers_);
    }
  }
  ~ParkedStack() {
    ZIRCRSProcessResumeOtherThreads(&process_);
    __atomic_store_n(&parking_.released, 1, __ATOMIC_RELEASE);
    pthread_join(thread_, nullptr);
  }
  ParkedStack(const ParkedStack&) = delete;
  ParkedStack& operator=(const ParkedStack&) = delete;

  bool captured() const { return captured_; }
  const ZIRCRSThreadContext& registers() const { return registers_; }
  const Park& parking() const { return parking_; }
  // The frames a walk must yield: the thread's own PC, then every return address.
  std::vector<std::uintptr_t> expectedFrames() const {
    std::vector<std::uintptr_t> frames{registers_.ss.rip};
    frames.insert(frames.end(), parking_.returns, parking_.returns + kDepth + 1);
    return frames;
  }

 private:
  Park parking_;
  pthread_t thread_{};
  ZIRCRSProcess process_{};
  ZIRCRSThreadContext registers_{};
  bool captured_ = false;
};

std::vector<std::uintptr_t> projectFrames(const ZIRCRSThreadContext& registers) {
  std::vector<std::uintptr_t> frames;
  ZIRCRSUnwindContext unwind;
  ZIRCRSUnwindContextSetUp(&unwind, &registers);
  while (ZIRCRSUnwindNextFrame(&unwind)) frames.push_back(ZIRCRSUnwindContextCurrentPC(&unwind));
  return frames;
}

std::vector<std::uintptr_t> floorFrames(const ZIRCRSThreadContext& registers) {
  std::vector<std::uintptr_t> frames{registers.ss.rip};
  for (std::uintptr_t fp = registers.ss.rbp; fp != 0;) {
    const auto* frame = reinterpret_cast<const std::uintptr_t*>(fp);
    frames.push_back(frame[1]);
    fp = frame[0];
  }
  return frames;
}

// How each iteration's walk starts: as every walk of a crash after the first, keeping the
// tables the first one read, or afresh, as the first walk of a crash.
enum class WalkStart { kWithinACrash, kAfresh };

// The timed part of every walk here: the whole stack from the same registers, each round.
void walkEachIteration(benchmark::State& state, const ZIRCRSThreadContext& registers,
                       WalkStart start = WalkStart::kWithinACrash) {
  // The recorder's unwind context lies in storage prepared before the crash.
  const auto unwind = std::make_unique<ZIRCRSUnwindContext>();
  ZIRCRSUnwindContextSetUp(unwind.get(), &registers);
  const bool collecting = ZIRCRSSDKLogStartCollecting();
  for (auto _ : state) {
    if (start == WalkStart::kAfresh) {
      ZIRCRSUnwindContextSetUp(unwind.get(), &registers);
    } else {
      ZIRCRSUnwindContextSetUpForNextWalk(unwind.get(), &registers);
    }
    std::size_t frames = 0;
    while (ZIRCRSUnwindNextFrame(unwind.get())) {
      std::uintptr_t pc = ZIRCRSUnwindContextCurrentPC(unwind.get());
      benchmark::DoNotOptimize(pc);
      ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  if (collecting) ZIRCRSSDKLogStopCollecting();
}

void walkProject(benchmark::State& state, void* (*start)(void*)) {
  const BenchContext context;
  const ParkedStack<> parked(start);
  if (!parked.captured()) {
    state.SkipWithError("the parked thread's registers were not taken");
    return;
  }
  if (projectFrames(parked.registers()) != parked.expectedFrames()) {
    state.SkipWithError("the walk did not yield the parked thread's frames");
    return;
  }
  const ZIRCRSThreadContext& registers = parked.registers();
  walkEachIteration(state, registers);
  state.counters["frames"] = static_cast<double>(kDepth + 2);
}

void walkFloor(benchmark::State& state) {
  const ParkedStack<> parked(startParked<descendWithFramePointers>);
  if (!parked.captured()) {
    state.SkipWithError("the parked thread's registers were not taken");
    return;
  }
  if (floorFrames(parked.registers()) != parked.expectedFrames()) {
    state.SkipWithError("the bare walk did not yield the parked thread's frames");
    return;
  }
  const ZIRCRSThreadContext& registers = parked.registers();
  for (auto _ : state) {
    std::uintptr_t pc = registers.ss.rip;
    benchmark::DoNotOptimize(pc);
    std::size_t frames = 1;
    for (std::uintptr_t fp = registers.ss.rbp; fp != 0;) {
      const auto* frame = reinterpret_cast<const std::uintptr_t*>(fp);
      pc = frame[1];
      fp = frame[0];
      benchmark::DoNotOptimize(pc);
      ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frames"] = static_cast<double>(kDepth + 2);
}

// ---- A stack through the C library -------------------------------------------------------

// Levels of qsort calls down to the bottom of the stack: each sorts two values, and its
// comparator's one call goes a level deeper, so that every level puts the C library's sort
// frames on the stack (qsort_r, its merge sort), four frames a level.
constexpr int kQsortLevels = 7;

// What the thread on that stack leaves for the bench. The bottom parks (for the walk) or runs
// the floor's loop.
struct LibraryStack {
  pid_t thread;
  int arrived;
  int released;
  void (*bottom)(LibraryStack*);
  int levelsLeft;
  benchmark::State* state;
  // Whether the floor's loop also copies the stack it spans, fault-safe, and where to.
  bool copyStack;
  std::uint8_t stackCopy[64 * 1024];
  // Where the bottom function returns to, and the C library's backtrace taken there.
  std::uintptr_t bottomReturn;
  void* backtrace[128];
  int backtraceCount;
};

// The stack the comparator goes down: qsort gives it no argument of ours.
LibraryStack* gLibraryStack = nullptr;

__attribute__((noinline, noclone)) void qsortLevel();

__attribute__((noinline, noclone)) int descendingComparator(const void* a, const void* b) {
  LibraryStack* stack = gLibraryStack;
  const int level = --stack->levelsLeft;
  if (level > 0) {
    qsortLevel();
  } else if (level == 0) {
    stack->bottom(stack);
  }
  asm volatile("" ::: "memory");
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

__attribute__((noinline, noclone)) void qsortLevel() {
  int values[2] = {2, 1};
  qsort(values, 2, sizeof values[0], descendingComparator);
  asm volatile("" ::: "memory");
}

void* startThroughQsort(void* argument) {
  gLibraryStack = static_cast<LibraryStack*>(argument);
  gLibraryStack->thread = gettid();
  qsortLevel();
  asm volatile("" ::: "memory");
  return nullptr;
}

// One level of a recursion of kDepth frames down to the bottom of the stack.
__attribute__((noinline, noclone)) void recursionLevel(LibraryStack* stack) {
  if (--stack->levelsLeft > 0) {
    recursionLevel(stack);
  } else {
    stack->bottom(stack);
  }
  // Work after the call keeps it a call.
  asm volatile("" ::: "memory");
}

void* startThroughRecursion(void* argument) {
  auto* stack = static_cast<LibraryStack*>(argument);
  stack->thread = gettid();
  recursionLevel(stack);
  asm volatile("" ::: "memory");
  return nullptr;
}

__attribute__((noinline, noclone)) void parkAtTheBottom(LibraryStack* stack) {
  stack->backtraceCount =
      backtrace(stack->backtrace, static_cast<int>(std::size(stack->backtrace)));
  stack->bottomReturn = returnAddress(__builtin_return_address(0));
  __atomic_store_n(&stack->arrived, 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&stack->released, __ATOMIC_ACQUIRE) == 0) __builtin_ia32_pause();
}

// The top of the calling thread's stack.
std::uintptr_t stackTop() {
  pthread_attr_t attributes;
  void* address = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  pthread_attr_getstack(&attributes, &address, &size);
  pthread_attr_destroy(&attributes);
  return reinterpret_cast<std::uintptr_t>(address) + size;
}

// The floor's loop, at the bottom of the stack it walks.
__attribute__((noinline, noclone)) void backtraceAtTheBottom(LibraryStack* stack) {
  // The span a walk from here reads: this frame up to the top of the stack.
  const auto bottom = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::size_t span = std::min<std::size_t>(stackTop() - bottom, sizeof stack->stackCopy);
  const pid_t self = getpid();
  int count = 0;
  for (auto _ : *stack->state) {
    count = backtrace(stack->backtrace, static_cast<int>(std::size(stack->backtrace)));
    benchmark::DoNotOptimize(count);
    if (stack->copyStack) {
      const iovec local{stack->stackCopy, span};
      const iovec remote{reinterpret_cast<void*>(bottom), span};
      ssize_t copied = process_vm_readv(self, &local, 1, &remote, 1, 0);
      benchmark::DoNotOptimize(copied);
    }
  }
  stack->backtraceCount = count;
  if (stack->copyStack) stack->state->counters["span"] = static_cast<double>(span);
}

void libraryWalkProject(benchmark::State& state, ZIRCRSInternalLogLevel logLevel,
                        void* (*start)(void*) = startThroughQsort, int levels = kQsortLevels,
                        WalkStart walkStart = WalkStart::kWithinACrash) {
  // backtrace loads its unwinder on its first call: before the image table is filled.
  void* warmUp[4];
  backtrace(warmUp, 4);
  const BenchContext context(BenchImages::kAll, logLevel);
  LibraryStack parking{};
  parking.bottom = parkAtTheBottom;
  parking.levelsLeft = levels;
  const ParkedStack<LibraryStack> parked(start, parking);
  if (!parked.captured()) {
    state.SkipWithError("the parked thread's registers were not taken");
    return;
  }
  // The walk yields the backtrace's frames from the bottom function's return on. Above it the
  // walk has the thread's own PC alone; the backtrace has its return from the call, and in a
  // sanitized build first its return into the sanitizer's wrapper of backtrace, which calls the
  // C library's.
  const std::vector<std::uintptr_t> walked = projectFrames(parked.registers());
  const LibraryStack& stack = parked.parking();
  std::vector<std::uintptr_t> expected;
  for (int i = 0; i < stack.backtraceCount; ++i) {
    expected.push_back(returnAddress(stack.backtrace[i]));
  }
  const auto below = [&stack](const std::vector<std::uintptr_t>& frames) {
    return std::vector<std::uintptr_t>(std::find(frames.begin(), frames.end(), stack.bottomReturn),
                                       frames.end());
  };
  const std::vector<std::uintptr_t> walkedBelow = below(walked);
  if (walkedBelow.empty() || walked.size() != walkedBelow.size() + 1 ||
      walkedBelow != below(expected)) {
    state.SkipWithError("the walk did not yield the frames of the C library's backtrace");
    return;
  }
  const ZIRCRSThreadContext& registers = parked.registers();
  walkEachIteration(state, registers, walkStart);
  state.counters["frames"] = static_cast<double>(walked.size());
}

void libraryWalkFloor(benchmark::State& state, void* (*start)(void*) = startThroughQsort,
                      int levels = kQsortLevels, bool copyStack = false) {
  // backtrace loads its unwinder on its first call.
  void* warmUp[4];
  backtrace(warmUp, 4);
  const auto owned = std::make_unique<LibraryStack>();
  LibraryStack& stack = *owned;
  stack.copyStack = copyStack;
  stack.bottom = backtraceAtTheBottom;
  stack.levelsLeft = levels;
  stack.state = &state;
  pthread_t thread{};
  pthread_create(&thread, nullptr, start, &stack);
  pthread_join(thread, nullptr);
  state.counters["frames"] = static_cast<double>(stack.backtraceCount);
}

void LibraryWalk_Project(benchmark::State& state) {
  libraryWalkProject(state, ZIRCRSInternalLogLevelError);
}
void LibraryWalk_Floor(benchmark::State& state) { libraryWalkFloor(state); }
void LibraryWalkDebug_Project(benchmark::State& state) {
  libraryWalkProject(state, ZIRCRSInternalLogLevelDebug);
}
void LibraryWalkDebug_Floor(benchmark::State& state) { libraryWalkFloor(state); }

void recursionWalk(benchmark::State& state, ZIRCRSInternalLogLevel logLevel,
                   WalkStart start = WalkStart::kWithinACrash) {
  libraryWalkProject(state, logLevel, startThroughRecursion, kDepth, start);
}
void recursionFloor(benchmark::State& state, bool copyStack) {
  libraryWalkFloor(state, startThroughRecursion, kDepth, copyStack);
}

void RecursionWalk_Project(benchmark::State& state) {
  recursionWalk(state, ZIRCRSInternalLogLevelError);
}
void RecursionWalk_Floor(benchmark::State& state) { recursionFloor(state, false); }
void RecursionWalkDebug_Project(benchmark::State& state) {
  recursionWalk(state, ZIRCRSInternalLogLevelDebug);
}
void RecursionWalkDebug_Floor(benchmark::State& state) { recursionFloor(state, false); }
void RecursionWalkFaultSafe_Project(benchmark::State& state) {
  recursionWalk(state, ZIRCRSInternalLogLevelError);
}
void RecursionWalkFaultSafe_Floor(benchmark::State& state) { recursionFloor(state, true); }
void RecursionWalkDebugFaultSafe_Project(benchmark::State& state) {
  recursionWalk(state, ZIRCRSInternalLogLevelDebug);
}
void RecursionWalkDebugFaultSafe_Floor(benchmark::State& state) { recursionFloor(state, true); }
void RecursionFirstWalk_Project(benchmark::State& state) {
  recursionWalk(state, ZIRCRSInternalLogLevelDebug, WalkStart::kAfresh);
}
void RecursionFirstWalk_Floor(benchmark::State& state) { recursionFloor(state, false); }

void Walk_Project(benchmark::State& state) {
  walkProject(state, startParked<descendWithFramePointers>);
}
void Walk_Floor(benchmark::State& state) { walkFloor(state); }
void DwarfWalk_Project(benchmark::State& state) {
  walkProject(state, startParked<descendWithoutFramePointers>);
}
void DwarfWalk_Floor(benchmark::State& state) { walkFloor(state); }

}  // namespace

BENCHMARK(Walk_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Walk_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(DwarfWalk_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(DwarfWalk_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(LibraryWalk_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(LibraryWalk_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(LibraryWalkDebug_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(LibraryWalkDebug_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionWalk_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionWalk_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionWalkDebug_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionWalkDebug_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionWalkFaultSafe_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionWalkFaultSafe_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionWalkDebugFaultSafe_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionWalkDebugFaultSafe_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionFirstWalk_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(RecursionFirstWalk_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
