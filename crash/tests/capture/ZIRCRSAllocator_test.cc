// The guarded allocator: the layout of its mapping, bump allocation and its malloc fallbacks,
// write protection, and the diagnostic lines it leaves in the current report's "sdk.log".
#include "crash/capture/ZIRCRSAllocator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSHost.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "tests/support/temp_home.h"

namespace zircrs_allocator_test {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Formats an address as "0x" and lowercase hex digits with no padding, the form the allocator's
// log lines use; 4096 gives "0x1000". The 32 bytes hold "0x" and the 16 digits of any 64-bit
// value.
std::string hexAddress(std::uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

// A capture context whose diagnostic log is "sdk.log" in a temporary folder; the allocators a
// test makes are unmapped with it.
class ZIRCRSAllocatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (ZIRCRSAllocatorRecord* allocator : allocators_) {
      // The mapping runs from base, the first guard page, to one page past the read-only region,
      // its last guard page. For the capture context's sizes that is 4096 + 569344 + 4096 + 20480
      // + 4096 = 602112 bytes. The record itself lies inside this range, so its fields are read
      // before munmap is called.
      const std::uint64_t end = allocator->readOnly.start + allocator->readOnly.size + pageSize_;
      ::munmap(reinterpret_cast<void*>(allocator->base), end - allocator->base);
    }
    // Only blocks that fromMapping found outside every mapping are here, so none of them belongs
    // to an allocator's mapping.
    for (void* memory : mallocked_) std::free(memory);
  }

  // Only a non-null allocator is kept, so TearDown unmaps every mapping a test made and nothing
  // else.
  ZIRCRSAllocatorRecord* create(std::size_t writableSize, std::size_t readOnlySize) {
    ZIRCRSAllocatorRecord* allocator = ZIRCRSAllocatorCreate(writableSize, readOnlySize);
    if (allocator != nullptr) allocators_.push_back(allocator);
    return allocator;
  }

  // Whether the memory lies in any mapping of an allocator this test made; memory that does not
  // came from malloc and is freed with the test.
  bool fromMapping(void* memory) {
    const auto address = reinterpret_cast<std::uint64_t>(memory);
    for (ZIRCRSAllocatorRecord* allocator : allocators_) {
      // The range includes all three guard pages, so any address the mapping covers counts as
      // mapped.
      const std::uint64_t end = allocator->readOnly.start + allocator->readOnly.size + pageSize_;
      if (address >= allocator->base && address < end) return true;
    }
    if (memory != nullptr) mallocked_.push_back(memory);
    return false;
  }

  // Each call reads the whole log again, so an assertion sees every line written up to that point.
  std::string log() const { return log_.contents(); }

  // Members are built in declaration order: home_ must exist before log_ takes its path.
  testing_support::TemporaryHome home_;
  crash_test_support::DiagnosticLogScope log_{home_.path()};
  const std::size_t pageSize_ = ZIRCRSHostGetPageSize();
  std::vector<ZIRCRSAllocatorRecord*> allocators_;
  std::vector<void*> mallocked_;
};

