// The compact unwind tables: look-ups over the section a real linker wrote (fixtures/macho/
// unwind-x86_64, made by tools/make-macho-fixtures.sh, compared with the linker suite's own dump
// of it), over sections put together here for what the linker never writes (several pages, page
// encodings, regular pages, other versions), over cut and damaged copies (exactly as long as
// their bytes) and copies whose tables lie on a page that cannot be read; and the steps each
// encoding takes over stacks laid out by the test.
#include "crash/capture/crashtime/ZIRCRSCompactUnwind.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSMachO.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "tests/support/temp_home.h"

namespace zircrs_compact_unwind_test {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const fs::path kFixture = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho" / "unwind-x86_64";

// Functions of the fixture (offsets from its base, as its symbol table gives them) and their
// encodings.
constexpr std::uint32_t kDwarfOnly = 0x330;       // 0x04000018: FDE at 0x18
constexpr std::uint32_t kStart = 0x340;           // 0x01000000: frame pointer
constexpr std::uint32_t kFramelessThree = 0x350;  // 0x02060c00: 48 bytes, rbx r12 r13
constexpr std::uint32_t kFramelessRbp = 0x380;    // 0x02040804: 32 bytes, rbx rbp
constexpr std::uint32_t kNoUnwind = 0x390;        // 0
constexpr std::uint32_t kBigStack = 0x3a0;        // 0x03044400: subq's immediate at +4, +16
constexpr std::uint32_t kFrameLast = 0x3c0;       // 0x01000000, the page's last function
constexpr std::uint32_t kFunctionsEnd = 0x3c6;    // the first-level index's last entry
// The section's header, index and page end here; padding follows.
constexpr std::size_t kUnwindInfoUsedBytes = 0x78;

// An address nothing is mapped at (below the kernel's lowest mapping address).
constexpr std::uintptr_t kUnmapped = 0x8000;

std::uintptr_t addressOf(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

std::string hex(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

void putWord(std::vector<std::uint8_t>* bytes, std::size_t offset, std::uint32_t word) {
  std::memcpy(bytes->data() + offset, &word, sizeof word);
}

void appendWord(std::vector<std::uint8_t>* bytes, std::uint32_t word) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&word);
  bytes->insert(bytes->end(), raw, raw + sizeof word);
}

void appendHalf(std::vector<std::uint8_t>* bytes, std::uint16_t half) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&half);
  bytes->insert(bytes->end(), raw, raw + sizeof half);
}

// A compressed page entry.
constexpr std::uint32_t entry(std::uint32_t functionOffset, std::uint32_t encodingIndex) {
  return encodingIndex << 24 | functionOffset;
}

// One first-level entry and its page: compressed entries (above), or for a regular page pairs of
// function offset and encoding.
struct PageSpec {
  std::uint32_t functionOffset;
  std::vector<std::uint32_t> entries;
  std::vector<std::uint32_t> encodings = {};
  std::uint32_t kind = 3;
};

// A section as the linker lays it out: header, common encodings, index (with the end entry),
// then the pages.
std::vector<std::uint8_t> unwindInfo(const std::vector<std::uint32_t>& common,
                                     const std::vector<PageSpec>& pages, std::uint32_t end) {
  const std::uint32_t commonOffset = 28;
  const std::uint32_t indexOffset = commonOffset + 4 * static_cast<std::uint32_t>(common.size());
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t word :
       {1u, commonOffset, static_cast<std::uint32_t>(common.size()), indexOffset, 0u, indexOffset,
        static_cast<std::uint32_t>(pages.size() + 1)}) {
    appendWord(&bytes, word);
  }
  for (std::uint32_t encoding : common) appendWord(&bytes, encoding);
  std::uint32_t pageOffset = indexOffset + 12 * static_cast<std::uint32_t>(pages.size() + 1);
  for (const PageSpec& page : pages) {
    for (std::uint32_t word : {page.functionOffset, pageOffset, 0u}) appendWord(&bytes, word);
    pageOffset += 12 + 4 * static_cast<std::uint32_t>(page.entries.size() + page.encodings.size());
  }
  for (std::uint32_t word : {end, 0u, 0u}) appendWord(&bytes, word);
  for (const PageSpec& page : pages) {
    const auto count = static_cast<std::uint16_t>(page.entries.size());
    appendWord(&bytes, page.kind);
    if (page.kind == 2) {
      appendHalf(&bytes, 8);
      appendHalf(&bytes, static_cast<std::uint16_t>(count / 2));
      appendHalf(&bytes, 0);
      appendHalf(&bytes, 0);
    } else {
      appendHalf(&bytes, 12);
      appendHalf(&bytes, count);
      appendHalf(&bytes, static_cast<std::uint16_t>(12 + 4 * count));
      appendHalf(&bytes, static_cast<std::uint16_t>(page.encodings.size()));
    }
    for (std::uint32_t word : page.entries) appendWord(&bytes, word);
    for (std::uint32_t word : page.encodings) appendWord(&bytes, word);
  }
  return bytes;
}

// The look-ups the linker suite's dump of the fixture promises: each entry's function start and
// encoding, and where it ends.
struct DumpedFunction {
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t encoding;
};

std::vector<DumpedFunction> dumpedFunctions(std::uint32_t* indexEnd) {
  std::ifstream file(kFixture.string() + ".unwind.txt");
  const std::string dump((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::regex topLevel(R"(\[\d+\]: function offset=0x([0-9a-f]+), 2nd level page offset)");
  const std::regex pageEntry(
      R"(\[\d+\]: function offset=0x([0-9a-f]+), encoding\[\d+\]=0x([0-9a-f]+))");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), topLevel);
       it != std::sregex_iterator(); ++it) {
    *indexEnd = static_cast<std::uint32_t>(std::stoul((*it)[1], nullptr, 16));
  }
  std::vector<DumpedFunction> functions;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), pageEntry);
       it != std::sregex_iterator(); ++it) {
    const auto start = static_cast<std::uint32_t>(std::stoul((*it)[1], nullptr, 16));
    if (!functions.empty()) functions.back().end = start;
    functions.push_back(
        {start, *indexEnd, static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16))});
  }
  return functions;
}

class ZIRCRSCompactUnwindTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ZIRCRSMachOFileOpen(&file_, kFixture.c_str()));
    ZIRCRSMachOForEachSliceAt(file_.mappedFile, file_.mappedSize,
                              [&](ZIRCRSMachOSliceRecord* slice) { slice_ = *slice; });
    ASSERT_TRUE(ZIRCRSMachOSliceFindSection(&slice_, "__TEXT", "__unwind_info", &unwindInfo_,
                                            &unwindInfoSize_));
    ASSERT_TRUE(
        ZIRCRSMachOSliceFindSection(&slice_, "__TEXT", "__eh_frame", &ehFrame_, &ehFrameSize_));
  }
  void TearDown() override { ZIRCRSMachOFileClose(&file_); }

  // The fixture's __TEXT starts at its header, so the mapped file stands in for the loaded
  // image: function offsets are offsets into it.
  std::uintptr_t base() const { return addressOf(file_.mappedFile); }
  std::uintptr_t at(std::uint32_t offset) const { return base() + offset; }

  bool initOverFixture(ZIRCRSCompactUnwindContext* context) {
    return ZIRCRSCompactUnwindInit(context, addressOf(unwindInfo_), unwindInfoSize_,
                                   addressOf(ehFrame_), ehFrameSize_, base());
  }
  // A copy of the fixture's section of exactly length bytes.
  std::vector<std::uint8_t> sectionCopy(std::size_t length) const {
    const auto* bytes = static_cast<const std::uint8_t*>(unwindInfo_);
    return {bytes, bytes + length};
  }

  // Looks the fixture's pc up and applies its encoding to the registers.
  bool stepFixture(std::uintptr_t pc, ZIRCRSThreadContext* registers) {
    ZIRCRSCompactUnwindContext context;
    if (!initOverFixture(&context)) return false;
    registers->ss.rip = pc;
    return ZIRCRSCompactUnwindLookupAndCompute(&context, registers);
  }

  crash_test_support::DiagnosticLogScope log_{home_.path()};
  ZIRCRSMachOFile file_{-1, 0, nullptr};
  ZIRCRSMachOSliceRecord slice_{};
  const void* unwindInfo_ = nullptr;
  std::uint64_t unwindInfoSize_ = 0;
  const void* ehFrame_ = nullptr;
  std::uint64_t ehFrameSize_ = 0;
};

// ---- Look-ups

