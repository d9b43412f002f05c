// The stack walk over stacks laid out by the test: the first frame, an invalid stack pointer, a
// PC below 4096 and its caller at the stack pointer, the frame-pointer chain with its repeat
// counts and its end, a chain that does not lead up the stack, the scan on the step from the
// first frame and its bound, unreadable frames and the frame limit; the strategy each step takes
// by the image of its PC, a step that no strategy can take, the call-frame rules the first step
// takes and the outermost frame, an image loaded where another was unloaded in the middle of a
// walk; and real walks of a thread stopped by the capture signal, once through the program's
// call-frame information, once through frame pointers alone, once on past a frame without tables
// whose caller keeps no frame pointer, and through chains of calls in the C and C++ libraries,
// against the C library's own backtrace of the same thread.
#include "crash/capture/crashtime/ZIRCRSUnwind.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSCompactUnwind.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSProcess.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "crash/tests/eh_frame_test_image.h"
#include "crash/tests/unwind_test_chain.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_home.h"

namespace zircrs_unwind_test {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Code addresses the walk only carries around, never reads.
constexpr std::uintptr_t kThreadPC = 0x6000;
constexpr std::uintptr_t kReturnA = 0x7000;
constexpr std::uintptr_t kReturnB = 0x8000;
constexpr std::uintptr_t kReturnC = 0x9000;

std::uintptr_t addressOf(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// An address as the diagnostic log writes it.
std::string hexText(std::uintptr_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

ZIRCRSThreadContext registersAt(std::uintptr_t pc, std::uintptr_t sp, std::uintptr_t fp) {
  ZIRCRSThreadContext context{};
  context.ss.rip = pc;
  context.ss.rsp = sp;
  context.ss.rbp = fp;
  return context;
}

struct Frame {
  std::uintptr_t pc;
  std::uint32_t repeatCount;
  bool operator==(const Frame&) const = default;
};

void PrintTo(const Frame& frame, std::ostream* out) {
  *out << "{0x" << std::hex << frame.pc << std::dec << ", " << frame.repeatCount << "}";
}

std::vector<Frame> walk(ZIRCRSUnwindContext* unwind) {
  std::vector<Frame> frames;
  while (ZIRCRSUnwindNextFrame(unwind)) {
    frames.push_back(
        {ZIRCRSUnwindContextCurrentPC(unwind), ZIRCRSUnwindContextRepeatCount(unwind)});
  }
  return frames;
}

// A page that exists but cannot be read.
class UnreadablePage {
 public:
  UnreadablePage()
      : size_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
        page_(::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~UnreadablePage() { ::munmap(page_, size_); }
  UnreadablePage(const UnreadablePage&) = delete;
  UnreadablePage& operator=(const UnreadablePage&) = delete;
  std::uintptr_t address() const { return addressOf(page_); }

 private:
  std::size_t size_;
  void* page_;
};

class ZIRCRSUnwindTest : public testing_support::TemporaryHomeTest {
 protected:
  // The cases read the steps' own trace: the image of each step, each word a scan looks at.
  ZIRCRSUnwindTest() { log_.writable().internalLogging.logLevel = ZIRCRSInternalLogLevelTrace; }

  // Links the frame at stack_[at] to the frame at stack_[next] (0: none) with a return address.
  void frame(std::size_t at, std::size_t next, std::uintptr_t returnAddress) {
    stack_[at] = next == 0 ? 0 : addressOf(&stack_[next]);
    stack_[at + 1] = returnAddress;
  }
  std::uintptr_t slot(std::size_t index) const { return addressOf(&stack_[index]); }

  crash_test_support::DiagnosticLogScope log_{home_.path()};
  std::uintptr_t stack_[32] = {};
};

TEST_F(ZIRCRSUnwindTest, FirstStepYieldsTheThreadsOwnPCWithoutReadingMemory) {
  const UnreadablePage page;
  ZIRCRSThreadContext registers = registersAt(kThreadPC, page.address(), page.address());
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));

  ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
  EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), kThreadPC);
  EXPECT_EQ(ZIRCRSUnwindContextRepeatCount(&unwind), 0u);
  EXPECT_EQ(unwind.frameCount, 1u);
  EXPECT_THAT(log_.contents(), Not(HasSubstr("failed to read memory")));

  // The next step needs the stack, which cannot be read: the walk ends there.
  EXPECT_FALSE(ZIRCRSUnwindNextFrame(&unwind));
  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSCompactUnwindBPFrame:[0-9]+\\] Error: failed to "
                                 "read memory at address 0x[0-9a-f]+\n"));
  EXPECT_THAT(log, ContainsRegex("ERROR \\[ZIRCRSUnwindNextFrameUsingAllStrategies:[0-9]+\\] "
                                 "Unable to use frame pointer\n"));
  EXPECT_THAT(log, ContainsRegex("ERROR \\[ZIRCRSUnwindNextFrame:[0-9]+\\] Failed to advance to "
                                 "the next frame\n"));
  EXPECT_EQ(unwind.frameCount, 1u);
}

TEST_F(ZIRCRSUnwindTest, InvalidStackPointerCancelsTheWalk) {
  struct Case {
    std::uintptr_t pc;
    std::uintptr_t sp;
  } const cases[] = {{kThreadPC, 0}, {kThreadPC, 4095}, {0, 0}, {4095, 4095}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pc " << c.pc << ", sp " << c.sp);
    ZIRCRSThreadContext registers = registersAt(c.pc, c.sp, slot(2));
    ZIRCRSUnwindContext unwind;
    ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
    EXPECT_FALSE(ZIRCRSUnwindContextIsValid(&unwind));
    EXPECT_FALSE(ZIRCRSUnwindNextFrame(&unwind));
    EXPECT_EQ(unwind.frameCount, 0u);
  }
  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSUnwindNextFrame:[0-9]+\\] Cancelling unwind for "
                                 "thread with invalid PC/SP\n"));
  EXPECT_THAT(log, Not(HasSubstr("invalid before unwind")));

  // Later in a walk the same registers get the other message.
  ZIRCRSThreadContext registers = registersAt(0, slot(0), slot(2));
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
  unwind.frameCount = 3;
  EXPECT_FALSE(ZIRCRSUnwindNextFrame(&unwind));
  EXPECT_THAT(log_.contents(), ContainsRegex("WARN  \\[ZIRCRSUnwindNextFrame:[0-9]+\\] Error: "
                                             "thread PC/SP invalid before unwind\n"));

  // A context below 4096 is absent.
  auto* absent = reinterpret_cast<ZIRCRSUnwindContext*>(std::uintptr_t{64});
  EXPECT_FALSE(ZIRCRSUnwindNextFrame(absent));
  EXPECT_THAT(log_.contents(),
              ContainsRegex("WARN  \\[ZIRCRSUnwindNextFrame:[0-9]+\\] Error: invalid inputs\n"));
  EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(absent), 0u);
  EXPECT_EQ(ZIRCRSUnwindContextRepeatCount(absent), 0u);
  EXPECT_FALSE(ZIRCRSUnwindContextSetUp(nullptr, &registers));
}