TEST_F(ZIRCRSAllocatorTest, RegionsRoundUpByAWholePageBetweenGuardPages) {
  // The expected sizes below are whole 4096-byte pages. Other page sizes round differently.
  if (pageSize_ != 4096) GTEST_SKIP() << "the sizes below are for 4096-byte pages";
  struct Case {
    std::size_t writable, readOnly;
    std::uint64_t writableRegion, readOnlyRegion, totalKiB;
  };
  // Each region gets floor(size / page) + 1 pages, except that a writable size of 0 stays 0. The
  // read-only size counts the record's 64 bytes: 17072 + 64 = 17136 gives 4 + 1 = 5 pages, and
  // 565352 gives 138 + 1 = 139. The totals add three guard pages, so the second case maps 12288 +
  // 8192 + 3 × 4096 = 32768 bytes.
  const Case cases[] = {
      // What the capture context asks for: 139 and 5 pages, 602112 bytes mapped.
      {565352, 17072, 569344, 20480, 602112 >> 10},
      // Exact page multiples (the read-only one with the record's 64 bytes) still get a page.
      {8192, 4096 - 64, 12288, 8192, 32768 >> 10},
      // No writable region at all; the read-only one still holds the record.
      {0, 0, 0, 4096, 16384 >> 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.writable << " and " << c.readOnly << " bytes");
    ZIRCRSAllocatorRecord* allocator = create(c.writable, c.readOnly);
    ASSERT_NE(allocator, nullptr);
    const std::uint64_t base = allocator->base;
    EXPECT_EQ(base % pageSize_, 0u);
    EXPECT_FALSE(allocator->isProtected);
    EXPECT_EQ(allocator->writable.size, c.writableRegion);
    // The writable region starts right after the first guard page.
    EXPECT_EQ(allocator->writable.start, base + pageSize_);
    EXPECT_EQ(allocator->writable.next, allocator->writable.start);
    EXPECT_EQ(allocator->readOnly.size, c.readOnlyRegion);
    // The read-only region starts after the writable region and a second guard page.
    EXPECT_EQ(allocator->readOnly.start, base + 2 * pageSize_ + c.writableRegion);
    // The record is the read-only region's first block.
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(allocator), allocator->readOnly.start);
    // The record takes the first 64 bytes, so read-only blocks begin after it.
    EXPECT_EQ(allocator->readOnly.next, allocator->readOnly.start + 64);
    EXPECT_THAT(log(), HasSubstr("] Mapping: " + hexAddress(base) + " " +
                                 hexAddress(allocator->writable.start) + " " +
                                 hexAddress(allocator->readOnly.start) +
                                 ", total: " + std::to_string(c.totalKiB) + " K\n"));
    EXPECT_THAT(log(),
                ContainsRegex("DEBUG \\[ZIRCRSAllocatorCreate:[0-9]+\\] Allocator "
                              "successfully created " +
                              hexAddress(reinterpret_cast<std::uint64_t>(allocator)) + "\n"));

    // Both regions can be used up to their last byte.
    if (c.writableRegion != 0) {
      // One request the size of the whole writable region still fits, so a block may end exactly
      // at the region's end.
      auto* writable = static_cast<char*>(
          ZIRCRSAllocatorSafeAllocate(allocator, c.writableRegion, ZIRCRSAllocationWritable));
      ASSERT_EQ(reinterpret_cast<std::uint64_t>(writable), allocator->writable.start);
      writable[0] = writable[c.writableRegion - 1] = 'w';
    }
    // The read-only region's room is its size less the record's 64 bytes. Index c.readOnlyRegion -
    // 65 is that block's last byte.
    auto* readOnly = static_cast<char*>(
        ZIRCRSAllocatorSafeAllocate(allocator, c.readOnlyRegion - 64, ZIRCRSAllocationReadOnly));
    ASSERT_EQ(reinterpret_cast<std::uint64_t>(readOnly), allocator->readOnly.start + 64);
    readOnly[0] = readOnly[c.readOnlyRegion - 65] = 'r';
  }
  // The level is padded to five characters, so "INFO" is followed by two spaces.
  EXPECT_THAT(log(), ContainsRegex("INFO  \\[ZIRCRSAllocatorCreate:[0-9]+\\] Mapping: "));
}

// Both regions round up to one page. Blocks are packed back to back with no alignment padding: 12
// bytes, then 5 at +12, then 1 at +17. The writable and read-only cursors move independently.
TEST_F(ZIRCRSAllocatorTest, BlocksArePackedFromTheKindsRegion) {
  ZIRCRSAllocatorRecord* allocator = create(100, 100);
  ASSERT_NE(allocator, nullptr);
  const std::uint64_t writable = allocator->writable.start;
  const std::uint64_t readOnly = allocator->readOnly.start + 64;
  EXPECT_EQ(ZIRCRSAllocatorSafeAllocate(allocator, 12, ZIRCRSAllocationWritable),
            reinterpret_cast<void*>(writable));
  EXPECT_EQ(ZIRCRSAllocatorSafeAllocate(allocator, 5, ZIRCRSAllocationWritable),
            reinterpret_cast<void*>(writable + 12));
  EXPECT_EQ(ZIRCRSAllocatorSafeAllocate(allocator, 7, ZIRCRSAllocationReadOnly),
            reinterpret_cast<void*>(readOnly));
  EXPECT_EQ(ZIRCRSAllocatorSafeAllocate(allocator, 1, ZIRCRSAllocationWritable),
            reinterpret_cast<void*>(writable + 17));
  // Any other kind yields nothing and moves no cursor.
  EXPECT_EQ(ZIRCRSAllocatorSafeAllocate(allocator, 8, static_cast<ZIRCRSAllocationKind>(2)),
            nullptr);
  // 12 + 5 + 1 = 18 bytes taken from the writable region, and the read-only request did not move
  // it.
  EXPECT_EQ(allocator->writable.next, writable + 18);
  EXPECT_EQ(allocator->readOnly.next, readOnly + 7);
  // No warning means no request fell back to malloc.
  EXPECT_THAT(log(), Not(HasSubstr("WARN")));
}

