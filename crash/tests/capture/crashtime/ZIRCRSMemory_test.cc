// The fault-safe reads: readable memory is copied; an unmapped page, a page without read access,
// a range that runs into one, and addresses below 4096 fail without faulting; a prefix read keeps
// what lies before the first unreadable page; a text is checked up to its NUL or its limit and
// handed back uncopied.
#include "crash/capture/crashtime/ZIRCRSMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// What a prefix read keeps: every byte up to the first unreadable page, in one call however
// many pages it spans.
TEST(ZIRCRSMemoryTest, PrefixReadKeepsTheBytesBeforeTheFirstUnreadablePage) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // More pages than one system call of the read takes, the last one unreadable.
  const std::size_t pages = kZIRCRSMemoryPrefixPages + 3;
  auto* memory = static_cast<std::uint8_t*>(
      ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  for (std::size_t i = 0; i < pages * page; ++i) memory[i] = static_cast<std::uint8_t>(i * 13 + 5);
  ASSERT_EQ(::mprotect(memory + (pages - 1) * page, page, PROT_NONE), 0);
  const std::size_t readable = (pages - 1) * page;
  const pid_t self = ::getpid();
  std::vector<std::uint8_t> copy(pages * page);

  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t length;
    std::size_t read;
  } const cases[] = {
      {"within a page", 100, 200, 200},
      {"across a page boundary", page - 8, 16, 16},
      {"every readable page, in more than one call", 8, readable - 8, readable - 8},
      {"into the unreadable page", readable - 24, 64, 24},
      {"from the first page into the unreadable one", 0, pages * page, readable},
      {"in the unreadable page", readable + 8, 8, 0},
      {"nothing", 16, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(copy.begin(), copy.end(), 0);
    const std::size_t read =
        ZIRCRSReadMemoryPrefix(self, addressOf(memory + c.offset), copy.data(), c.length);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(std::memcmp(copy.data(), memory + c.offset, c.read), 0);
  }

  std::uint8_t byte = 0;
  EXPECT_EQ(ZIRCRSReadMemoryPrefix(self, 4095, &byte, 1), 0u);
  EXPECT_EQ(ZIRCRSReadMemoryPrefix(self, addressOf(memory), nullptr, 1), 0u);
  EXPECT_EQ(ZIRCRSReadMemoryPrefix(self, UINTPTR_MAX - 2, &byte, 8), 0u);
  ::munmap(memory, pages * page);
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