// A PC below 4096 is a frame, as it is: a call through a null function pointer stops the thread
// there, with the return address the call pushed at the stack pointer. That word is the caller
// when it lies in a known image, and the stack pointer moves past it; otherwise the usual
// strategies take the step. The PC itself is never read.
TEST_F(ZIRCRSUnwindTest, InvalidPCIsAFrameWhoseCallerIsTheWordAtTheStackPointer) {
  constexpr std::uintptr_t kImageBase = 0x50000;
  constexpr std::uintptr_t kInImage = kImageBase + 0x10;
  _zircrs_context.readonly->initialized = true;
  log_.writable().binaryImage.nodes[0] = {kImageBase, 0x1000, 0, 0, 0};
  const UnreadablePage page;
  struct Case {
    const char* name;
    std::uintptr_t pc;
    // The word at the stack pointer; the frame pointer's frame at stack_[4] (0: none).
    std::uintptr_t atStackPointer;
    std::size_t framePointerAt;
    bool unreadableStack;
    std::vector<Frame> frames;
    const char* line;
  } const cases[] = {
      {"null, its return address at the stack pointer", 0, kInImage, 4, false,
       {{0, 0}, {kInImage, 0}, {kReturnB, 0}}, "Return address 0x50010 at SP for invalid PC 0x0"},
      {"4095, its return address at the stack pointer", 4095, kInImage, 4, false,
       {{4095, 0}, {kInImage, 0}, {kReturnB, 0}},
       "Return address 0x50010 at SP for invalid PC 0xfff"},
      {"garbage at the stack pointer, a frame pointer", 0, 0x1234, 4, false,
       {{0, 0}, {kReturnB, 0}}, "No return address at SP"},
      {"garbage at the stack pointer, no frame pointer", 0, 0x1234, 0, false, {{0, 0}},
       "FP is zero, aborting unwind"},
      {"an unreadable stack", 0, 0, 4, true, {{0, 0}}, "Unable to use frame pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(std::begin(stack_), std::end(stack_), 0);
    stack_[0] = c.atStackPointer;
    frame(4, 0, kReturnB);
    const std::uintptr_t sp = c.unreadableStack ? page.address() : slot(0);
    const std::uintptr_t fp =
        c.unreadableStack ? page.address() : c.framePointerAt == 0 ? 0 : slot(c.framePointerAt);
    ZIRCRSThreadContext registers = registersAt(c.pc, sp, fp);
    ZIRCRSUnwindContext unwind;
    ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
    const std::size_t logged = log_.contents().size();

    ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
    EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), c.pc);
    std::vector<Frame> frames{{c.pc, 0}};
    if (ZIRCRSUnwindNextFrame(&unwind)) {
      frames.push_back(
          {ZIRCRSUnwindContextCurrentPC(&unwind), ZIRCRSUnwindContextRepeatCount(&unwind)});
      // The caller's stack pointer lies past the return address; the frame pointer stays.
      if (c.atStackPointer == kInImage) {
        EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&unwind.registers), slot(1));
        EXPECT_EQ(ZIRCRSThreadContextGetFramePointer(&unwind.registers), slot(4));
      }
      const std::vector<Frame> rest = walk(&unwind);
      frames.insert(frames.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(frames, c.frames);
    const std::string log = log_.contents().substr(logged);
    EXPECT_THAT(log, HasSubstr(c.line));
    EXPECT_THAT(log, Not(HasSubstr("Cancelling unwind")));
  }
}

TEST_F(ZIRCRSUnwindTest, FramePointerChainCountsRepeatsAndEndsAtAZeroFramePointer) {
  // Three frames returning to one address (a recursion), then two others, the last without a
  // caller's frame.
  frame(2, 4, kReturnA);
  frame(4, 6, kReturnA);
  frame(6, 8, kReturnA);
  frame(8, 10, kReturnB);
  frame(10, 0, kReturnC);
  ZIRCRSThreadContext registers = registersAt(kThreadPC, slot(0), slot(2));
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));

  EXPECT_THAT(walk(&unwind),
              ElementsAre(Frame{kThreadPC, 0}, Frame{kReturnA, 0}, Frame{kReturnA, 1},
                          Frame{kReturnA, 2}, Frame{kReturnB, 0}, Frame{kReturnC, 0}));
  // Each step leaves the caller's stack pointer past the two words it read.
  EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&unwind.registers), slot(10) + 16);
  EXPECT_EQ(unwind.lastFramePC, kReturnC);
  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSUnwindNextFrameUsingAllStrategies:[0-9]+\\] FP "
                                 "is zero, aborting unwind\n"));
  // The chain's end is not a failure.
  EXPECT_THAT(log, Not(HasSubstr("Failed to advance")));
  // Only the step from the first frame scans.
  std::size_t scans = 0;
  for (std::size_t at = log.find("Attempting stack scan"); at != std::string::npos;
       at = log.find("Attempting stack scan", at + 1)) {
    ++scans;
  }
  EXPECT_EQ(scans, 1u);
}

TEST_F(ZIRCRSUnwindTest, ZeroFramePointerEndsTheWalkAfterTheCurrentFrame) {
  ZIRCRSThreadContext registers = registersAt(kThreadPC, slot(0), 0);
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
  EXPECT_THAT(walk(&unwind), ElementsAre(Frame{kThreadPC, 0}));
  EXPECT_THAT(log_.contents(), HasSubstr("] FP is zero, aborting unwind\n"));
}

TEST_F(ZIRCRSUnwindTest, StepFromTheFirstFrameTakesAReturnAddressFoundBelowTheFramePointer) {
  // An image the live table knows, and a word inside it between the stack and frame pointers:
  // the thread stopped before its function set up a frame.
  constexpr std::uintptr_t kImageBase = 0x50000;
  constexpr std::uintptr_t kInImage = kImageBase + 0x10;
  _zircrs_context.readonly->initialized = true;
  log_.writable().binaryImage.nodes[0] = {kImageBase, 0x1000, 0, 0, 0};
  stack_[0] = 0x1234;
  stack_[1] = kInImage;
  frame(2, 4, kReturnA);
  frame(4, 0, kReturnB);
  ZIRCRSThreadContext registers = registersAt(kThreadPC, slot(0), slot(2));
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));

  ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
  ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
  EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), kInImage);
  // The caller's stack pointer lies past the return address the scan found, where the caller's
  // own tables would expect it; the frame-pointer chain goes on from where it was.
  EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&unwind.registers), slot(2));
  EXPECT_EQ(ZIRCRSThreadContextGetFramePointer(&unwind.registers), slot(2));
  EXPECT_THAT(walk(&unwind), ElementsAre(Frame{kReturnA, 0}, Frame{kReturnB, 0}));

  const std::string log = log_.contents();
  EXPECT_THAT(log, HasSubstr("INFO  [ZIRCRSUnwindWithFramePointer:"));
  EXPECT_THAT(log, HasSubstr("] Attempting stack scan\n"));
  EXPECT_THAT(log, ContainsRegex("TRACE \\[ZIRCRSUnwindFirstExecutableAddress:[0-9]+\\] Checking "
                                 "address 0x[0-9a-f]+ => 0x1234\n"));
  EXPECT_THAT(log, ContainsRegex("TRACE \\[ZIRCRSUnwindFirstExecutableAddress:[0-9]+\\] Checking "
                                 "address 0x[0-9a-f]+ => 0x50010\n"));
  EXPECT_THAT(log, ContainsRegex("INFO  \\[ZIRCRSUnwindWithStackScan:[0-9]+\\] Stack scan "
                                 "successful\n"));

  // The words from the frame pointer on are not looked at.
  EXPECT_FALSE(ZIRCRSUnwindFirstExecutableAddress(slot(0), slot(1), &stack_[31]));
  std::uintptr_t found = 0;
  EXPECT_TRUE(ZIRCRSUnwindFirstExecutableAddress(slot(0), slot(2), &found));
  EXPECT_EQ(found, kInImage);
  // The first word is examined even with the stack pointer at or past the frame pointer.
  EXPECT_TRUE(ZIRCRSUnwindFirstExecutableAddress(slot(1), slot(0), &found));
  EXPECT_EQ(found, kInImage);
}