TEST_F(ZIRCRSAllocatorTest, ARequestCrossingTheRegionsEndGoesToMallocAndLeavesTheCursor) {
  ZIRCRSAllocatorRecord* allocator = create(100, 0);
  ASSERT_NE(allocator, nullptr);
  const std::uint64_t start = allocator->writable.start;
  // Here a writable size of 100 rounds up to one page, so size is 4096. The first request leaves
  // exactly 100 bytes.
  const std::uint64_t size = allocator->writable.size;
  ASSERT_EQ(ZIRCRSAllocatorSafeAllocate(allocator, size - 100, ZIRCRSAllocationWritable),
            reinterpret_cast<void*>(start));

  // 101 bytes would pass the region's end by one byte. The block comes from malloc and the cursor
  // stays put.
  void* crossing = ZIRCRSAllocatorSafeAllocate(allocator, 101, ZIRCRSAllocationWritable);
  ASSERT_NE(crossing, nullptr);
  EXPECT_FALSE(fromMapping(crossing));
  EXPECT_EQ(allocator->writable.next, start + size - 100);
  EXPECT_THAT(log(), ContainsRegex("WARN  \\[ZIRCRSAllocatorSafeAllocateFromRegion:[0-9]+\\] "
                                   "Unable to allocate sufficient memory, falling back to "
                                   "malloc\n"));

  // What is left still serves a request that ends exactly at the region's end.
  EXPECT_EQ(ZIRCRSAllocatorSafeAllocate(allocator, 100, ZIRCRSAllocationWritable),
            reinterpret_cast<void*>(start + size - 100));
  // A request that ends exactly at the region's end is accepted, so the check allows next + size
  // to equal the end.
  EXPECT_EQ(allocator->writable.next, start + size);
}

TEST_F(ZIRCRSAllocatorTest, WithoutAnAllocatorMemoryComesFromMalloc) {
  // Both pointer values are refused as allocators. Each allocation is served by malloc, and
  // Protect returns false for each.
  for (std::uintptr_t absent : {std::uintptr_t{0}, std::uintptr_t{0xff8}}) {
    SCOPED_TRACE(absent);
    auto* allocator = reinterpret_cast<ZIRCRSAllocatorRecord*>(absent);
    void* memory = ZIRCRSAllocatorSafeAllocate(allocator, 32, ZIRCRSAllocationReadOnly);
    ASSERT_NE(memory, nullptr);
    EXPECT_FALSE(fromMapping(memory));
    // Writing the block's last byte shows that all 32 bytes are usable.
    static_cast<char*>(memory)[31] = 'm';
    EXPECT_FALSE(ZIRCRSAllocatorProtect(allocator));
  }
  EXPECT_THAT(log(), ContainsRegex("WARN  \\[ZIRCRSAllocatorSafeAllocate:[0-9]+\\] Allocator "
                                   "invalid, falling back to malloc\n"));
  EXPECT_THAT(log(),
              ContainsRegex("ERROR \\[ZIRCRSAllocatorProtect:[0-9]+\\] Invalid allocator\n"));
}

