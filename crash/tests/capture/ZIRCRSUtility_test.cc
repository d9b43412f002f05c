// The capture core's utilities: path copies into the read-only region, tolerant removal,
// delayed dispatch on the installed clock, symbol look-up and redaction of identifiers.
#include "crash/capture/ZIRCRSUtility.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSAllocator.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "platform/dispatch.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_utility_test {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(ZIRCRSUtilityTest, RedactsOnlyAParenthesisedGroupOfAnIdentifiersLength) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"lost (1B4E28BA-2FA1-11D2-883F-0016D3CCA427) here",
       "lost (********-****-****-****-************) here"},
      // Only the first group of that length; shorter and longer ones are passed over.
      {"(short) (1b4e28ba-2fa1-11d2-883f-0016d3cca427) (1B4E28BA-2FA1-11D2-883F-0016D3CCA427)",
       "(short) (********-****-****-****-************) (1B4E28BA-2FA1-11D2-883F-0016D3CCA427)"},
      {"(1B4E28BA-2FA1-11D2-883F-0016D3CCA4270)", "(1B4E28BA-2FA1-11D2-883F-0016D3CCA4270)"},
      // Any 36 characters, dashes kept wherever they are.
      {"(abcdefghijklmnopqrstuvwxyz-123456789)", "(**************************-*********)"},
      // An unclosed group ends the search.
      {"(1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "(1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
      {"no groups", "no groups"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ZIRCRSRedactUUID(text.data());
    EXPECT_EQ(text, c.redacted) << c.text;
  }
  ZIRCRSRedactUUID(nullptr);
}

TEST(ZIRCRSUtilityTest, UnlinkIfExistsCountsAMissingFileAsRemoved) {
  testing_support::TemporaryHome home;
  const std::string file = (home.path() / "signal.clsrecord").string();
  std::ofstream(file) << "x";
  EXPECT_TRUE(ZIRCRSUnlinkIfExists(file.c_str()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(ZIRCRSUnlinkIfExists(file.c_str()));

  // Any other failure answers false and leaves errno for the caller's message.
  const std::string folder = (home.path() / "folder").string();
  std::filesystem::create_directory(folder);
  errno = 0;
  EXPECT_FALSE(ZIRCRSUnlinkIfExists(folder.c_str()));
  EXPECT_EQ(errno, EISDIR);
}

TEST(ZIRCRSUtilityTest, DupStringCopiesIntoTheReadOnlyRegion) {
  testing_support::TemporaryHome home;
  crash_test_support::DiagnosticLogScope log(home.path());
  ZIRCRSAllocatorRecord* allocator = ZIRCRSAllocatorCreate(0, 100);
  ASSERT_NE(allocator, nullptr);
  ZIRCRSAllocatorRecord* saved = _zircrs_context.allocator;
  _zircrs_context.allocator = allocator;

  const std::string path = "/report/sdk.log";
  const char* copy = ZIRCRSDupString(path.c_str());
  const char* empty = ZIRCRSDupString("");
  const char* absent = ZIRCRSDupString(nullptr);
  _zircrs_context.allocator = saved;

  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, path.c_str());
  EXPECT_STREQ(copy, path.c_str());
  const auto address = reinterpret_cast<std::uint64_t>(copy);
  EXPECT_GE(address, allocator->readOnly.start);
  EXPECT_LT(address + path.size() + 1, allocator->readOnly.start + allocator->readOnly.size);
  // The NUL is part of the copy: the next one starts right after it.
  EXPECT_EQ(empty, copy + path.size() + 1);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(absent, nullptr);

  const std::uint64_t pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(reinterpret_cast<void*>(allocator->base),
           allocator->readOnly.start + allocator->readOnly.size + pageSize - allocator->base);
}

TEST(ZIRCRSUtilityTest, DispatchAfterRunsTheBlockOnceItsTimeHasCome) {
  testing_support::ManualClockScope clock;
  platform::QueuePtr queue = platform::Queue::serial("com.example.vilmo.crash-utility-test");
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto onQueue = std::make_shared<std::atomic<bool>>(false);
  ZIRCRSDispatchAfter(1.5f, queue, [ran, onQueue, queue] {
    onQueue->store(queue->isCurrent());
    ran->store(true);
  });
  clock.advance(1.4);
  queue->sync([] {});
  EXPECT_FALSE(ran->load());
  clock.advance(0.1);
  queue->sync([] {});
  EXPECT_TRUE(ran->load());
  EXPECT_TRUE(onQueue->load());
}

TEST(ZIRCRSUtilityTest, LooksUpTheSymbolAndImageOfAnAddress) {
  struct Answer {
    bool called = false;
    std::optional<std::string> symbol;
    std::optional<std::string> image;
  };
  auto lookUp = [](const void* address) {
    Answer answer;
    ZIRCRSLookUpSymbol(address, [&](const char* symbol, const char* image) {
      answer.called = true;
      if (symbol != nullptr) answer.symbol = symbol;
      if (image != nullptr) answer.image = image;
    });
    return answer;
  };

  // An exported function of the C library.
  const Answer exported = lookUp(reinterpret_cast<const void*>(&::dladdr));
  EXPECT_TRUE(exported.called);
  EXPECT_EQ(exported.symbol, "dladdr");
  ASSERT_TRUE(exported.image.has_value());
  EXPECT_THAT(*exported.image, HasSubstr("libc.so"));

  // Memory that belongs to no image.
  void* anonymous = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anonymous, MAP_FAILED);
  const Answer nowhere = lookUp(anonymous);
  ::munmap(anonymous, 4096);
  EXPECT_TRUE(nowhere.called);
  EXPECT_EQ(nowhere.symbol, std::nullopt);
  EXPECT_EQ(nowhere.image, std::nullopt);
}

}  // namespace zircrs_utility_test