TEST_F(ZIRCRSCompactUnwindTest, LookUpsMatchTheLinkersDumpOfTheFixture) {
  std::uint32_t indexEnd = 0;
  const std::vector<DumpedFunction> functions = dumpedFunctions(&indexEnd);
  ASSERT_EQ(functions.size(), 8u) << "the dump lists the page's entries";
  ASSERT_EQ(indexEnd, kFunctionsEnd);
  ASSERT_EQ(functions.back().start, kFrameLast);

  ZIRCRSCompactUnwindContext context;
  ASSERT_TRUE(initOverFixture(&context));
  for (const DumpedFunction& function : functions) {
    // One byte in (the start of the page's first function is not found, see below), and the
    // function's last byte.
    for (std::uintptr_t pc : {at(function.start) + 1, at(function.end) - 1}) {
      SCOPED_TRACE(testing::Message() << "function " << hex(function.start) << ", pc " << hex(pc));
      ZIRCRSCompactUnwindResult result{};
      const bool found = ZIRCRSCompactUnwindLookup(&context, pc, &result);
      if (function.encoding == 0) {
        EXPECT_FALSE(found);
        continue;
      }
      ASSERT_TRUE(found);
      EXPECT_EQ(result.encoding, function.encoding);
      EXPECT_EQ(result.functionStart, at(function.start));
      EXPECT_EQ(result.functionEnd, at(function.end));
      EXPECT_EQ(context.firstLevelEntry.functionOffset, functions.front().start);
      EXPECT_EQ(context.firstLevelNextFunctionOffset, kFunctionsEnd);
    }
  }
  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("DEBUG \\[ZIRCRSCompactUnwindLookup:[0-9]+\\] Found first level "
                                 "\\(second => 76\\)\n"));
  EXPECT_THAT(log, ContainsRegex("INFO  \\[ZIRCRSCompactUnwindLookupSecondLevel:[0-9]+\\] Found a "
                                 "second level compressed header\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, LastFunctionOfThePageEndsAtTheNextFirstLevelEntry) {
  ZIRCRSCompactUnwindContext context;
  ASSERT_TRUE(initOverFixture(&context));
  ZIRCRSCompactUnwindResult result{};
  ASSERT_TRUE(ZIRCRSCompactUnwindLookup(&context, at(kFunctionsEnd) - 1, &result));
  EXPECT_EQ(result.functionStart, at(kFrameLast));
  EXPECT_EQ(result.functionEnd, at(kFunctionsEnd));

  // Past the last function the first level has nothing.
  EXPECT_FALSE(ZIRCRSCompactUnwindLookup(&context, at(kFunctionsEnd), &result));
  EXPECT_FALSE(ZIRCRSCompactUnwindLookup(&context, at(0x100), &result));
  EXPECT_THAT(log_.contents(), ContainsRegex("WARN  \\[ZIRCRSCompactUnwindLookup:[0-9]+\\] Unable "
                                             "to find pc in first level\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, PCAtThePagesFirstFunctionIsNotFound) {
  // Relative to the page, that PC is 0, which the search takes as "none".
  ZIRCRSCompactUnwindContext context;
  ASSERT_TRUE(initOverFixture(&context));
  ZIRCRSCompactUnwindResult result{};
  EXPECT_FALSE(ZIRCRSCompactUnwindLookup(&context, at(kDwarfOnly), &result));
  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSCompactUnwindGetTargetAddress:[0-9]+\\] Error: PC "
                                 "is invalid\n"));
  EXPECT_THAT(log,
              ContainsRegex("INFO  \\[ZIRCRSCompactUnwindLookupSecondLevelCompressed:[0-9]+\\] "
                            "Unable to find PC in second level\n"));
  EXPECT_THAT(log, ContainsRegex("INFO  \\[ZIRCRSCompactUnwindLookup:[0-9]+\\] Second-level PC "
                                 "lookup failed\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, EncodingZeroFailsTheStepWithoutTouchingTheRegisters) {
  ZIRCRSThreadContext registers{};
  registers.ss.rsp = 0x7000;
  registers.ss.rbp = 0x7100;
  EXPECT_FALSE(stepFixture(at(kNoUnwind) + 1, &registers));
  EXPECT_EQ(registers.ss.rip, at(kNoUnwind) + 1);
  EXPECT_EQ(registers.ss.rsp, 0x7000u);
  EXPECT_EQ(registers.ss.rbp, 0x7100u);
  const std::string log = log_.contents();
  EXPECT_THAT(log,
              ContainsRegex("INFO  \\[ZIRCRSCompactUnwindLookupSecondLevelCompressed:[0-9]+\\] "
                            "Entry has has no unwind info\n"));
  EXPECT_THAT(
      log, HasSubstr("] Unable to lookup compact unwind for pc " + hex(at(kNoUnwind) + 1) + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("Computing registers")));
}

TEST_F(ZIRCRSCompactUnwindTest, PCBelowTheImageFailsSilently) {
  ZIRCRSThreadContext registers{};
  EXPECT_FALSE(stepFixture(base() - 1, &registers));
  EXPECT_THAT(log_.contents(), IsEmpty());
}

TEST_F(ZIRCRSCompactUnwindTest, SeveralPagesAndPageEncodings) {
  // Page A at 0x1000: three functions on common encodings. Page B at 0x2000: its first entry
  // starts 8 bytes in, on the page's own encoding (index 2, past the two common ones); then a
  // common one, then one whose index is past every encoding.
  const std::vector<std::uint8_t> bytes = unwindInfo(
      {0x01000000, 0x02060c00},
      {{0x1000, {entry(0, 0), entry(0x20, 1), entry(0x40, 0)}},
       {0x2000, {entry(0x8, 2), entry(0x10, 0), entry(0x18, 7), entry(0x20, 1)}, {0x02040804}}},
      0x2100);
  constexpr std::uintptr_t kBase = 0x100000;
  ZIRCRSCompactUnwindContext context;
  ASSERT_TRUE(
      ZIRCRSCompactUnwindInit(&context, addressOf(bytes.data()), bytes.size(), 0, 0, kBase));

  struct Case {
    std::uint32_t pc;
    bool found;
    std::uint32_t encoding;
    std::uint32_t start;
    std::uint32_t end;
  } const cases[] = {
      {0x1001, true, 0x01000000, 0x1000, 0x1020},
      {0x1020, true, 0x02060c00, 0x1020, 0x1040},
      // The page's last function ends where the next first-level entry begins.
      {0x1048, true, 0x01000000, 0x1040, 0x2000},
      {0x1fff, true, 0x01000000, 0x1040, 0x2000},
      {0x2000, false, 0, 0, 0},
      // Before the page's first entry: the search gives entry 0, whose range does not hold it.
      {0x2004, false, 0, 0, 0},
      {0x2009, true, 0x02040804, 0x2008, 0x2010},
      {0x2010, true, 0x01000000, 0x2010, 0x2018},
      {0x2019, false, 0, 0, 0},
      {0x20ff, true, 0x02060c00, 0x2020, 0x2100},
      {0x2100, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pc " << hex(c.pc));
    ZIRCRSCompactUnwindResult result{};
    ASSERT_EQ(ZIRCRSCompactUnwindLookup(&context, kBase + c.pc, &result), c.found);
    if (!c.found) continue;
    EXPECT_EQ(result.encoding, c.encoding);
    EXPECT_EQ(result.functionStart, kBase + c.start);
    EXPECT_EQ(result.functionEnd, kBase + c.end);
  }
  EXPECT_THAT(log_.contents(),
              ContainsRegex("WARN  \\[ZIRCRSCompactUnwindLookupSecondLevelCompressed:[0-9]+\\] PC "
                            "does not match computed function range\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, RegularAndUnknownPagesFailTheLookUp) {
  constexpr std::uintptr_t kBase = 0x100000;
  const std::vector<std::uint8_t> regular =
      unwindInfo({}, {{0x1000, {0x1000, 0x01000000, 0x1010, 0x01000000}, {}, 2}}, 0x1100);
  const std::vector<std::uint8_t> unknown =
      unwindInfo({0x01000000}, {{0x1000, {entry(0, 0)}, {}, 7}}, 0x1100);
  ZIRCRSCompactUnwindContext context;
  ZIRCRSCompactUnwindResult result{};
  ASSERT_TRUE(
      ZIRCRSCompactUnwindInit(&context, addressOf(regular.data()), regular.size(), 0, 0, kBase));
  EXPECT_FALSE(ZIRCRSCompactUnwindLookup(&context, kBase + 0x1004, &result));
  std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("INFO  \\[ZIRCRSCompactUnwindLookupSecondLevel:[0-9]+\\] Found a "
                                 "second level regular header\n"));
  EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSCompactUnwindLookupSecondLevelRegular:[0-9]+\\] "
                                 "Encountered a regular second-level page\n"));
  EXPECT_THAT(log, HasSubstr("] Second-level PC lookup failed\n"));

  ASSERT_TRUE(
      ZIRCRSCompactUnwindInit(&context, addressOf(unknown.data()), unknown.size(), 0, 0, kBase));
  EXPECT_FALSE(ZIRCRSCompactUnwindLookup(&context, kBase + 0x1004, &result));
  EXPECT_THAT(log_.contents(),
              ContainsRegex("ERROR \\[ZIRCRSCompactUnwindLookupSecondLevel:[0-9]+\\] Unrecognized "
                            "header kind - unable to continue\n"));
}

// ---- Init and hostile sections

TEST_F(ZIRCRSCompactUnwindTest, InitRefusesMissingAddressesShortSectionsAndOtherVersions) {
  ZIRCRSCompactUnwindContext context;
  const std::uintptr_t section = addressOf(unwindInfo_);
  EXPECT_FALSE(ZIRCRSCompactUnwindInit(nullptr, section, unwindInfoSize_, 0, 0, base()));
  EXPECT_FALSE(ZIRCRSCompactUnwindInit(&context, 4095, unwindInfoSize_, 0, 0, base()));
  EXPECT_FALSE(ZIRCRSCompactUnwindInit(&context, section, unwindInfoSize_, 0, 0, 4095));
  EXPECT_FALSE(ZIRCRSCompactUnwindInit(&context, section, 27, 0, 0, base()));
  EXPECT_FALSE(ZIRCRSCompactUnwindInit(&context, kUnmapped, 28, 0, 0, base()));

  std::vector<std::uint8_t> version2 = sectionCopy(unwindInfoSize_);
  putWord(&version2, 0, 2);
  EXPECT_FALSE(
      ZIRCRSCompactUnwindInit(&context, addressOf(version2.data()), version2.size(), 0, 0, base()));

  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSCompactUnwindInit:[0-9]+\\] Error: invalid "
                                 "context passed to compact unwind init\n"));
  EXPECT_THAT(log, HasSubstr("] Error: invalid unwind info passed to compact unwind init\n"));
  EXPECT_THAT(log, HasSubstr("] Error: invalid load address passed to compact unwind init\n"));
  EXPECT_THAT(log, HasSubstr("] Error: could not read memory contents of unwindInfo\n"));
  EXPECT_THAT(log, HasSubstr("] Error: bad unwind_info structure version (2 != 1)\n"));

  ASSERT_TRUE(initOverFixture(&context));
  EXPECT_EQ(context.header.version, 1u);
  EXPECT_EQ(context.header.commonEncodingsOffset, 0x1cu);
  EXPECT_EQ(context.header.commonEncodingsCount, 6u);
  EXPECT_EQ(context.header.indexOffset, 0x34u);
  EXPECT_EQ(context.header.indexCount, 2u);
  EXPECT_EQ(context.loadAddress, base());
}