TEST_F(ZIRCRSAllocatorTest, ProtectionMakesTheReadOnlyRegionReadOnlyAndSendsEveryRequestToMalloc) {
  ZIRCRSAllocatorRecord* allocator = create(4096, 256);
  ASSERT_NE(allocator, nullptr);
  auto* text =
      static_cast<char*>(ZIRCRSAllocatorSafeAllocate(allocator, 6, ZIRCRSAllocationReadOnly));
  ASSERT_TRUE(fromMapping(text));
  std::memcpy(text, "fixed", 6);
  const std::uint64_t writableNext = allocator->writable.next;
  const std::uint64_t readOnlyNext = allocator->readOnly.next;

  // Reading into the region shows whether it takes writes, without a fault: the kernel
  // answers EFAULT where a store would kill the process.
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  const std::uint64_t lastReadOnlyByte = allocator->readOnly.start + allocator->readOnly.size - 1;
  // Before protection the read succeeds and stores one zero byte into the region's last byte.
  EXPECT_EQ(::read(zero, reinterpret_cast<void*>(lastReadOnlyByte), 1), 1);

  ASSERT_TRUE(ZIRCRSAllocatorProtect(allocator));
  EXPECT_TRUE(allocator->isProtected);
  errno = 0;
  EXPECT_EQ(::read(zero, reinterpret_cast<void*>(lastReadOnlyByte), 1), -1);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  // The record is the read-only region's first block, so it is protected too, though its fields
  // stay readable.
  EXPECT_EQ(::read(zero, allocator, 1), -1);
  EXPECT_EQ(errno, EFAULT);
  // Protection leaves the writable region writable.
  EXPECT_EQ(::read(zero, reinterpret_cast<void*>(allocator->writable.start), 1), 1);
  ::close(zero);
  // The text written before protection is still there and can be read.
  EXPECT_STREQ(text, "fixed");

  // Once protected, both kinds are served by malloc, and neither cursor moves.
  for (ZIRCRSAllocationKind kind : {ZIRCRSAllocationWritable, ZIRCRSAllocationReadOnly}) {
    SCOPED_TRACE(kind);
    void* memory = ZIRCRSAllocatorSafeAllocate(allocator, 16, kind);
    ASSERT_NE(memory, nullptr);
    EXPECT_FALSE(fromMapping(memory));
    static_cast<char*>(memory)[15] = 'm';
  }
  EXPECT_EQ(allocator->writable.next, writableNext);
  EXPECT_EQ(allocator->readOnly.next, readOnlyNext);
  EXPECT_THAT(log(), ContainsRegex("WARN  \\[ZIRCRSAllocatorSafeAllocate:[0-9]+\\] Allocator "
                                   "already protected, falling back to malloc\n"));

  // Checking that the warning is absent first ties it to the second call alone. That call still
  // returns true.
  EXPECT_THAT(log(), Not(HasSubstr("Write protection already enabled")));
  EXPECT_TRUE(ZIRCRSAllocatorProtect(allocator));
  EXPECT_THAT(log(), ContainsRegex("WARN  \\[ZIRCRSAllocatorProtect:[0-9]+\\] Write protection "
                                   "already enabled\n"));
}

TEST_F(ZIRCRSAllocatorTest, ThreadsAllocatingAtOnceGetDisjointBlocks) {
  constexpr std::size_t kBlock = 24;
  constexpr std::size_t kBlocksPerThread = 20000;
  // 2 × 20000 × 24 = 960000 bytes, which rounds up to more than both threads ask for together, so
  // no request should fall back.
  ZIRCRSAllocatorRecord* allocator = create(2 * kBlocksPerThread * kBlock, 0);
  ASSERT_NE(allocator, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::uint64_t> blocks[2];
  auto allocate = [&](std::vector<std::uint64_t>& mine) {
    mine.reserve(kBlocksPerThread);
    // Both start together, so that their compare-and-swaps meet.
    ready.fetch_add(1);
    // Busy-waits until both threads have arrived, so neither thread finishes its requests before
    // the other starts.
    while (ready.load() < 2) {
    }
    for (std::size_t i = 0; i < kBlocksPerThread; ++i) {
      mine.push_back(reinterpret_cast<std::uint64_t>(
          ZIRCRSAllocatorSafeAllocate(allocator, kBlock, ZIRCRSAllocationWritable)));
    }
  };
  std::thread first(allocate, std::ref(blocks[0]));
  std::thread second(allocate, std::ref(blocks[1]));
  first.join();
  second.join();

  std::vector<std::uint64_t> all(blocks[0]);
  all.insert(all.end(), blocks[1].begin(), blocks[1].end());
  std::sort(all.begin(), all.end());
  // Every block was served from the region, one after the other without overlap or gap.
  for (std::size_t i = 0; i < all.size(); ++i) {
    // After sorting, the i-th block must sit at start + i × 24. Two threads handed the same block,
    // or a skipped block, would break this sequence.
    ASSERT_EQ(all[i], allocator->writable.start + i * kBlock) << "block " << i;
  }
  // 40000 blocks of 24 bytes leave the cursor 960000 bytes past the start.
  EXPECT_EQ(allocator->writable.next, allocator->writable.start + all.size() * kBlock);
  EXPECT_THAT(log(), Not(HasSubstr("falling back to malloc")));
}

}  // namespace zircrs_allocator_test