// A saved frame pointer that does not lead up the stack (the stack grows down) ends the walk at
// its frame, where the frames before it stay: pointing at its own frame, two frames pointing at
// each other, one pointing below itself. Followed, each would go round to the frame limit. With a
// return address in a known image the frame's caller is still taken, and the walk ends there.
TEST_F(ZIRCRSUnwindTest, SavedFramePointerThatDoesNotLeadUpTheStackEndsTheWalk) {
  constexpr std::uintptr_t kImageBase = 0x50000;
  constexpr std::uintptr_t kInImage = kImageBase + 0x10;
  struct Case {
    const char* name;
    // Where the last good frame (at stack_[2] or stack_[4]) leads, as a slot index.
    std::size_t badFrame;
    std::size_t savedFramePointer;
    std::vector<Frame> frames;
    // What the bad frame returns to.
    std::uintptr_t returnAddress = kReturnC;
  } const cases[] = {
      {"points at its own frame", 4, 4, {{kThreadPC, 0}, {kReturnA, 0}}},
      {"two frames point at each other", 4, 2, {{kThreadPC, 0}, {kReturnA, 0}}},
      {"points below itself", 6, 2, {{kThreadPC, 0}, {kReturnA, 0}, {kReturnB, 0}}},
      // Its caller keeps no frame pointer of its own: the saved word is only what its rbp held,
      // and the return address leads on. The frame that word points at lies below the caller's
      // stack pointer: no step follows it.
      {"points at its own frame, returning into an image",
       4,
       4,
       {{kThreadPC, 0}, {kReturnA, 0}, {kInImage, 0}},
       kInImage},
      {"points below itself, returning into an image",
       6,
       2,
       {{kThreadPC, 0}, {kReturnA, 0}, {kReturnB, 0}, {kInImage, 0}},
       kInImage},
  };
  _zircrs_context.readonly->initialized = true;
  log_.writable().binaryImage.nodes[0] = {kImageBase, 0x1000, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(std::begin(stack_), std::end(stack_), 0);
    frame(2, 4, kReturnA);
    if (c.badFrame == 6) frame(4, 6, kReturnB);
    stack_[c.badFrame] = slot(c.savedFramePointer);
    stack_[c.badFrame + 1] = c.returnAddress;
    ZIRCRSThreadContext registers = registersAt(kThreadPC, slot(0), slot(2));
    ZIRCRSUnwindContext unwind;
    ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
    const std::size_t logged = log_.contents().size();

    std::vector<Frame> frames;
    while (frames.size() < 100 && ZIRCRSUnwindNextFrame(&unwind)) {
      frames.push_back(
          {ZIRCRSUnwindContextCurrentPC(&unwind), ZIRCRSUnwindContextRepeatCount(&unwind)});
    }
    EXPECT_EQ(frames, c.frames);
    const std::string log = log_.contents().substr(logged);
    if (c.returnAddress == kInImage) {
      EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSCompactUnwindBPFrame:[0-9]+\\] Error: frame "
                                     "pointer " +
                                     hexText(slot(c.savedFramePointer)) +
                                     " lies below the stack pointer " +
                                     hexText(slot(c.badFrame + 2)) + "\n"));
    } else {
      EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSCompactUnwindBPFrame:[0-9]+\\] Error: saved "
                                     "frame pointer " +
                                     hexText(slot(c.savedFramePointer)) + " is not above " +
                                     hexText(slot(c.badFrame)) + "\n"));
    }
    EXPECT_THAT(log, HasSubstr("] Unable to use frame pointer\n"));
  }
}

// The scan on the step from the first frame looks at a bounded number of words, however far
// above the stack pointer the frame pointer lies (a first function that uses rbp for something
// else), or with a frame pointer below the stack pointer, which bounds nothing, with one line for
// each word it looks at; the frame pointer takes over after it when it can.
TEST_F(ZIRCRSUnwindTest, StackScanLooksAtABoundedNumberOfWords) {
  constexpr std::uintptr_t kImageBase = 0x50000;
  constexpr std::uintptr_t kInImage = kImageBase + 0x10;
  _zircrs_context.readonly->initialized = true;
  log_.writable().binaryImage.nodes[0] = {kImageBase, 0x1000, 0, 0, 0};
  // A stack of 32 KiB whose frame pointer lies at its top, or its first words.
  constexpr std::size_t kWords = 4096;
  constexpr std::size_t kFramePointerAt = kWords - 2;
  constexpr std::size_t kStackPointerAt = 16;
  static_assert(kZIRCRSUnwindStackScanWords < kFramePointerAt - kStackPointerAt);
  struct Case {
    std::size_t codeAddressAt;
    bool found;
    bool framePointerBelow;
  } const cases[] = {
      {kZIRCRSUnwindStackScanWords - 1, true, false},
      {kZIRCRSUnwindStackScanWords, false, false},
      {kZIRCRSUnwindStackScanWords - 1, true, true},
      {kZIRCRSUnwindStackScanWords, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code address at word " << c.codeAddressAt
                                    << (c.framePointerBelow ? ", frame pointer below" : ""));
    std::vector<std::uintptr_t> words(kWords, 0);
    words[kStackPointerAt + c.codeAddressAt] = kInImage;
    words[kFramePointerAt + 1] = kReturnA;
    const std::uintptr_t start = addressOf(&words[kStackPointerAt]);
    const std::uintptr_t framePointer =
        addressOf(&words[c.framePointerBelow ? 0 : kFramePointerAt]);
    const std::size_t logged = log_.contents().size();

    std::uintptr_t found = 0;
    std::uintptr_t foundAt = 0;
    EXPECT_EQ(ZIRCRSUnwindFirstExecutableAddress(start, framePointer, &found, nullptr, &foundAt),
              c.found);
    if (c.found) {
      EXPECT_EQ(found, kInImage);
      EXPECT_EQ(foundAt, addressOf(&words[kStackPointerAt + c.codeAddressAt]));
    }
    const std::string log = log_.contents().substr(logged);
    std::size_t lines = 0;
    for (std::size_t at = log.find("Checking"); at != std::string::npos;
         at = log.find("Checking", at + 1)) {
      ++lines;
    }
    // Up to the code address, or the whole bound.
    EXPECT_EQ(lines, kZIRCRSUnwindStackScanWords) << "one line per word looked at";
    const std::uintptr_t last = addressOf(&words[kStackPointerAt + kZIRCRSUnwindStackScanWords - 1]);
    EXPECT_THAT(log, HasSubstr("] Checking address " + hexText(last) + " => " +
                               (c.found ? hexText(kInImage) : "0x0") + "\n"));

    // In a walk: the word found, with the stack pointer past it; or else the frame pointer's
    // return address, where it lies above the stack pointer.
    ZIRCRSThreadContext registers = registersAt(kThreadPC, start, framePointer);
    ZIRCRSUnwindContext unwind;
    ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
    ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
    const bool stepped = ZIRCRSUnwindNextFrame(&unwind);
    EXPECT_EQ(stepped, c.found || !c.framePointerBelow);
    if (c.found) {
      EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), kInImage);
      EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&unwind.registers), foundAt + 8);
    } else if (stepped) {
      EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), kReturnA);
    }
  }
}

TEST_F(ZIRCRSUnwindTest, WalkStopsAtTheFrameLimit) {
  frame(2, 4, kReturnA);
  ZIRCRSThreadContext registers = registersAt(kThreadPC, slot(0), slot(2));
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
  unwind.frameCount = kZIRCRSUnwindMaxFrames - 1;
  EXPECT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
  EXPECT_EQ(unwind.frameCount, kZIRCRSUnwindMaxFrames);
  EXPECT_FALSE(ZIRCRSUnwindNextFrame(&unwind));
  EXPECT_THAT(log_.contents(), ContainsRegex("WARN  \\[ZIRCRSUnwindNextFrameUsingAllStrategies:[0-"
                                             "9]+\\] Exceeded maximum number of frames\n"));
  EXPECT_EQ(kZIRCRSUnwindMaxFrames, 600000u);
}