TEST_F(ZIRCRSCompactUnwindTest, CutSectionIsReadOnlyWithinItsBytes) {
  // Every cut of the used part: the look-up needs all of it (the page's whole entry array), and
  // never reads past the cut.
  const std::uintptr_t pc = at(kFramelessThree) + 5;
  for (std::size_t length = 0; length <= kUnwindInfoUsedBytes + 4; ++length) {
    SCOPED_TRACE(testing::Message() << length << " bytes");
    const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length]);
    std::memcpy(bytes.get(), unwindInfo_, length);
    ZIRCRSCompactUnwindContext context;
    const bool initialised =
        ZIRCRSCompactUnwindInit(&context, addressOf(bytes.get()), length, 0, 0, base());
    EXPECT_EQ(initialised, length >= sizeof(ZIRCRSCompactUnwindHeader));
    if (!initialised) continue;
    ZIRCRSCompactUnwindResult result{};
    EXPECT_EQ(ZIRCRSCompactUnwindLookup(&context, pc, &result), length >= kUnwindInfoUsedBytes);
  }
}

TEST_F(ZIRCRSCompactUnwindTest, DamagedCountsAndOffsetsAreReadOnlyWithinTheSection) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    bool found;
  } const cases[] = {
      // The entries that fit are scanned; the first still holds the PC.
      {"index count", 0x18, 0xFFFFFFFF, true},
      {"index offset", 0x14, 0xFFFFFFF0, false},
      {"common encodings offset", 0x04, 0xFFFFFFF0, false},
      // The entry's encoding index then points into the page's own encodings, of which it has none.
      {"common encodings count", 0x08, 0, false},
      {"page offset", 0x38, 0xFFFFFFF0, false},
      {"page entries offset and count", 0x50, 0xFFFFFFFF, false},
      {"page entry count", 0x50, 0xFFFF000C, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = sectionCopy(kUnwindInfoUsedBytes);
    putWord(&bytes, c.offset, c.value);
    ZIRCRSCompactUnwindContext context;
    ASSERT_TRUE(
        ZIRCRSCompactUnwindInit(&context, addressOf(bytes.data()), bytes.size(), 0, 0, base()));
    ZIRCRSCompactUnwindResult result{};
    EXPECT_EQ(ZIRCRSCompactUnwindLookup(&context, at(kFramelessThree) + 5, &result), c.found);
    // Nothing holds a PC far past the functions.
    EXPECT_FALSE(ZIRCRSCompactUnwindLookup(&context, at(0x10000000), &result));
  }
}

// Two pages of which the second cannot be read, with a copy of the fixture's section at the
// start of the first.
class SectionBeforeAnUnreadablePage {
 public:
  explicit SectionBeforeAnUnreadablePage(const std::vector<std::uint8_t>& section)
      : pageSize_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
        pages_(::mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0)) {
    if (pages_ == MAP_FAILED) return;
    std::memcpy(pages_, section.data(), section.size());
    ::mprotect(static_cast<std::uint8_t*>(pages_) + pageSize_, pageSize_, PROT_NONE);
  }
  ~SectionBeforeAnUnreadablePage() {
    if (pages_ != MAP_FAILED) ::munmap(pages_, 2 * pageSize_);
  }
  SectionBeforeAnUnreadablePage(const SectionBeforeAnUnreadablePage&) = delete;
  SectionBeforeAnUnreadablePage& operator=(const SectionBeforeAnUnreadablePage&) = delete;

  bool mapped() const { return pages_ != MAP_FAILED; }
  std::uintptr_t address() const { return addressOf(pages_); }
  // Both pages: every offset below passes the section's bounds.
  std::size_t size() const { return 2 * pageSize_; }

 private:
  std::size_t pageSize_;
  void* pages_;
};

