// The fault-safe reads: readable memory is copied; an unmapped page, a page without read access,
// a range that runs into one, and addresses below 4096 fail without faulting; a text is checked
// up to its NUL or its limit and handed back uncopied.
#include "crash/capture/ZIRCRSMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace zircrs_memory_test {

// Two pages: the first readable and writable, the second made unreadable or unmapped by the
// case, so that reads can run from good memory into bad.
class TwoPages {
 public:
  TwoPages() : pageSize_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    memory_ = static_cast<char*>(
        ::mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory_ == MAP_FAILED) memory_ = nullptr;
  }
  ~TwoPages() {
    if (memory_ != nullptr) ::munmap(memory_, 2 * pageSize_);
  }
  TwoPages(const TwoPages&) = delete;
  TwoPages& operator=(const TwoPages&) = delete;

  char* first() const { return memory_; }
  char* second() const { return memory_ + pageSize_; }
  std::size_t pageSize() const { return pageSize_; }
  bool protectSecond() const { return ::mprotect(second(), pageSize_, PROT_NONE) == 0; }
  bool unmapSecond() const { return ::munmap(second(), pageSize_) == 0; }

 private:
  std::size_t pageSize_;
  char* memory_ = nullptr;
};

std::uintptr_t addressOf(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

TEST(ZIRCRSMemoryTest, ReadsReadableMemoryAndRefusesWhatCannotBeRead) {
  TwoPages pages;
  ASSERT_NE(pages.first(), nullptr);
  std::memset(pages.first(), 'a', pages.pageSize());
  std::memset(pages.second(), 'b', pages.pageSize());

  char copy[16] = {};
  // The last 8 bytes of the first page and the first 8 of the second.
  const std::uintptr_t straddling = addressOf(pages.second()) - 8;
  ASSERT_TRUE(ZIRCRSReadMemory(straddling, copy, sizeof copy));
  EXPECT_EQ(std::string(copy, sizeof copy), "aaaaaaaabbbbbbbb");

  ASSERT_TRUE(pages.protectSecond());
  std::memset(copy, 0, sizeof copy);
  EXPECT_FALSE(ZIRCRSReadMemory(addressOf(pages.second()), copy, 8)) << "a PROT_NONE page";
  EXPECT_FALSE(ZIRCRSReadMemory(straddling, copy, sizeof copy)) << "a range running into it";
  EXPECT_TRUE(ZIRCRSReadMemory(straddling, copy, 8)) << "the readable part alone";
  EXPECT_EQ(std::string(copy, 8), "aaaaaaaa");

  ASSERT_TRUE(pages.unmapSecond());
  EXPECT_FALSE(ZIRCRSReadMemory(addressOf(pages.second()), copy, 8)) << "an unmapped page";
}

TEST(ZIRCRSMemoryTest, AddressesBelow4096AndAbsentPlacesAreRefused) {
  static const char text[] = "readable";
  char copy[8] = {};
  struct Case {
    std::uintptr_t source;
    void* destination;
    std::size_t length;
  };
  const Case refused[] = {
      {0, copy, 1},
      {4095, copy, 1},
      {addressOf(text), nullptr, 1},
      // A range that wraps around the address space.
      {UINTPTR_MAX - 2, copy, 8},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(ZIRCRSReadMemory(c.source, c.destination, c.length)) << c.source;
  }

  const char* checked = nullptr;
  EXPECT_FALSE(ZIRCRSReadString(0, &checked, 8));
  EXPECT_FALSE(ZIRCRSReadString(4095, &checked, 8));
  EXPECT_FALSE(ZIRCRSReadString(addressOf(text), nullptr, 8));
  EXPECT_EQ(checked, nullptr);
}

TEST(ZIRCRSMemoryTest, StringIsCheckedUpToItsNulOrItsLimitAndHandedBackUncopied) {
  TwoPages pages;
  ASSERT_NE(pages.first(), nullptr);
  std::memset(pages.first(), 'x', pages.pageSize());
  ASSERT_TRUE(pages.protectSecond());

  // "ok" and its NUL end 3 bytes before the unreadable page: readable whatever the limit.
  char* ending = pages.second() - 3;
  std::memcpy(ending, "ok", 3);
  const char* checked = nullptr;
  ASSERT_TRUE(ZIRCRSReadString(addressOf(ending), &checked, 128));
  EXPECT_EQ(checked, ending) << "the source itself, not a copy";

  // Without a NUL the text runs into the unreadable page...
  char* crossing = pages.second() - 4;
  std::memset(crossing, 'y', 4);
  checked = nullptr;
  EXPECT_FALSE(ZIRCRSReadString(addressOf(crossing), &checked, 128));
  EXPECT_EQ(checked, nullptr);
  // ...unless the limit stops the check before it gets there.
  ASSERT_TRUE(ZIRCRSReadString(addressOf(crossing), &checked, 4));
  EXPECT_EQ(checked, crossing);
}

}  // namespace zircrs_memory_test