// An image of the test's own whose compact tables give the functions from offset 0x100 to
// 0x200 one encoding.
class CompactTablesImage {
 public:
  static constexpr std::size_t kTables = 0x800;

  explicit CompactTablesImage(std::uint32_t encoding) {
    const std::uint32_t header[7] = {1, 28, 1, 32, 0, 32, 2};
    const std::uint32_t index[6] = {0x100, 56, 0, 0x200, 0, 0};
    const std::uint16_t pageHeader[6] = {3, 0, 12, 1, 16, 0};
    const std::uint32_t pageEntry = 0;
    std::memcpy(bytes_ + kTables, header, sizeof header);
    std::memcpy(bytes_ + kTables + 28, &encoding, 4);
    std::memcpy(bytes_ + kTables + 32, index, sizeof index);
    std::memcpy(bytes_ + kTables + 56, pageHeader, sizeof pageHeader);
    std::memcpy(bytes_ + kTables + 68, &pageEntry, 4);
  }
  CompactTablesImage(const CompactTablesImage&) = delete;
  CompactTablesImage& operator=(const CompactTablesImage&) = delete;

  std::uintptr_t base() const { return addressOf(bytes_); }
  std::uintptr_t tables() const { return base() + kTables; }
  // A PC in the functions the tables describe.
  std::uintptr_t inFunction() const { return base() + 0x110; }
  void setVersion(std::uint32_t version) { std::memcpy(bytes_ + kTables, &version, 4); }
  // The image in the live image table, with its tables (0: none).
  void load(ZIRCRSWritableContext& writable, std::uintptr_t unwindInfo) const {
    _zircrs_context.readonly->initialized = true;
    writable.binaryImage.nodes[0] = {base(), sizeof bytes_, 0, unwindInfo, 0};
  }

 private:
  alignas(16) std::uint8_t bytes_[0x1000] = {};
};

// The image of the step's PC chooses the strategy: its compact unwind tables when it has them,
// else (its call-frame information and then) the frame pointer, which also takes over when the
// PC lies in no known image or the tables cannot be read.
TEST_F(ZIRCRSUnwindTest, StepTakesTheStrategyOfTheImageThatHoldsThePC) {
  // The functions keep no frame pointer and return through the second word of a 16-byte frame.
  CompactTablesImage image(kZIRCRSCompactUnwindModeFramelessImmediate | (2u << 16));
  const std::uintptr_t base = image.base();
  const std::uintptr_t inFunction = image.inFunction();

  struct Case {
    const char* name;
    std::uintptr_t pc;
    // The node's unwindInfo, 0 for none; and the tables' version.
    std::uintptr_t unwindInfo;
    std::uint32_t version;
    std::uintptr_t caller;
    // The step's line in the diagnostic log: its level and message.
    const char* level;
    std::string message;
  } const cases[] = {
      {"in no image", kThreadPC, 0, 1, kReturnB, "WARN ", "Unable to find binary for 0x6000"},
      {"image without tables", inFunction, 0, 1, kReturnB, "TRACE",
       "Binary image at " + hexText(base) + " has no unwind info"},
      {"unreadable tables", inFunction, image.tables(), 2, kReturnB, "ERROR",
       "Unable to read unwind info"},
      {"compact tables", inFunction, image.tables(), 1, kReturnA, "TRACE",
       "Binary image for " + hexText(inFunction) + " at " + hexText(base)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image.setVersion(c.version);
    image.load(log_.writable(), c.unwindInfo);
    // The frameless frame returns to A; the frame pointer leads to B.
    stack_[0] = 0x1234;
    stack_[1] = kReturnA;
    frame(4, 0, kReturnB);
    ZIRCRSThreadContext registers = registersAt(c.pc, slot(0), slot(4));
    ZIRCRSUnwindContext unwind;
    ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
    const std::size_t logged = log_.contents().size();

    ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
    EXPECT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
    EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), c.caller);
    if (c.caller == kReturnA) {
      EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&unwind.registers), slot(2));
    }
    const std::string log = log_.contents().substr(logged);
    EXPECT_THAT(log, ContainsRegex(std::string(c.level) +
                                   " \\[ZIRCRSUnwindWithCompactUnwindInfo:[0-9]+\\] " + c.message +
                                   "\n"));
    // Only a step the image's tables could not take falls back to the frame pointer.
    EXPECT_EQ(log.find("Attempting stack scan") != std::string::npos, c.caller == kReturnB) << log;
  }
}

// A strategy that gives up half-way leaves nothing behind: the frame pointer takes over from the
// frame's own registers, and a step that no strategy can take ends the walk with them, writing
// no frame. Here the compact tables' frameless step restores the frame pointer saved in the
// frame, then finds no return address beside it; the frame pointer it restored leads to a frame
// of its own, which the walk must not take.
TEST_F(ZIRCRSUnwindTest, StepThatNoStrategyCanTakeLeavesTheFramesRegisters) {
  // A 16-byte frame: rbp saved in the first word, the return address in the second.
  const CompactTablesImage image(kZIRCRSCompactUnwindModeFramelessImmediate | (2u << 16) |
                                 (1u << 10) | 5u);
  image.load(log_.writable(), image.tables());
  struct Case {
    const char* name;
    // What the frame at the thread's frame pointer (stack_[8]) saved.
    std::uintptr_t savedFramePointer;
    std::vector<Frame> frames;
  } const cases[] = {
      {"the frame pointer takes over", 0, {{image.inFunction(), 0}, {kReturnB, 0}}},
      {"the frame pointer fails too", slot(6), {{image.inFunction(), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(std::begin(stack_), std::end(stack_), 0);
    // The frameless frame: a saved rbp that leads to the frame at stack_[4], no return address.
    stack_[0] = slot(4);
    stack_[1] = 0;
    frame(4, 0, kReturnC);
    stack_[8] = c.savedFramePointer;
    stack_[9] = kReturnB;
    ZIRCRSThreadContext registers = registersAt(image.inFunction(), slot(0), slot(8));
    ZIRCRSUnwindContext unwind;
    ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
    const std::size_t logged = log_.contents().size();

    EXPECT_EQ(walk(&unwind), c.frames);
    const std::string log = log_.contents().substr(logged);
    EXPECT_THAT(log, HasSubstr("] Error: computed PC is invalid\n"));
    if (c.frames.size() == 1) {
      EXPECT_EQ(std::memcmp(&unwind.registers, &registers, sizeof registers), 0);
      EXPECT_THAT(log, HasSubstr("] Unable to use frame pointer\n"));
    }
  }
}

// An image unloaded and another one loaded at its address while a walk goes on (as when the
// thread that records an exception walks while the others run): the live image table gives the
// new one a slot of its own, and the next step reads its tables, not what the walk kept of the
// old one's, though the new index lies where the old one did.
TEST_F(ZIRCRSUnwindTest, ImageLoadedWhereAnotherWasUnloadedIsReadAfresh) {
  crash_test_support::EhFrameTestImage image(3);
  ASSERT_TRUE(image.mapped());
  const std::uintptr_t function = image.at(0x1800);
  const crash_test_support::EhFrameTestImage::Layout layout{0x200, 0x400, image.size()};
  // def_cfa_offset: the first image's function returns through stack_[1], the second one's
  // through stack_[4] (the first one's rules would take stack_[3]).
  ASSERT_TRUE(image.write(layout, {{function, 0x100, {0x0E, 16}}}));
  _zircrs_context.readonly->initialized = true;
  ZIRCRSBinaryImageNode* nodes = log_.writable().binaryImage.nodes;
  nodes[0] = {image.base(), image.size(), image.index(), 0, 0};
  stack_[1] = function + 0x21;
  stack_[3] = kReturnB;
  stack_[4] = kReturnA;
  ZIRCRSThreadContext registers = registersAt(function + 0x10, slot(0), 0);
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
  ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
  ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
  EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), function + 0x21);

  nodes[0].size = 0;
  nodes[0].ehFrame = 0;
  ASSERT_TRUE(image.write(layout, {{function, 0x100, {0x0E, 24}}}));
  nodes[1] = {image.base(), image.size(), image.index(), 0, 0};
  ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
  EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), kReturnA);
  EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&unwind.registers), slot(5));
}

