// The stack walk over stacks laid out by the test: the first frame, invalid registers, the
// frame-pointer chain with its repeat counts and its end, the scan on the step from the first
// frame, unreadable frames and the frame limit.
#include "crash/capture/ZIRCRSUnwind.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContext.h"
#include "crash/tests/diagnostic_log_scope.h"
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

TEST_F(ZIRCRSUnwindTest, InvalidPCOrStackPointerCancelsTheWalk) {
  struct Case {
    std::uintptr_t pc;
    std::uintptr_t sp;
  } const cases[] = {{0, slot(0)}, {4095, slot(0)}, {kThreadPC, 0}, {kThreadPC, 4095}, {0, 0}};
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
  // The scan moves neither pointer: the frame-pointer chain goes on from where it was.
  EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&unwind.registers), slot(0));
  EXPECT_EQ(ZIRCRSThreadContextGetFramePointer(&unwind.registers), slot(2));
  EXPECT_THAT(walk(&unwind), ElementsAre(Frame{kReturnA, 0}, Frame{kReturnB, 0}));

  const std::string log = log_.contents();
  EXPECT_THAT(log, HasSubstr("INFO  [ZIRCRSUnwindWithFramePointer:"));
  EXPECT_THAT(log, HasSubstr("] Attempting stack scan\n"));
  EXPECT_THAT(log, ContainsRegex("DEBUG \\[ZIRCRSUnwindFirstExecutableAddress:[0-9]+\\] Checking "
                                 "address 0x[0-9a-f]+ => 0x1234\n"));
  EXPECT_THAT(log, HasSubstr("] Checking for executable 0x50010\n"));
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

TEST(ZIRCRSUnwindAccessorsTest, CallerStackPointerLiesPastTheSavedFramePointerAndReturnAddress) {
  EXPECT_EQ(ZIRCRSUnwindCallerStackPointer(0x7ffe0000), 0x7ffe0010u);
}

}  // namespace zircrs_unwind_test
