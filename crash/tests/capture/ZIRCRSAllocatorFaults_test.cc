// Faults of the guarded allocator's fenced and protected memory, each touched in a child process
// of its own: the guard pages and the protected read-only region end the process at once.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSAllocator.h"
#include "tests/support/child_process.h"

namespace zircrs_allocator_faults_test {

constexpr const char* kCaseVariable = "ZIRCRS_ALLOCATOR_FAULT_CASE";

struct Touch {
  const char* name;
  bool faults;
  void (*touch)(const ZIRCRSAllocatorRecord& allocator);
};

volatile char* at(std::uint64_t address) { return reinterpret_cast<volatile char*>(address); }

const Touch kTouches[] = {
    {"write into the read-only region", true,
     [](const ZIRCRSAllocatorRecord& a) { *at(a.readOnly.next - 1) = 'x'; }},
    {"read the read-only region", false,
     [](const ZIRCRSAllocatorRecord& a) { (void)*at(a.readOnly.start + a.readOnly.size - 1); }},
    {"write the writable region's last byte", false,
     [](const ZIRCRSAllocatorRecord& a) { *at(a.writable.start + a.writable.size - 1) = 'x'; }},
    {"read the first guard page", true, [](const ZIRCRSAllocatorRecord& a) { (void)*at(a.base); }},
    {"read the middle guard page", true,
     [](const ZIRCRSAllocatorRecord& a) { (void)*at(a.writable.start + a.writable.size); }},
    {"read the last guard page", true,
     [](const ZIRCRSAllocatorRecord& a) { (void)*at(a.readOnly.start + a.readOnly.size); }},
};

// The child: an allocator of the capture context's sizes, used and protected as its set-up
// does, then one touch.
TEST(ZIRCRSAllocatorFaultsChild, DISABLED_Touch) {
  const char* name = std::getenv(kCaseVariable);
  ASSERT_NE(name, nullptr);
  const Touch* touch = nullptr;
  for (const Touch& candidate : kTouches) {
    if (std::strcmp(candidate.name, name) == 0) touch = &candidate;
  }
  ASSERT_NE(touch, nullptr) << name;
  // The fault is the expected end: leave no core file behind.
  const rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);

  ZIRCRSAllocatorRecord* allocator = ZIRCRSAllocatorCreate(565352, 17072);
  ASSERT_NE(allocator, nullptr);
  auto* path =
      static_cast<char*>(ZIRCRSAllocatorSafeAllocate(allocator, 16, ZIRCRSAllocationReadOnly));
  std::memcpy(path, "/tmp/report/log", 16);
  ASSERT_TRUE(ZIRCRSAllocatorProtect(allocator));
  std::fprintf(stderr, "touching\n");
  std::fflush(stderr);
  touch->touch(*allocator);
  std::fprintf(stderr, "survived\n");
}

void expectTouches(bool faults) {
  for (const Touch& touch : kTouches) {
    if (touch.faults != faults) continue;
    SCOPED_TRACE(touch.name);
    const auto result = testing_support::runTestInChildProcess(
        "ZIRCRSAllocatorFaultsChild.DISABLED_Touch", {{kCaseVariable, touch.name}});
    // Only a fault at the touch itself counts, not one on the way there.
    EXPECT_NE(result.output.find("touching\n"), std::string::npos) << result.output;
    if (faults) {
      EXPECT_EQ(result.termSignal, SIGSEGV) << result.output;
      EXPECT_EQ(result.output.find("survived"), std::string::npos) << result.output;
    } else {
      EXPECT_TRUE(result.passed()) << result.output;
    }
  }
}

TEST(ZIRCRSAllocatorFaultsTest, GuardPagesAndTheProtectedRegionFault) { expectTouches(true); }

TEST(ZIRCRSAllocatorFaultsTest, TheRegionsThemselvesStayUsable) { expectTouches(false); }

}  // namespace zircrs_allocator_faults_test