// The walks of one crash after the first keep the images' tables as the first read them, so that
// a library's tables are read once per crash, but read each stack afresh: here the image's pages
// turn unreadable after the first walk and the return address on the stack changes. A later
// walk of the crash still steps by the tables, and finds the new return address; a walk set up
// afresh has no tables to step by.
TEST_F(ZIRCRSUnwindTest, LaterWalksOfACrashKeepTheTablesButNotTheStacks) {
  crash_test_support::EhFrameTestImage image(3);
  ASSERT_TRUE(image.mapped());
  const std::uintptr_t function = image.at(0x1800);
  ASSERT_TRUE(image.write({0x200, 0x400, image.size()}, {{function, 0x100, {0x0E, 16}}}));
  _zircrs_context.readonly->initialized = true;
  log_.writable().binaryImage.nodes[0] = {image.base(), image.size(), image.index(), 0, 0};
  stack_[1] = kReturnA;
  const ZIRCRSThreadContext registers = registersAt(function + 0x10, slot(0), 0);
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
  EXPECT_EQ(walk(&unwind), (std::vector<Frame>{{function + 0x10, 0}, {kReturnA, 0}}));

  ASSERT_EQ(mprotect(reinterpret_cast<void*>(image.base()), image.size(), PROT_NONE), 0);
  stack_[1] = kReturnB;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUpForNextWalk(&unwind, &registers));
  EXPECT_EQ(walk(&unwind), (std::vector<Frame>{{function + 0x10, 0}, {kReturnB, 0}}));

  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
  EXPECT_EQ(walk(&unwind), (std::vector<Frame>{{function + 0x10, 0}}));
  ASSERT_EQ(
      mprotect(reinterpret_cast<void*>(image.base()), image.size(), PROT_READ | PROT_WRITE), 0);
}

// ---- Walks over the program's own code ------------------------------------------------------

using crash_test_support::UnwindParkedChain;

// The chain of unwind_test_chain.h without frame pointers: only the program's call-frame
// information describes its frames.
__attribute__((noinline, noclone, optimize("omit-frame-pointer"), no_sanitize("thread"))) void
dwarfChainC(UnwindParkedChain* chain) {
  chain->returnAddresses[0] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  __atomic_store_n(&chain->arrived, 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&chain->released, __ATOMIC_ACQUIRE) == 0) __builtin_ia32_pause();
}

__attribute__((noinline, noclone, optimize("omit-frame-pointer"), no_sanitize("thread"))) void
dwarfChainB(UnwindParkedChain* chain) {
  chain->returnAddresses[1] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  dwarfChainC(chain);
  // Work after the call keeps it a call: a jump in its place would leave no frame of b.
  asm volatile("" ::: "memory");
}

__attribute__((noinline, noclone, optimize("omit-frame-pointer"), no_sanitize("thread"))) void
dwarfChainA(UnwindParkedChain* chain) {
  chain->returnAddresses[2] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  dwarfChainB(chain);
  asm volatile("" ::: "memory");
}

// How far past its first byte a PC may lie and still be in one of the functions a thread parks
// in: a few dozen bytes of code in an optimised build, several hundred with the sanitizers.
constexpr std::uintptr_t kChainFunctionSizeBound = 1024;

template <typename Function> bool liesInFunction(std::uintptr_t pc, Function* function) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(function);
  return pc >= start && pc - start < kChainFunctionSizeBound;
}

// A thread parked in c of a chain, let go and joined however the test ends. Its id is published
// before the chain starts, whose arrival the thread checker does not see.
class ParkedThread {
 public:
  explicit ParkedThread(void (*chainA)(UnwindParkedChain*))
      : thread_([this, chainA] {
          id_ = gettid();
          __atomic_store_n(&started_, 1, __ATOMIC_RELEASE);
          chainA(&chain_);
        }) {
    while (__atomic_load_n(&started_, __ATOMIC_ACQUIRE) == 0 ||
           __atomic_load_n(&chain_.arrived, __ATOMIC_ACQUIRE) == 0) {
      std::this_thread::yield();
    }
  }
  ~ParkedThread() {
    __atomic_store_n(&chain_.released, 1, __ATOMIC_RELEASE);
    thread_.join();
  }
  pid_t id() const { return id_; }
  const UnwindParkedChain& chain() const { return chain_; }

 private:
  UnwindParkedChain chain_{};
  pid_t id_ = 0;
  int started_ = 0;
  std::thread thread_;
};

// A walk of a thread stopped by the capture signal, as the crash-time recorder walks it. Taken
// with the other threads stopped, so without allocating (one of them may hold the allocator's
// lock) into a fixed array.
struct CapturedWalk {
  bool stateTaken = false;
  std::uintptr_t stoppedPC = 0;
  std::size_t count = 0;
  std::uintptr_t frames[128] = {};

  std::vector<std::uintptr_t> firstFrames(std::size_t n) const {
    return {frames, frames + std::min(n, count)};
  }
};

CapturedWalk walkStoppedThread(pid_t thread) {
  CapturedWalk walk;
  ZIRCRSProcess process{};
  if (!ZIRCRSProcessInit(&process, gettid(), nullptr)) return walk;
  // Another thread of the test program may keep the signal out; the parked one answers.
  ZIRCRSProcessSuspendOtherThreads(&process);
  ZIRCRSThreadContext registers;
  walk.stateTaken = ZIRCRSProcessGetThreadState(&process, thread, &registers);
  if (walk.stateTaken) {
    walk.stoppedPC = ZIRCRSThreadContextGetPC(&registers);
    ZIRCRSUnwindContext unwind;
    ZIRCRSUnwindContextSetUp(&unwind, &registers);
    while (walk.count < std::size(walk.frames) && ZIRCRSUnwindNextFrame(&unwind)) {
      walk.frames[walk.count++] = ZIRCRSUnwindContextCurrentPC(&unwind);
    }
  }
  ZIRCRSProcessResumeOtherThreads(&process);
  return walk;
}

// With the live image table filled from the loader's list of this program's images, as the
// crash-time recorder fills it before it writes the threads.
class ZIRCRSUnwindLoadedImagesTest : public ZIRCRSUnwindTest {
 protected:
  void SetUp() override {
    _zircrs_context.readonly->initialized = true;
    _zircrs_context.readonly->binaryImagePath = imagesPath_.c_str();
    ASSERT_GT(ZIRCRSBinaryImageRecordCrashTimeImages(), 0u);
    ZIRCRSBinaryImageNode program{};
    ASSERT_TRUE(ZIRCRSBinaryImageSafeFindImageForAddress(
        reinterpret_cast<std::uintptr_t>(dwarfChainC), &program));
    ASSERT_GE(program.ehFrame, 4096u) << "the test program has no .eh_frame_hdr";
  }