// The tables are read with the fault-safe read (an image may be unmapped while a crash is
// recorded): an index, page, entry array or encoding array that lies on a page that cannot be
// read fails the look-up instead of faulting.
TEST_F(ZIRCRSCompactUnwindTest, TablesOnAnUnreadablePageFailTheLookUpWithoutFaulting) {
  struct Case {
    const char* what;
    // Where the offset is stored in the fixture's section, its width, and how far past the start
    // of the unreadable page it sends the read (0: left as it is).
    std::size_t at;
    std::size_t width;
    std::size_t intoUnreadable;
  } const cases[] = {
      {"nothing moved", 0, 0, 0},
      {"index", 0x14, 4, 0},
      {"second-level page", 0x38, 4, 0},
      // The page itself starts at 0x4c; its entries are at an offset from it.
      {"page entries", 0x50, 2, 0x4c},
      {"common encodings", 0x04, 4, 0},
  };
  const std::uintptr_t pc = at(kFramelessThree) + 5;
  const auto pageSize = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = sectionCopy(kUnwindInfoUsedBytes);
    if (c.width != 0) {
      const std::uint32_t offset = pageSize - static_cast<std::uint32_t>(c.intoUnreadable);
      std::memcpy(bytes.data() + c.at, &offset, c.width);
    }
    const SectionBeforeAnUnreadablePage section(bytes);
    ASSERT_TRUE(section.mapped());
    ZIRCRSCompactUnwindContext context;
    ASSERT_TRUE(ZIRCRSCompactUnwindInit(&context, section.address(), section.size(), 0, 0, base()));
    ZIRCRSCompactUnwindResult result{};
    EXPECT_EQ(ZIRCRSCompactUnwindLookup(&context, pc, &result), c.width == 0);

    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    registers.ss.rsp = 0x7000;
    if (c.width != 0) {
      EXPECT_FALSE(ZIRCRSCompactUnwindLookupAndCompute(&context, &registers));
      EXPECT_EQ(registers.ss.rip, pc);
      EXPECT_EQ(registers.ss.rsp, 0x7000u);
    }
  }
}

// ---- Steps

TEST_F(ZIRCRSCompactUnwindTest, FramePointerFrameFollowsTheSavedFramePointer) {
  // The caller's frame lies further up the stack.
  std::uintptr_t stack[6] = {0, 0x7777, 0, 0, 0, 0};
  stack[0] = addressOf(&stack[4]);
  ZIRCRSThreadContext registers{};
  registers.ss.rsp = addressOf(&stack[0]) - 32;
  registers.ss.rbp = addressOf(&stack[0]);
  ASSERT_TRUE(stepFixture(at(kStart) + 4, &registers));
  EXPECT_EQ(registers.ss.rip, 0x7777u);
  EXPECT_EQ(registers.ss.rbp, addressOf(&stack[4]));
  EXPECT_EQ(registers.ss.rsp, addressOf(&stack[2]));
  EXPECT_THAT(log_.contents(), ContainsRegex("DEBUG \\[ZIRCRSCompactUnwindComputeRegisters:[0-9]+"
                                             "\\] Computing registers for encoding 1000000\n"));

  registers.ss.rsp = kUnmapped;
  registers.ss.rbp = kUnmapped;
  EXPECT_FALSE(stepFixture(at(kStart) + 4, &registers));
  EXPECT_THAT(log_.contents(),
              HasSubstr("] Error: failed to read memory at address " + hex(kUnmapped) + "\n"));
}

