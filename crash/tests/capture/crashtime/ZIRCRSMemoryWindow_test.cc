// The walked stack read through a window: each read gives the bytes and the failures a read of
// its own bytes gives, also where the window would run into an unmapped page; and a
// frame-pointer walk up a stack of more than a window, laid out by the test against an unmapped
// page, yields every frame before that page, with one refill per window, and stops at the frame
// the page cuts.
#include "crash/capture/crashtime/ZIRCRSMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/crashtime/ZIRCRSUnwind.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "tests/support/temp_home.h"

namespace zircrs_memory_window_test {

using ::testing::ContainsRegex;

// Three pages of which the first two can be read and written, and the third is unmapped.
class StackEndingAtAnUnmappedPage {
 public:
  StackEndingAtAnUnmappedPage()
      : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
        base_(::mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                     0)) {
    ::munmap(static_cast<char*>(base_) + 2 * page_, page_);
  }
  ~StackEndingAtAnUnmappedPage() { ::munmap(base_, 2 * page_); }
  StackEndingAtAnUnmappedPage(const StackEndingAtAnUnmappedPage&) = delete;
  StackEndingAtAnUnmappedPage& operator=(const StackEndingAtAnUnmappedPage&) = delete;

  bool mapped() const { return base_ != MAP_FAILED; }
  std::uintptr_t at(std::size_t offset) const {
    return reinterpret_cast<std::uintptr_t>(base_) + offset;
  }
  // Where the unmapped page starts.
  std::size_t end() const { return 2 * page_; }
  void store(std::size_t offset, std::uintptr_t word) const {
    std::memcpy(reinterpret_cast<void*>(at(offset)), &word, sizeof word);
  }

 private:
  std::size_t page_;
  void* base_;
};

class ZIRCRSMemoryWindowTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.mapped());
    for (std::size_t offset = 0; offset < stack_.end(); offset += 8) {
      stack_.store(offset, 0x10000 + offset);
    }
  }

  crash_test_support::DiagnosticLogScope log_{home_.path()};
  StackEndingAtAnUnmappedPage stack_;
};

TEST_F(ZIRCRSMemoryWindowTest, ReadsGiveWhatAReadOfTheirOwnBytesGives) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t length;
    bool readable;
  };
  const std::size_t end = stack_.end();
  const Case kCases[] = {
      {"the first word", 0, 8, true},
      {"a word in the window", 64, 8, true},
      {"a read that crosses the window's end", 4090, 16, true},
      {"the last two words before the unmapped page", end - 16, 16, true},
      {"a read whose window would run into the unmapped page", end - 8, 8, true},
      {"a word that crosses into the unmapped page", end - 4, 8, false},
      {"a word in the unmapped page", end, 8, false},
      {"a read longer than the window", 8, kZIRCRSMemoryWindowSize + 8, true},
      {"a read longer than the window into the unmapped page", end - kZIRCRSMemoryWindowSize,
       kZIRCRSMemoryWindowSize + 8, false},
      {"the first word again, after the failures", 0, 8, true},
  };
  // One window through every case, as through a walk.
  ZIRCRSMemoryWindow window;
  ZIRCRSMemoryWindowReset(&window);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> expected(c.length, 0xAA);
    std::vector<std::uint8_t> read(c.length, 0xAA);
    EXPECT_EQ(ZIRCRSReadMemory(stack_.at(c.offset), expected.data(), c.length), c.readable);
    EXPECT_EQ(ZIRCRSMemoryWindowRead(&window, stack_.at(c.offset), read.data(), c.length),
              c.readable);
    if (c.readable) {
      EXPECT_EQ(read, expected);
    }
  }
  // A null pointer's neighbourhood is never read, and an empty read always succeeds.
  std::uintptr_t word = 0;
  EXPECT_FALSE(ZIRCRSMemoryWindowRead(&window, 4088, &word, sizeof word));
  EXPECT_TRUE(ZIRCRSMemoryWindowRead(&window, stack_.at(8), &word, 0));
}

TEST_F(ZIRCRSMemoryWindowTest, FramePointerWalkCrossesWindowsAndStopsAtTheUnmappedPage) {
  // Frames every 200 bytes from the start, up to a frame whose two words end a word short of the
  // unmapped page, whose saved frame pointer points at one more frame, right past it, that the
  // page cuts in two.
  const std::size_t end = stack_.end();
  std::vector<std::size_t> frames;
  for (std::size_t offset = 64; offset + 16 <= end - 24; offset += 200) frames.push_back(offset);
  frames.push_back(end - 24);
  const std::size_t cut = end - 8;
  std::vector<std::uintptr_t> expected = {0x6000};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t next = i + 1 < frames.size() ? frames[i + 1] : cut;
    const std::uintptr_t returnAddress = 0x7000 + 16 * i;
    stack_.store(frames[i], stack_.at(next));
    stack_.store(frames[i] + 8, returnAddress);
    expected.push_back(returnAddress);
  }
  // The scan of the step from the first frame finds no image in the words below it.
  ZIRCRSThreadContext registers{};
  registers.ss.rip = 0x6000;
  registers.ss.rsp = stack_.at(0);
  registers.ss.rbp = stack_.at(frames[0]);
  ZIRCRSUnwindContext unwind;
  ASSERT_TRUE(ZIRCRSUnwindContextSetUp(&unwind, &registers));

  std::vector<std::uintptr_t> walked;
  std::vector<std::uintptr_t> windowStarts;
  while (ZIRCRSUnwindNextFrame(&unwind)) {
    walked.push_back(ZIRCRSUnwindContextCurrentPC(&unwind));
    if (unwind.stack.length != 0 &&
        (windowStarts.empty() || windowStarts.back() != unwind.stack.start)) {
      windowStarts.push_back(unwind.stack.start);
    }
  }
  EXPECT_EQ(walked, expected);
  // The first window, from the stack pointer, served the scan and the frames of its page; the
  // second starts at the first frame it did not hold and runs up to the unmapped page, which
  // leaves the frame the page cuts to a read of its own, which fails, and the window empty.
  std::size_t firstBeyond = 0;
  for (std::size_t offset : frames) {
    if (offset + 16 > kZIRCRSMemoryWindowSize) {
      firstBeyond = offset;
      break;
    }
  }
  EXPECT_THAT(windowStarts, ::testing::ElementsAre(stack_.at(0), stack_.at(firstBeyond)));
  EXPECT_EQ(unwind.stack.length, 0u);
  EXPECT_THAT(log_.contents(),
              ContainsRegex("WARN  \\[ZIRCRSCompactUnwindBPFrame:[0-9]+\\] Error: failed to read "
                            "memory at address 0x[0-9a-f]+\n"));
}

}  // namespace zircrs_memory_window_test