  const std::string imagesPath_ = (home_.path() / "binary_images.clsrecord").string();
};

TEST_F(ZIRCRSUnwindLoadedImagesTest, WalksAStoppedThreadThroughItsCallFrameInformation) {
  const ParkedThread parked(dwarfChainA);
  const CapturedWalk walk = walkStoppedThread(parked.id());

  ASSERT_TRUE(walk.stateTaken);
  EXPECT_TRUE(liesInFunction(walk.stoppedPC, dwarfChainC));
  // c, then where c returns in b, where b returns in a, where a returns in the thread's body: b
  // and a keep no frame pointer, so only the call-frame information finds their callers.
  const UnwindParkedChain& chain = parked.chain();
  EXPECT_THAT(walk.firstFrames(4), ElementsAre(walk.stoppedPC, chain.returnAddresses[0],
                                               chain.returnAddresses[1], chain.returnAddresses[2]));
  EXPECT_LT(walk.count, std::size(walk.frames));
  // The step from the thread's own frame needed no scan of its stack.
  EXPECT_THAT(log_.contents(), Not(HasSubstr("Attempting stack scan")));
}

TEST_F(ZIRCRSUnwindLoadedImagesTest,
       WalksAStoppedThreadWithoutCallFrameInformationByFramePointers) {
  const ParkedThread parked(crash_test_support::unwindFramePointerChainA);
  const CapturedWalk walk = walkStoppedThread(parked.id());

  ASSERT_TRUE(walk.stateTaken);
  EXPECT_TRUE(liesInFunction(walk.stoppedPC, crash_test_support::unwindFramePointerChainC));
  const UnwindParkedChain& chain = parked.chain();
  EXPECT_THAT(walk.firstFrames(4), ElementsAre(walk.stoppedPC, chain.returnAddresses[0],
                                               chain.returnAddresses[1], chain.returnAddresses[2]));
  EXPECT_LT(walk.count, std::size(walk.frames));
  // The program's image was asked first and had nothing for c; the frame pointer took over.
  ZIRCRSBinaryImageNode program{};
  ASSERT_TRUE(ZIRCRSBinaryImageSafeFindImageForAddress(walk.stoppedPC, &program));
  const std::string log = log_.contents();
  EXPECT_THAT(log, HasSubstr("] Binary image at " + hexText(program.baseAddress) +
                             " has no unwind info\n"));
  EXPECT_THAT(log, ContainsRegex("INFO  \\[ZIRCRSUnwindWithFramePointer:[0-9]+\\] Attempting "
                                 "stack scan\n"));
}

// Calls the function with the chain while rbp holds a small number, as a function that keeps no
// frame pointer of its own uses rbp for a value: the frame-pointer chain below it saves that
// number as its caller's frame pointer. Its own call-frame information says where it saved rbp.
asm(R"(
    .pushsection .text
    .p2align 4
    .type zircrsUnwindTestCallWithValueInRbp, @function
zircrsUnwindTestCallWithValueInRbp:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbp, -16
    movq $0x1f, %rbp
    call *%rsi
    popq %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size zircrsUnwindTestCallWithValueInRbp, . - zircrsUnwindTestCallWithValueInRbp
    .popsection
)");
extern "C" void zircrsUnwindTestCallWithValueInRbp(UnwindParkedChain* chain,
                                                   void (*function)(UnwindParkedChain*));

// The C library's backtrace taken where the chain under the value in rbp starts, published to
// the test's thread by its count (the chain's arrival, which follows, the thread checker does not
// see).
void* gValueInRbpBacktrace[64];
int gValueInRbpBacktraceCount = 0;

__attribute__((noinline, noclone)) void chainUnderAValueInRbp(UnwindParkedChain* chain) {
  const int count =
      backtrace(gValueInRbpBacktrace, static_cast<int>(std::size(gValueInRbpBacktrace)));
  __atomic_store_n(&gValueInRbpBacktraceCount, count, __ATOMIC_RELEASE);
  zircrsUnwindTestCallWithValueInRbp(chain, crash_test_support::unwindFramePointerChainA);
  asm volatile("" ::: "memory");
}

// A frame without call-frame information whose caller keeps no frame pointer: the word the frame
// saved is no frame pointer, but its return address leads to the caller, whose own tables lead on
// down to the thread's first function, as the C library's backtrace found them before the chain.
TEST_F(ZIRCRSUnwindLoadedImagesTest, WalksOnPastAFrameWithoutTablesWhoseCallerKeepsNoFramePointer) {
  // backtrace loads its unwinder on its first call, which must not happen while threads stop.
  void* warmUp[4];
  ASSERT_GT(backtrace(warmUp, 4), 0);
  const ParkedThread parked(chainUnderAValueInRbp);
  const CapturedWalk walk = walkStoppedThread(parked.id());

  ASSERT_TRUE(walk.stateTaken);
  const UnwindParkedChain& chain = parked.chain();
  ASSERT_GT(walk.count, 5u) << log_.contents();
  EXPECT_THAT(walk.firstFrames(4), ElementsAre(walk.stoppedPC, chain.returnAddresses[0],
                                               chain.returnAddresses[1], chain.returnAddresses[2]));
  EXPECT_TRUE(liesInFunction(walk.frames[4], chainUnderAValueInRbp));
  // The rest is the backtrace's, from the return out of the function that took it.
  const std::vector<std::uintptr_t> below(walk.frames + 5, walk.frames + walk.count);
  std::vector<std::uintptr_t> expected;
  const int backtraceCount = __atomic_load_n(&gValueInRbpBacktraceCount, __ATOMIC_ACQUIRE);
  for (int i = 0; i < backtraceCount; ++i) {
    expected.push_back(addressOf(gValueInRbpBacktrace[i]));
  }
  const auto from = std::find(expected.begin(), expected.end(), below.front());
  ASSERT_NE(from, expected.end());
  EXPECT_GT(from - expected.begin(), 0);
  EXPECT_EQ(below, std::vector<std::uintptr_t>(from, expected.end()));
  EXPECT_THAT(log_.contents(), Not(HasSubstr("is not above")));
}

// A function whose frame the test lays out itself: it pushes rbx, and its call-frame information
// says so from the instruction after the push on.
asm(R"(
    .pushsection .text
    .p2align 4
    .type zircrsUnwindTestPushingFunction, @function
zircrsUnwindTestPushingFunction:
    .cfi_startproc
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -16
zircrsUnwindTestAfterPush:
    popq %rbx
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size zircrsUnwindTestPushingFunction, . - zircrsUnwindTestPushingFunction
    .popsection
)");
extern "C" const char zircrsUnwindTestPushingFunction[];
extern "C" const char zircrsUnwindTestAfterPush[];

// The step from the first frame takes the rules in force at the very instruction where the
// thread stopped, not those of the byte before as for a return address: at a function's first
// instruction (a stack overflow faults there) and right after a push in its prologue.
TEST_F(ZIRCRSUnwindLoadedImagesTest, FirstStepTakesTheRulesInForceWhereTheThreadStopped) {
  constexpr std::uintptr_t kSavedRbx = 0x5555;
  struct Case {
    const char* name;
    const char* pc;
    // Where the return address lies, past the pushed rbx or not.
    std::size_t returnSlot;
  } const cases[] = {
      {"at the first instruction", zircrsUnwindTestPushingFunction, 0},
      {"after the push", zircrsUnwindTestAfterPush, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack_[0] = kSavedRbx;
    stack_[c.returnSlot] = kReturnA;
    ZIRCRSThreadContext registers = registersAt(addressOf(c.pc), slot(0), 0);
    registers.ss.rbx = 0x9999;
    ZIRCRSUnwindContext unwind;
    ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));

    ASSERT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
    EXPECT_TRUE(ZIRCRSUnwindNextFrame(&unwind));
    EXPECT_EQ(ZIRCRSUnwindContextCurrentPC(&unwind), kReturnA);
    EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&unwind.registers), slot(c.returnSlot + 1));
    EXPECT_EQ(unwind.registers.ss.rbx, c.returnSlot == 1 ? kSavedRbx : 0x9999u);
  }
}