// The stack grows down: the saved frame pointer must lie above the frame, or be 0 (the outermost
// frame). One that points at its own frame or below it would walk the same frames again, so it
// fails the step and leaves the registers; unless the return address lies in a known image,
// where it is a caller without a frame pointer of its own that kept anything in rbp. A frame
// pointer below the stack pointer is no live frame's, whatever its words say.
TEST_F(ZIRCRSCompactUnwindTest, FramePointerFrameRequiresTheSavedFramePointerToLeadUp) {
  constexpr std::uintptr_t kImageBase = 0x50000;
  constexpr std::uintptr_t kInImage = kImageBase + 0x10;
  _zircrs_context.readonly->initialized = true;
  log_.writable().binaryImage.nodes[0] = {kImageBase, 0x1000, 0, 0, 0};
  std::uintptr_t stack[6] = {};
  struct Case {
    const char* name;
    std::uintptr_t saved;
    std::uintptr_t returnAddress;
    // Where the stack pointer is, as a slot.
    std::size_t stackPointerAt;
    bool steps;
    const char* warning;
  } const cases[] = {
      {"the outermost frame", 0, 0x7777, 0, true, nullptr},
      {"above the frame", addressOf(&stack[4]), 0x7777, 0, true, nullptr},
      {"at the frame itself", addressOf(&stack[2]), 0x7777, 0, false, "is not above"},
      {"below the frame", addressOf(&stack[0]), 0x7777, 0, false, "is not above"},
      {"below the frame, returning into an image", addressOf(&stack[0]), kInImage, 0, true,
       nullptr},
      {"a small number, returning into an image", 0x1f, kInImage, 2, true, nullptr},
      {"frame pointer below the stack pointer", addressOf(&stack[4]), kInImage, 3, false,
       "lies below the stack pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack[2] = c.saved;
    stack[3] = c.returnAddress;
    ZIRCRSThreadContext registers{};
    registers.ss.rsp = addressOf(&stack[c.stackPointerAt]);
    registers.ss.rbp = addressOf(&stack[2]);
    const std::size_t logged = log_.contents().size();
    EXPECT_EQ(stepFixture(at(kStart) + 4, &registers), c.steps);
    EXPECT_EQ(registers.ss.rip, c.steps ? c.returnAddress : at(kStart) + 4);
    EXPECT_EQ(registers.ss.rbp, c.steps ? c.saved : addressOf(&stack[2]));
    EXPECT_EQ(registers.ss.rsp,
              c.steps ? addressOf(&stack[4]) : addressOf(&stack[c.stackPointerAt]));
    const std::string log = log_.contents().substr(logged);
    if (c.warning != nullptr) {
      EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSCompactUnwindBPFrame:[0-9]+\\] Error: "));
      EXPECT_THAT(log, HasSubstr(c.warning));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("Error")));
    }
  }
  EXPECT_THAT(log_.contents(), ContainsRegex("WARN  \\[ZIRCRSCompactUnwindBPFrame:[0-9]+\\] Error: "
                                             "saved frame pointer " +
                                             hex(addressOf(&stack[0])) + " is not above " +
                                             hex(addressOf(&stack[2])) + "\n"));
  EXPECT_THAT(log_.contents(), HasSubstr("] Error: frame pointer " + hex(addressOf(&stack[2])) +
                                         " lies below the stack pointer " +
                                         hex(addressOf(&stack[3])) + "\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, FramelessWithThreeRegistersFindsRbxR12R13AndTheReturnAddress) {
  // 48 bytes: 16 of locals, rbx, r12, r13 (permutation 0), the return address.
  std::uintptr_t stack[8] = {0, 0, 0xB0B0, 0x1212, 0x1313, 0x7777, 0, 0};
  ZIRCRSThreadContext registers{};
  registers.ss.rsp = addressOf(&stack[0]);
  registers.ss.rbp = 0x4444;
  registers.ss.rbx = 0x1;
  registers.ss.r12 = 0x2;
  registers.ss.r13 = 0x3;
  ASSERT_TRUE(stepFixture(at(kFramelessThree) + 9, &registers));
  EXPECT_EQ(registers.ss.rip, 0x7777u);
  EXPECT_EQ(registers.ss.rsp, addressOf(&stack[6]));
  // Only rbp would be restored; the others stay as they were.
  EXPECT_EQ(registers.ss.rbp, 0x4444u);
  EXPECT_EQ(registers.ss.rbx, 0x1u);
  EXPECT_EQ(registers.ss.r12, 0x2u);
  EXPECT_EQ(registers.ss.r13, 0x3u);

  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSCompactUnwindFrameless:[0-9]+\\] Frameless "
                                 "unwind encountered with encoding 2060c00\n"));
  // In order, each from its own slot.
  const std::string skipped = "] Error: skipping a restore of register ";
  const std::size_t rbx = log.find(skipped + "1 at " + hex(addressOf(&stack[2])) + "\n");
  const std::size_t r12 = log.find(skipped + "2 at " + hex(addressOf(&stack[3])) + "\n");
  const std::size_t r13 = log.find(skipped + "3 at " + hex(addressOf(&stack[4])) + "\n");
  ASSERT_NE(rbx, std::string::npos) << log;
  ASSERT_NE(r12, std::string::npos) << log;
  ASSERT_NE(r13, std::string::npos) << log;
  EXPECT_LT(rbx, r12);
  EXPECT_LT(r12, r13);
  EXPECT_THAT(log, HasSubstr("] SP is " + hex(addressOf(&stack[0])) + " and we are reading " +
                             hex(addressOf(&stack[5])) + "\n"));
  EXPECT_THAT(log, HasSubstr("] Read PC to be 0x7777\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, FramelessWithRbpRestoresTheFramePointerOnly) {
  // 32 bytes: 8 of locals, rbx, rbp, the return address.
  std::uintptr_t stack[4] = {0, 0xB0B0, 0x5000, 0x7777};
  ZIRCRSThreadContext registers{};
  registers.ss.rsp = addressOf(&stack[0]);
  registers.ss.rbp = 0x4444;
  registers.ss.rbx = 0x1;
  ASSERT_TRUE(stepFixture(at(kFramelessRbp) + 6, &registers));
  EXPECT_EQ(registers.ss.rbp, 0x5000u);
  EXPECT_EQ(registers.ss.rbx, 0x1u);
  EXPECT_EQ(registers.ss.rip, 0x7777u);
  EXPECT_EQ(registers.ss.rsp, addressOf(&stack[0]) + 32);
  EXPECT_THAT(log_.contents(), HasSubstr("] Error: skipping a restore of register 1 at " +
                                         hex(addressOf(&stack[1])) + "\n"));

  // A return address that cannot be one fails the step after the frame pointer was set.
  stack[3] = 0x10;
  registers.ss.rsp = addressOf(&stack[0]);
  registers.ss.rbp = 0x4444;
  EXPECT_FALSE(stepFixture(at(kFramelessRbp) + 6, &registers));
  EXPECT_EQ(registers.ss.rbp, 0x5000u);
  EXPECT_EQ(registers.ss.rip, at(kFramelessRbp) + 6);
  EXPECT_EQ(registers.ss.rsp, addressOf(&stack[0]));
  const std::string log = log_.contents();
  EXPECT_THAT(log, HasSubstr("] Error: computed PC is invalid\n"));
  EXPECT_THAT(log, ContainsRegex("ERROR \\[ZIRCRSCompactUnwindLookupAndCompute:[0-9]+\\] Failed to "
                                 "compute registers\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, FramelessIndirectReadsTheStackSizeFromTheFunction) {
  // subq $8192 after pushing rbx: 8192 bytes of locals, rbx, the return address.
  std::vector<std::uintptr_t> stack(8192 / 8 + 4);
  stack[8192 / 8] = 0xB0B0;
  stack[8192 / 8 + 1] = 0x7777;
  ZIRCRSThreadContext registers{};
  registers.ss.rsp = addressOf(stack.data());
  ASSERT_TRUE(stepFixture(at(kBigStack) + 8, &registers));
  EXPECT_EQ(registers.ss.rip, 0x7777u);
  EXPECT_EQ(registers.ss.rsp, addressOf(&stack[8192 / 8 + 2]));
}

TEST_F(ZIRCRSCompactUnwindTest, FramelessFailuresLeaveTheRegisters) {
  // An indirect size whose instruction cannot be read (the function lies at an unmapped
  // address), and an immediate size over a stack that cannot be read.
  const std::vector<std::uint8_t> bytes =
      unwindInfo({0x03044400, 0x02060c00}, {{0x1000, {entry(0, 0), entry(0x10, 1)}}}, 0x1100);
  ZIRCRSCompactUnwindContext context;
  ASSERT_TRUE(ZIRCRSCompactUnwindInit(&context, addressOf(bytes.data()), bytes.size(), 0, 0,
                                      kUnmapped - 0x1000));
  ZIRCRSThreadContext registers{};
  registers.ss.rip = kUnmapped + 4;
  registers.ss.rsp = 0x9000;
  registers.ss.rbp = 0x4444;
  const ZIRCRSThreadContext before = registers;
  EXPECT_FALSE(ZIRCRSCompactUnwindLookupAndCompute(&context, &registers));
  EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
  std::string log = log_.contents();
  EXPECT_THAT(log, HasSubstr("] Error: unable to read subl value\n"));
  EXPECT_THAT(log, HasSubstr("] Error: unable to compute stack size for encoding 3044400\n"));

  registers.ss.rip = kUnmapped + 0x14;
  registers.ss.rsp = kUnmapped;
  EXPECT_FALSE(ZIRCRSCompactUnwindLookupAndCompute(&context, &registers));
  EXPECT_EQ(registers.ss.rip, kUnmapped + 0x14);
  EXPECT_EQ(registers.ss.rsp, kUnmapped);
  EXPECT_THAT(log_.contents(), HasSubstr("] Error: unable to read memory to set register\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, OtherModesAreInvalid) {
  constexpr std::uintptr_t kBase = 0x100000;
  const std::vector<std::uint8_t> bytes =
      unwindInfo({0x05000000, 0x00000001}, {{0x1000, {entry(0, 0), entry(0x10, 1)}}}, 0x1100);
  ZIRCRSCompactUnwindContext context;
  ASSERT_TRUE(
      ZIRCRSCompactUnwindInit(&context, addressOf(bytes.data()), bytes.size(), 0, 0, kBase));
  for (std::uintptr_t pc : {kBase + 0x1004, kBase + 0x1014}) {
    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    EXPECT_FALSE(ZIRCRSCompactUnwindLookupAndCompute(&context, &registers));
  }
  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("ERROR \\[ZIRCRSCompactUnwindComputeRegisters:[0-9]+\\] Invalid "
                                 "encoding 5000000\n"));
  EXPECT_THAT(log, HasSubstr("] Invalid encoding 1\n"));
}

TEST(ZIRCRSCompactUnwindRegisters, PermutationsNameTheSavedRegistersInSlotOrder) {
  struct Case {
    std::uint32_t encoding;
    std::vector<std::uint32_t> registers;
  } const cases[] = {
      {0 << 10, {}},
      {1 << 10 | 5, {6}},
      // The linker's encodings of the fixture: rbx r12 r13, and rbx rbp.
      {3 << 10 | 0, {1, 2, 3}},
      {2 << 10 | 4, {1, 6}},
      {4 << 10 | 0, {1, 2, 3, 4}},
      {4 << 10 | 359, {6, 5, 4, 3}},
      {5 << 10 | 0, {1, 2, 3, 4, 5}},
      {6 << 10 | 0, {1, 2, 3, 4, 5, 6}},
      {6 << 10 | 719, {6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "encoding " << hex(c.encoding));
    std::uint32_t permutation[kZIRCRSCompactUnwindMaxSavedRegisters] = {};
    std::uint32_t numbers[kZIRCRSCompactUnwindMaxSavedRegisters] = {};
    const auto count = static_cast<std::uint32_t>(c.registers.size());
    ASSERT_TRUE(ZIRCRSCompactUnwindDecompressPermutation(c.encoding, permutation));
    ASSERT_TRUE(ZIRCRSCompactUnwindRemapRegisters(permutation, count, numbers));
    EXPECT_THAT(std::vector<std::uint32_t>(numbers, numbers + count),
                ElementsAreArray(c.registers));
  }
}

TEST_F(ZIRCRSCompactUnwindTest, PermutationsThatNameNoRegistersFail) {
  std::uint32_t permutation[kZIRCRSCompactUnwindMaxSavedRegisters] = {};
  std::uint32_t numbers[kZIRCRSCompactUnwindMaxSavedRegisters] = {};
  EXPECT_FALSE(ZIRCRSCompactUnwindDecompressPermutation(0x02001c00, permutation));
  EXPECT_FALSE(ZIRCRSCompactUnwindRemapRegisters(permutation, 7, numbers));
  // One register, index 6: there are only six.
  ASSERT_TRUE(ZIRCRSCompactUnwindDecompressPermutation(1 << 10 | 6, permutation));
  EXPECT_FALSE(ZIRCRSCompactUnwindRemapRegisters(permutation, 1, numbers));
  const std::string log = log_.contents();
  EXPECT_THAT(log, HasSubstr("] Error: unhandled number of register permutations for encoding "
                             "2001c00\n"));
  EXPECT_THAT(log, HasSubstr("] Error: invalid register number count 7\n"));

  // Through the step, each failure is reported with the encoding.
  constexpr std::uintptr_t kBase = 0x100000;
  const std::vector<std::uint8_t> bytes =
      unwindInfo({0x02011c00, 0x02010406}, {{0x1000, {entry(0, 0), entry(0x10, 1)}}}, 0x1100);
  ZIRCRSCompactUnwindContext context;
  ASSERT_TRUE(
      ZIRCRSCompactUnwindInit(&context, addressOf(bytes.data()), bytes.size(), 0, 0, kBase));
  std::uintptr_t stack[4] = {};
  for (std::uintptr_t pc : {kBase + 0x1004, kBase + 0x1014}) {
    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    registers.ss.rsp = addressOf(stack);
    EXPECT_FALSE(ZIRCRSCompactUnwindLookupAndCompute(&context, &registers));
  }
  EXPECT_THAT(log_.contents(), HasSubstr("] Error: unable to decompress registers 2011c00\n"));
  EXPECT_THAT(log_.contents(), HasSubstr("] Error: unable to remap registers 2010406\n"));
}

// ---- The DWARF hand-off

// A CIE ("zR", pc-relative signed 4-byte pointers, CFA = rsp + 8, rip at CFA - 8) and one FDE
// at 0x18 for the function at functionAddress (16 bytes; after its first byte, CFA = rsp + 16 and
// rbp at CFA - 16), laid out at ehFrameAddress.
std::vector<std::uint8_t> ehFrame(std::uintptr_t ehFrameAddress, std::uintptr_t functionAddress) {
  std::vector<std::uint8_t> bytes = {
      0x14, 0,    0,    0,    0,    0,    0,    0,  // length, CIE id
      1,    'z',  'R',  0,    0x01, 0x78, 0x10,     // version, augmentation, code 1, data -8, rip
      0x01, 0x1B,                                   // augmentation data: pointer encoding
      0x0C, 0x07, 0x08, 0x90, 0x01,                 // def_cfa rsp 8, offset rip 1
      0x00, 0x00,                                   // nop nop
      0x14, 0,    0,    0,    0x1C, 0,    0,    0,  // length, CIE pointer
      0,    0,    0,    0,    0x10, 0,    0,    0,  // start (below), range
      0x00,                                         // no augmentation data
      0x41, 0x0E, 0x10, 0x86, 0x02,                 // advance 1, def_cfa_offset 16, offset rbp 2
      0x00, 0x00,                                   // nop nop
      0,    0,    0,    0,                          // end
  };
  const auto start = static_cast<std::int32_t>(functionAddress - (ehFrameAddress + 0x20));
  std::memcpy(bytes.data() + 0x20, &start, sizeof start);
  return bytes;
}

TEST_F(ZIRCRSCompactUnwindTest, DwarfEncodingHandsTheStepToTheFDEAtItsOffset) {
  // One block for the function, the section and the records, so that the pointers between them
  // are short.
  std::vector<std::uint8_t> image(0x3000);
  const std::uintptr_t base = addressOf(image.data());
  const std::vector<std::uint8_t> section =
      unwindInfo({0x04000018}, {{0x100, {entry(0, 0)}}}, 0x110);
  const std::vector<std::uint8_t> records = ehFrame(base + 0x2000, base + 0x100);
  std::memcpy(&image[0x1000], section.data(), section.size());
  std::memcpy(&image[0x2000], records.data(), records.size());

  ZIRCRSCompactUnwindContext context;
  ASSERT_TRUE(ZIRCRSCompactUnwindInit(&context, base + 0x1000, section.size(), base + 0x2000,
                                      records.size(), base));
  std::uintptr_t stack[4] = {0x5000, 0x7777, 0, 0};
  ZIRCRSThreadContext registers{};
  registers.ss.rip = base + 0x104;
  registers.ss.rsp = addressOf(&stack[0]);
  registers.ss.rbp = 0x4444;
  ASSERT_TRUE(ZIRCRSCompactUnwindLookupAndCompute(&context, &registers)) << log_.contents();
  EXPECT_EQ(registers.ss.rip, 0x7777u);
  EXPECT_EQ(registers.ss.rbp, 0x5000u);
  EXPECT_EQ(registers.ss.rsp, addressOf(&stack[2]));
  EXPECT_THAT(log_.contents(), ContainsRegex("INFO  \\[ZIRCRSCompactUnwindDwarfFrame:[0-9]+\\] "
                                             "Trying to read dwarf data with offset 18\n"));

  // Without "__eh_frame" there is no FDE.
  ASSERT_TRUE(ZIRCRSCompactUnwindInit(&context, base + 0x1000, section.size(), 0, 0, base));
  registers.ss.rip = base + 0x104;
  EXPECT_FALSE(ZIRCRSCompactUnwindLookupAndCompute(&context, &registers));
  EXPECT_EQ(registers.ss.rip, base + 0x104);
  EXPECT_THAT(log_.contents(), ContainsRegex("ERROR \\[ZIRCRSCompactUnwindDwarfFrame:[0-9]+\\] "
                                             "Unable to init FDE\n"));
}

TEST_F(ZIRCRSCompactUnwindTest, FixturesDwarfFunctionReachesItsFDE) {
  // The FDE is found at the entry's offset, but this linker writes it with a start address that
  // is not the function's, so its program does not apply to the PC.
  ZIRCRSThreadContext registers{};
  std::uintptr_t stack[4] = {};
  registers.ss.rsp = addressOf(stack);
  EXPECT_FALSE(stepFixture(at(kDwarfOnly) + 1, &registers));
  const std::string log = log_.contents();
  EXPECT_THAT(log, HasSubstr("] Trying to read dwarf data with offset 18\n"));
  EXPECT_THAT(log, Not(HasSubstr("Unable to init FDE")));
  EXPECT_THAT(log, ContainsRegex("ERROR \\[ZIRCRSCompactUnwindDwarfFrame:[0-9]+\\] Failed to "
                                 "compute DWARF registers\n"));
}

}  // namespace zircrs_compact_unwind_test