// A function whose call-frame information says its return address is undefined, as the first
// function of a thread or of the program says it.
asm(R"(
    .pushsection .text
    .p2align 4
    .type zircrsUnwindTestOutermostFunction, @function
zircrsUnwindTestOutermostFunction:
    .cfi_startproc
    .cfi_undefined rip
    nop
zircrsUnwindTestInOutermost:
    nop
    ret
    .cfi_endproc
    .size zircrsUnwindTestOutermostFunction, . - zircrsUnwindTestOutermostFunction
    .popsection
)");
extern "C" const char zircrsUnwindTestInOutermost[];

// The outermost frame ends the walk after itself, quietly: no caller is made up from its frame
// pointer, which here leads to a frame that looks like one.
TEST_F(ZIRCRSUnwindLoadedImagesTest, UndefinedReturnAddressEndsTheWalkAtTheOutermostFrame) {
  frame(2, 0, kReturnA);
  ZIRCRSThreadContext registers =
      registersAt(addressOf(zircrsUnwindTestInOutermost), slot(0), slot(2));
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));
  const std::size_t logged = log_.contents().size();

  EXPECT_THAT(walk(&unwind), ElementsAre(Frame{addressOf(zircrsUnwindTestInOutermost), 0}));
  const std::string log = log_.contents().substr(logged);
  EXPECT_THAT(log, HasSubstr("] Return address undefined: outermost frame\n"));
  EXPECT_THAT(log, Not(HasSubstr("Failed to advance")));
  EXPECT_THAT(log, Not(HasSubstr("Attempting stack scan")));
}

// ---- Walks through the C and C++ libraries -------------------------------------------------

// A thread parked in a chain of calls through library code. At the park point it takes the C
// library's own backtrace, notes where the function it parks in returns to, says it has arrived
// and waits until the test lets it go.
struct LibraryPark {
  pid_t thread;
  int arrived;
  int released;
  // A byte written here ends a wait in poll.
  int wakeUp[2];
  std::uintptr_t returnAddress;
  void* backtrace[128];
  int backtraceCount;
};

// The park that chains with no room for an argument (a qsort comparator, a signal handler) reach.
LibraryPark* gLibraryPark = nullptr;

__attribute__((noinline, noclone)) void parkSpinning(LibraryPark* park) {
  park->backtraceCount = backtrace(park->backtrace, static_cast<int>(std::size(park->backtrace)));
  park->returnAddress = addressOf(__builtin_return_address(0));
  __atomic_store_n(&park->arrived, 1, __ATOMIC_RELEASE);
  // The flag is read by an instruction of this function's own, which the thread checker leaves
  // alone: with its call in the loop, the thread would stop inside the checker's runtime, above
  // this function, nearly every time.
  for (;;) {
    int released = 0;
    asm volatile("movl %1, %0" : "=r"(released) : "m"(park->released) : "memory");
    if (released != 0) break;
    __builtin_ia32_pause();
  }
}

// Blocks in the C library, as an idle event loop does.
__attribute__((noinline, noclone)) void parkInPoll(LibraryPark* park) {
  park->backtraceCount = backtrace(park->backtrace, static_cast<int>(std::size(park->backtrace)));
  park->returnAddress = addressOf(__builtin_return_address(0));
  __atomic_store_n(&park->arrived, 1, __ATOMIC_RELEASE);
  pollfd wakeUp{park->wakeUp[0], POLLIN, 0};
  // The capture signal interrupts the wait; only the byte ends it.
  while (poll(&wakeUp, 1, -1) != 1) {
  }
}

// Sorts that park at their last comparison: the sanitizers' own sort wrapper calls the
// comparator before the library sorts, and the last comparison is surely the library's. A dry
// run on the same values counts the comparisons.
int gComparisons = 0;
int gParkAtComparison = 0;

__attribute__((noinline, noclone)) int compareParkingAtTheLast(const void* a, const void* b) {
  if (++gComparisons == gParkAtComparison) parkSpinning(gLibraryPark);
  // Work after the call keeps it a call.
  asm volatile("" ::: "memory");
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

__attribute__((noinline, noclone)) void qsortChain(LibraryPark*) {
  const int unsorted[8] = {8, 3, 6, 1, 7, 2, 5, 4};
  int values[8];
  std::memcpy(values, unsorted, sizeof values);
  gComparisons = 0;
  gParkAtComparison = 0;
  qsort(values, std::size(values), sizeof values[0], compareParkingAtTheLast);
  std::memcpy(values, unsorted, sizeof values);
  gParkAtComparison = gComparisons;
  gComparisons = 0;
  qsort(values, std::size(values), sizeof values[0], compareParkingAtTheLast);
  asm volatile("" ::: "memory");
}

struct ParkingAtTheLastComparison {
  __attribute__((noinline)) bool operator()(int a, int b) const {
    if (++gComparisons == gParkAtComparison) parkSpinning(gLibraryPark);
    asm volatile("" ::: "memory");
    return a < b;
  }
};

__attribute__((noinline, noclone)) void sortChain(LibraryPark*) {
  const std::vector<int> unsorted = {8, 3, 6, 1, 7, 2, 5, 4, 20, 11, 19, 13, 18, 12, 17, 14, 9};
  std::vector<int> values = unsorted;
  gComparisons = 0;
  gParkAtComparison = 0;
  std::sort(values.begin(), values.end(), ParkingAtTheLastComparison{});
  values = unsorted;
  gParkAtComparison = gComparisons;
  gComparisons = 0;
  std::sort(values.begin(), values.end(), ParkingAtTheLastComparison{});
  asm volatile("" ::: "memory");
}

// Through the C++ library's once proxy and the C library's pthread_once.
__attribute__((noinline, noclone)) void callOnceChain(LibraryPark* park) {
  std::once_flag once;
  std::call_once(once, parkSpinning, park);
  asm volatile("" ::: "memory");
}

__attribute__((noinline, noclone)) void pollChain(LibraryPark* park) {
  parkInPoll(park);
  asm volatile("" ::: "memory");
}

// The way abort() goes: raise, then the handler on the signal's frame.
void parkingSignalHandler(int) { parkSpinning(gLibraryPark); }

__attribute__((noinline, noclone)) void raiseChain(LibraryPark*) {
  raise(SIGUSR2);
  asm volatile("" ::: "memory");
}

// Functions that trap where the kernel's signal frame then holds a PC one byte after which
// lies elsewhere: at the very first instruction, right behind a function whose last byte has a
// rule of its own (its push is never popped), and right after a push. Each goes on past its trap
// once the handler has moved the PC over it.
asm(R"(
    .pushsection .text
    .p2align 4
    .type zircrsUnwindTestNeverCalled, @function
zircrsUnwindTestNeverCalled:
    .cfi_startproc
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -16
    ud2
    .cfi_endproc
    .size zircrsUnwindTestNeverCalled, . - zircrsUnwindTestNeverCalled
    .type zircrsUnwindTestTrapAtEntry, @function
zircrsUnwindTestTrapAtEntry:
    .cfi_startproc
    ud2
    ret
    .cfi_endproc
    .size zircrsUnwindTestTrapAtEntry, . - zircrsUnwindTestTrapAtEntry
    .p2align 4
    .type zircrsUnwindTestTrapAfterPush, @function
zircrsUnwindTestTrapAfterPush:
    .cfi_startproc
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -16
    ud2
    popq %rbx
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size zircrsUnwindTestTrapAfterPush, . - zircrsUnwindTestTrapAfterPush
    .popsection
)");
extern "C" void zircrsUnwindTestTrapAtEntry();
extern "C" void zircrsUnwindTestTrapAfterPush();

// Parks in the handler of the trap, on the thread's own stack, then steps over the trap.
void parkingTrapHandler(int, siginfo_t*, void* context) {
  parkSpinning(gLibraryPark);
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP] += 2;  // ud2
}

__attribute__((noinline, noclone)) void trapAtEntryChain(LibraryPark*) {
  zircrsUnwindTestTrapAtEntry();
  asm volatile("" ::: "memory");
}

__attribute__((noinline, noclone)) void trapAfterPushChain(LibraryPark*) {
  zircrsUnwindTestTrapAfterPush();
  asm volatile("" ::: "memory");
}

// A thread started in a chain and parked, let go and joined however the test ends.
class LibraryParkedThread {
 public:
  explicit LibraryParkedThread(void (*chain)(LibraryPark*)) {
    if (pipe(park_.wakeUp) != 0) park_.wakeUp[0] = park_.wakeUp[1] = -1;
    gLibraryPark = &park_;
    thread_ = std::thread([this, chain] {
      park_.thread = gettid();
      chain(&park_);
    });
    while (__atomic_load_n(&park_.arrived, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
  }
  ~LibraryParkedThread() {
    __atomic_store_n(&park_.released, 1, __ATOMIC_RELEASE);
    const char byte = 0;
    if (write(park_.wakeUp[1], &byte, 1) != 1) ADD_FAILURE() << "the parked thread was not woken";
    thread_.join();
    close(park_.wakeUp[0]);
    close(park_.wakeUp[1]);
    gLibraryPark = nullptr;
  }
  LibraryParkedThread(const LibraryParkedThread&) = delete;
  LibraryParkedThread& operator=(const LibraryParkedThread&) = delete;

  const LibraryPark& park() const { return park_; }

 private:
  LibraryPark park_{};
  std::thread thread_;
};

// A code address as its image and offset there, with the dynamic symbol at or before it where
// there is one: two addresses have the same description when they are the same.
std::string describeCodeAddress(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(address), &info) == 0 || info.dli_fname == nullptr) {
    return hexText(address);
  }
  std::string text =
      std::string(info.dli_fname) + "+" + hexText(address - addressOf(info.dli_fbase));
  if (info.dli_sname != nullptr) text += std::string(" (") + info.dli_sname + ")";
  return text;
}

// The frames from the one the park function returns to on, described.
std::vector<std::string> framesBelowThePark(const std::uintptr_t* frames, std::size_t count,
                                            std::uintptr_t returnAddress, std::size_t* index) {
  *index = std::find(frames, frames + count, returnAddress) - frames;
  std::vector<std::string> described;
  for (std::size_t i = *index; i < count; ++i) described.push_back(describeCodeAddress(frames[i]));
  return described;
}

// The crash-time walk of a thread stopped in a chain that passes through the C library, the C++
// library and, with the sanitizers, their wrappers, yields the frames the C library's backtrace
// yields on the thread itself at the same point: the same return addresses, in the same order,
// down to the thread's first function. Only the frames above the park point differ (the wait in
// poll, the backtrace call's own wrapper), and the park function's own address within it.
TEST_F(ZIRCRSUnwindLoadedImagesTest, WalksThroughLibraryCodeAsTheLibrarysOwnBacktrace) {
  // backtrace loads its unwinder on its first call, which must not happen in a signal handler.
  void* warmUp[4];
  ASSERT_GT(backtrace(warmUp, 4), 0);
  struct sigaction handler {};
  handler.sa_handler = parkingSignalHandler;
  sigemptyset(&handler.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &handler, &previous), 0);
  struct sigaction trapHandler {};
  trapHandler.sa_sigaction = parkingTrapHandler;
  trapHandler.sa_flags = SA_SIGINFO;
  sigemptyset(&trapHandler.sa_mask);
  struct sigaction previousTrap {};
  ASSERT_EQ(sigaction(SIGILL, &trapHandler, &previousTrap), 0);

  struct Case {
    const char* name;
    void (*chain)(LibraryPark*);
    void (*parkFunction)(LibraryPark*);
    // Whether the thread stops in a library above the park function.
    bool stopsAbove;
  } const cases[] = {
      {"a qsort comparator", qsortChain, parkSpinning, false},
      {"a std::sort comparator", sortChain, parkSpinning, false},
      {"a std::call_once callable", callOnceChain, parkSpinning, false},
      {"a blocking poll", pollChain, parkInPoll, true},
  // The thread checker runs every handler the program installs from a handler of its own that
  // blocks all signals, so no capture signal reaches a thread inside one: such a thread is
  // written without registers, as any thread that keeps the signal blocked.
#if !VILMO_THREAD_SANITIZER
      {"a signal handler entered through raise", raiseChain, parkSpinning, false},
      // Past the handler, the interrupted function is looked up where it stopped, as the first
      // frame is, not one byte before as a return address is.
      {"a trap at a function's first instruction", trapAtEntryChain, parkSpinning, false},
      {"a trap right after a push", trapAfterPushChain, parkSpinning, false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LibraryParkedThread parked(c.chain);
    const CapturedWalk walk = walkStoppedThread(parked.park().thread);
    ASSERT_TRUE(walk.stateTaken);
    const LibraryPark& park = parked.park();
    std::uintptr_t backtraceFrames[std::size(park.backtrace)];
    const auto backtraceCount = static_cast<std::size_t>(park.backtraceCount);
    for (std::size_t i = 0; i < backtraceCount; ++i) {
      backtraceFrames[i] = addressOf(park.backtrace[i]);
    }

    std::size_t walkIndex = 0;
    std::size_t backtraceIndex = 0;
    const std::vector<std::string> walked =
        framesBelowThePark(walk.frames, walk.count, park.returnAddress, &walkIndex);
    const std::vector<std::string> expected =
        framesBelowThePark(backtraceFrames, backtraceCount, park.returnAddress, &backtraceIndex);
    ASSERT_GT(backtraceIndex, 0u) << "the backtrace holds no return from the park function";
    ASSERT_LT(backtraceIndex, backtraceCount);
    ASSERT_GT(walkIndex, 0u) << "the walk holds no return from the park function";
    EXPECT_EQ(walked, expected);
    EXPECT_LT(walk.count, std::size(walk.frames));
    // The park function's own frame, and what lies above it.
    EXPECT_TRUE(liesInFunction(walk.frames[walkIndex - 1], c.parkFunction));
    EXPECT_TRUE(liesInFunction(backtraceFrames[backtraceIndex - 1], c.parkFunction));
    EXPECT_EQ(walkIndex > 1, c.stopsAbove);
    // The thread's first function, in the C library.
    EXPECT_THAT(expected.back(), HasSubstr("libc.so"));
  }
  EXPECT_EQ(sigaction(SIGUSR2, &previous, nullptr), 0);
  EXPECT_EQ(sigaction(SIGILL, &previousTrap, nullptr), 0);
}

TEST(ZIRCRSUnwindAccessorsTest, CallerStackPointerLiesPastTheSavedFramePointerAndReturnAddress) {
  EXPECT_EQ(ZIRCRSUnwindCallerStackPointer(0x7ffe0000), 0x7ffe0010u);
}

}  // namespace zircrs_unwind_test
