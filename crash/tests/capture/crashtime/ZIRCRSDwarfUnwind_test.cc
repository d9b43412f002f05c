// The DWARF call-frame step over records written byte by byte: the value readers, CIE and FDE
// parsing, call-frame programs with every instruction's rules (remembered rows, restores to the
// CIE's rules, the outermost frame) and the programs that cannot run, the expression machine,
// the caller's registers on stacks laid out by the test, the .eh_frame_hdr search, the
// read-ahead windows around an unreadable page, and a real frame of this program unwound through
// its own tables; what a walk keeps from step to step (the sections of more images than it has
// room for, another image loaded where one was, the searches through windows and their memo up
// to the table's edges, the records found).
#include "crash/capture/crashtime/ZIRCRSDwarfLookup.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "crash/tests/eh_frame_test_image.h"
#include "tests/support/temp_home.h"

namespace zircrs_dwarf_unwind_test {

using ::testing::HasSubstr;
using ::testing::Not;

std::uintptr_t addressOf(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// Little-endian bytes of records, programs and expressions.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}

  Bytes& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  Bytes& u16(std::uint16_t value) { return little(value, 2); }
  Bytes& u32(std::uint32_t value) { return little(value, 4); }
  Bytes& u64(std::uint64_t value) { return little(value, 8); }
  Bytes& uleb(std::uint64_t value) {
    do {
      std::uint8_t byte = value & 0x7F;
      value >>= 7;
      bytes_.push_back(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
    return *this;
  }
  Bytes& sleb(std::int64_t value) {
    for (;;) {
      const std::uint8_t byte = value & 0x7F;
      value >>= 7;
      const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
      bytes_.push_back(done ? byte : byte | 0x80);
      if (done) return *this;
    }
  }
  // With its NUL.
  Bytes& text(const char* text) {
    bytes_.insert(bytes_.end(), text, text + std::strlen(text) + 1);
    return *this;
  }
  Bytes& append(const Bytes& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }
  // An expression block: its ULEB128 length, then the opcodes.
  static Bytes block(const Bytes& opcodes) { return Bytes().uleb(opcodes.size()).append(opcodes); }

  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  Bytes& little(std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// Records laid out at fixed addresses, as in an image's section; the section covers what was put.
class SectionBytes {
 public:
  std::uintptr_t here() const { return addressOf(storage_) + size_; }
  std::uintptr_t put(const Bytes& bytes) {
    const std::uintptr_t at = here();
    std::memcpy(storage_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return at;
  }
  void patch(std::uintptr_t at, const Bytes& bytes) {
    std::memcpy(storage_ + (at - addressOf(storage_)), bytes.data(), bytes.size());
  }
  ZIRCRSDwarfSection section() const { return {addressOf(storage_), here(), nullptr}; }

  // A CIE (code alignment 1, data alignment -8, return address in 16) with this augmentation,
  // its data (length added for a "z" augmentation) and program.
  std::uintptr_t putCIE(const char* augmentation, const Bytes& augmentationData,
                        const Bytes& program, std::uint8_t version = 1) {
    Bytes body;
    body.u32(0).u8(version).text(augmentation).uleb(1).sleb(-8);
    if (version == 1) {
      body.u8(16);
    } else {
      body.uleb(16);
    }
    if (augmentation[0] == 'z') body.uleb(augmentationData.size()).append(augmentationData);
    body.append(program);
    return put(Bytes().u32(body.size()).append(body));
  }
  // The CIE of the x86_64 compilers: "zR" with pc-relative 4-byte pointers, CFA = rsp + 8 and
  // the return address at CFA - 8, and anything added to its program.
  std::uintptr_t putStandardCIE(const Bytes& more = {}) {
    return putCIE("zR", {0x1B}, Bytes{0x0C, 7, 8, 0x90, 1}.append(more));
  }
  // An FDE of a "zR" CIE for the function at start.
  std::uintptr_t putFDE(std::uintptr_t cie, std::uintptr_t start, std::uint32_t range,
                        const Bytes& program) {
    const std::uintptr_t at = here();
    Bytes body;
    body.u32(static_cast<std::uint32_t>(at + 4 - cie))
        .u32(static_cast<std::uint32_t>(start - (at + 8)))
        .u32(range)
        .uleb(0)
        .append(program);
    return put(Bytes().u32(body.size()).append(body));
  }

 private:
  alignas(8) std::uint8_t storage_[4096] = {};
  std::size_t size_ = 0;
};

// The prologue of a frame-pointer function: push rbp (1 byte), mov rbp, rsp (3 bytes).
const Bytes kPrologueProgram = {0x41, 0x0E, 16, 0x86, 2, 0x43, 0x0D, 6};

ZIRCRSDwarfCursor cursorOver(const Bytes& bytes) {
  return {addressOf(bytes.data()), addressOf(bytes.data()) + bytes.size(), nullptr, false};
}

struct LoadedImage {
  std::uintptr_t base = 0;
  std::uintptr_t ehFrameHdr = 0;
};

// The loaded image that holds the address, as the image table describes it.
LoadedImage imageHolding(const void* address) {
  struct Search {
    std::uintptr_t address;
    LoadedImage image;
  } search{addressOf(address), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        bool holds = false;
        LoadedImage image;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& program = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + program.p_vaddr;
          if (program.p_type == PT_LOAD) {
            if (program.p_offset == 0) image.base = start;
            holds =
                holds || (search->address >= start && search->address < start + program.p_memsz);
          }
          if (program.p_type == PT_GNU_EH_FRAME) image.ehFrameHdr = start;
        }
        if (!holds) return 0;
        search->image = image;
        return 1;
      },
      &search);
  return search.image;
}

class ZIRCRSDwarfUnwindTest : public testing_support::TemporaryHomeTest {
 protected:
  // What the log gained since the last call.
  std::string newLog() {
    const std::string all = log_.contents();
    const std::string added = all.substr(logMark_);
    logMark_ = all.size();
    return added;
  }

  crash_test_support::DiagnosticLogScope log_{home_.path()};
  std::size_t logMark_ = 0;
};

TEST_F(ZIRCRSDwarfUnwindTest, ReadersDecodeLittleEndianAndLEB128Values) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t (*read)(ZIRCRSDwarfCursor*);
    std::uint64_t expected;
    std::size_t consumed;
  } const cases[] = {
      {"uleb 624485", {0xE5, 0x8E, 0x26}, ZIRCRSReadUleb128Advance, 624485, 3},
      {"uleb 2^35",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       ZIRCRSReadUleb128Advance,
       std::uint64_t{1} << 35,
       6},
      {"uleb stops after 8 bytes",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       ZIRCRSReadUleb128Advance,
       (std::uint64_t{1} << 56) - 1,
       8},
      {"sleb -1",
       {0x7F},
       [](ZIRCRSDwarfCursor* c) { return static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(c)); },
       ~std::uint64_t{0},
       1},
      {"sleb -2^35",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x7F},
       [](ZIRCRSDwarfCursor* c) { return static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(c)); },
       static_cast<std::uint64_t>(-(std::int64_t{1} << 35)),
       6},
      {"sleb 63",
       {0x3F},
       [](ZIRCRSDwarfCursor* c) { return static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(c)); },
       63,
       1},
      {"u16",
       {0x34, 0x12, 0xFF},
       [](ZIRCRSDwarfCursor* c) -> std::uint64_t { return ZIRCRSReadU16Advance(c); },
       0x1234,
       2},
      {"u32",
       {0x78, 0x56, 0x34, 0x12},
       [](ZIRCRSDwarfCursor* c) -> std::uint64_t { return ZIRCRSReadU32Advance(c); },
       0x12345678,
       4},
      {"u64", {8, 7, 6, 5, 4, 3, 2, 1}, ZIRCRSReadU64Advance, 0x0102030405060708, 8},
      {"initial length", {0x10, 0, 0, 0}, ZIRCRSReadInitialLengthAdvance, 16, 4},
      {"64-bit initial length",
       {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 0, 0},
       ZIRCRSReadInitialLengthAdvance,
       0x100000001,
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSDwarfCursor cursor = cursorOver(c.bytes);
    EXPECT_EQ(c.read(&cursor), c.expected);
    EXPECT_FALSE(cursor.failed);
    EXPECT_EQ(cursor.position - addressOf(c.bytes.data()), c.consumed);
  }
}

TEST_F(ZIRCRSDwarfUnwindTest, ReadersNeverPassTheirEnd) {
  // Each value runs one byte past the end of its range.
  const Bytes bytes = {0x80, 0x80, 0x01, 'a', 'b', 'c'};
  struct Case {
    const char* name;
    std::size_t from;
    std::size_t length;
    void (*read)(ZIRCRSDwarfCursor*);
  } const cases[] = {
      {"uleb", 0, 2, [](ZIRCRSDwarfCursor* c) { EXPECT_EQ(ZIRCRSReadUleb128Advance(c), 0u); }},
      {"sleb", 0, 2, [](ZIRCRSDwarfCursor* c) { EXPECT_EQ(ZIRCRSReadSleb128Advance(c), 0); }},
      {"u32", 0, 3, [](ZIRCRSDwarfCursor* c) { EXPECT_EQ(ZIRCRSReadU32Advance(c), 0u); }},
      {"text without its NUL", 3, 3,
       [](ZIRCRSDwarfCursor* c) {
         char text[8];
         EXPECT_FALSE(ZIRCRSReadCStringAdvance(c, text, sizeof text));
         EXPECT_STREQ(text, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uintptr_t start = addressOf(bytes.data()) + c.from;
    ZIRCRSDwarfCursor cursor{start, start + c.length, nullptr, false};
    c.read(&cursor);
    EXPECT_TRUE(cursor.failed);
    EXPECT_EQ(cursor.position, start);
    // The failure sticks: a later read that would fit fails too.
    EXPECT_EQ(ZIRCRSReadU8Advance(&cursor), 0u);
  }

  // A text longer than the place for it is refused.
  const Bytes longText = Bytes().text("zPLRSzPLRSzPLRSz");
  ZIRCRSDwarfCursor cursor = cursorOver(longText);
  char text[kZIRCRSDwarfAugmentationCapacity];
  EXPECT_FALSE(ZIRCRSReadCStringAdvance(&cursor, text, sizeof text));
  const Bytes shortText = Bytes().text("zR").u8(0x1B);
  cursor = cursorOver(shortText);
  EXPECT_TRUE(ZIRCRSReadCStringAdvance(&cursor, text, sizeof text));
  EXPECT_STREQ(text, "zR");
  EXPECT_EQ(ZIRCRSReadU8Advance(&cursor), 0x1B);
}

TEST_F(ZIRCRSDwarfUnwindTest, PointerEncodings) {
  const std::uint64_t target = 0x1122334455667788;
  struct Case {
    const char* name;
    std::uint8_t encoding;
    Bytes bytes;
    // Added to the address of the bytes (pc-relative values), or the value itself.
    bool relative;
    std::uint64_t expected;
    std::size_t consumed;
  } cases[] = {
      {"absolute pointer", 0x00, Bytes().u64(0xABCDEF0123), false, 0xABCDEF0123, 8},
      {"uleb", 0x01, {0xE5, 0x8E, 0x26}, false, 624485, 3},
      {"udata2", 0x02, {0xFE, 0xFF}, false, 0xFFFE, 2},
      {"sdata2", 0x0A, {0xFE, 0xFF}, false, ~std::uint64_t{1}, 2},
      {"udata4", 0x03, {0xFC, 0xFF, 0xFF, 0xFF}, false, 0xFFFFFFFC, 4},
      {"sleb", 0x09, {0x7F}, false, ~std::uint64_t{0}, 1},
      {"pcrel sdata4 backwards",
       0x1B,
       {0xF0, 0xFF, 0xFF, 0xFF},
       true,
       static_cast<std::uint64_t>(-16),
       4},
      {"pcrel udata8", 0x14, Bytes().u64(0x40), true, 0x40, 8},
      {"omit", 0xFF, {1, 2}, false, 0, 0},
      {"datarel is not handled", 0x3B, {0, 0, 0, 0}, false, kZIRCRSDwarfInvalidAddress, 4},
      {"aligned is not handled", 0x50, Bytes().u64(0), false, kZIRCRSDwarfInvalidAddress, 8},
      {"format 0x5 is not handled", 0x05, {0}, false, kZIRCRSDwarfInvalidAddress, 0},
      {"indirect through a zero address", 0x80, Bytes().u64(0), false, kZIRCRSDwarfInvalidAddress,
       8},
      {"indirect", 0x80, Bytes().u64(addressOf(&target)), false, target, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSDwarfCursor cursor = cursorOver(c.bytes);
    const std::uint64_t expected = c.relative ? addressOf(c.bytes.data()) + c.expected : c.expected;
    EXPECT_EQ(ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, c.encoding), expected);
    EXPECT_EQ(cursor.position - addressOf(c.bytes.data()), c.consumed);
  }
  EXPECT_EQ(ZIRCRSParseAddressWithEncodingAndAdvance(nullptr, 0x1B), kZIRCRSDwarfInvalidAddress);
  const std::string log = newLog();
  EXPECT_THAT(log, HasSubstr("] Unhandled: relative encoding 0x"));
  EXPECT_THAT(log, HasSubstr("] Unhandled: encoding 0x"));
}

TEST_F(ZIRCRSDwarfUnwindTest, CIERecordsKeepTheirAugmentation) {
  const std::uint64_t personality = 0xFEEDF00D;
  SectionBytes bytes;
  const std::uintptr_t standard = bytes.putStandardCIE();
  // 'P' with an indirect pc-relative pointer to the personality routine's address, as the
  // compilers write it; 'L', 'R' and 'S' as they come.
  const std::uintptr_t pointerAt = bytes.here() + 4 + 4 + 1 + 6 + 3 + 1 + 1;
  const std::uintptr_t full =
      bytes.putCIE("zPLRS",
                   Bytes()
                       .u8(0x9B)
                       .u32(static_cast<std::uint32_t>(addressOf(&personality) - pointerAt))
                       .u8(0x1B)
                       .u8(0x1B),
                   {0x0C, 7, 8});
  const std::uintptr_t version3 = bytes.putCIE("", {}, {0x0C, 7, 8}, 3);

  ZIRCRSDwarfCIERecord cie;
  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, standard, bytes.section()));
  EXPECT_EQ(cie.version, 1);
  EXPECT_STREQ(cie.augmentation, "zR");
  EXPECT_EQ(cie.pointerEncoding, 0x1B);
  EXPECT_EQ(cie.codeAlignFactor, 1u);
  EXPECT_EQ(cie.dataAlignFactor, -8);
  EXPECT_EQ(cie.returnAddressRegister, 16u);
  EXPECT_FALSE(cie.signalFrame);
  // The program is the rest of the record: def_cfa and offset, five bytes.
  EXPECT_EQ(cie.instructions.length, 5u);
  EXPECT_EQ(cie.instructions.start + cie.instructions.length, standard + 4 + cie.length);

  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, full, bytes.section()));
  EXPECT_EQ(cie.personalityEncoding, 0x9B);
  EXPECT_EQ(cie.personalityFunction, personality);
  EXPECT_EQ(cie.lsdaEncoding, 0x1B);
  EXPECT_EQ(cie.pointerEncoding, 0x1B);
  EXPECT_TRUE(cie.signalFrame);
  EXPECT_EQ(cie.instructions.length, 3u);

  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, version3, bytes.section()));
  EXPECT_EQ(cie.version, 3);
  EXPECT_EQ(cie.returnAddressRegister, 16u);
  EXPECT_EQ(cie.instructions.length, 3u);
}

TEST_F(ZIRCRSDwarfUnwindTest, RecordsOutsideTheSubsetFailWithTheirMessage) {
  struct Case {
    const char* name;
    // Puts the record to parse; a CIE unless fde is set.
    std::uintptr_t (*put)(SectionBytes*);
    bool fde;
    const char* message;
  } const cases[] = {
      {"augmentation \"eh\"",
       [](SectionBytes* b) {
         return b->putCIE("eh", {}, {0x0C, 7, 8});
       },
       false, "] Error: Unimplemented: augmentation string eh\n"},
      {"unknown augmentation entry", [](SectionBytes* b) { return b->putCIE("zX", {0}, {}); },
       false, "] Error: Unhandled augmentation string entry "},
      {"augmentation data shorter than its entries",
       [](SectionBytes* b) { return b->putCIE("zRL", {0x1B}, {}); }, false,
       "] Error: CIE augmentation data runs past its length\n"},
      {"version 2", [](SectionBytes* b) { return b->putCIE("zR", {0x1B}, {}, 2); }, false,
       "] Error: CIE version 2 unsupported\n"},
      {"zero length", [](SectionBytes* b) { return b->put(Bytes().u32(0).u32(0)); }, false,
       "] Error: CIE length invalid\n"},
      {"length past the section",
       [](SectionBytes* b) { return b->put(Bytes().u32(64).u32(0).u8(1).text("")); }, false,
       "] Error: CIE length invalid\n"},
      {"augmentation text past the record",
       [](SectionBytes* b) { return b->put(Bytes().u32(7).u32(0).u8(1).u8('z').u8('R')); }, false,
       "] Error: CIE record ends before its fields\n"},
      {"FDE of zero length", [](SectionBytes* b) { return b->put(Bytes().u32(0)); }, true,
       "] Error: FDE has zero length\n"},
      {"FDE without a CIE pointer",
       [](SectionBytes* b) { return b->put(Bytes().u32(12).u32(0).u32(0).u32(0)); }, true,
       "] Error: CIE offset invalid\n"},
      {"FDE whose CIE lies before the section",
       [](SectionBytes* b) { return b->put(Bytes().u32(12).u32(0x100).u32(0).u32(0)); }, true,
       "] Error: Unable to parse CIE record\n"},
      {"FDE whose CIE's pointers are aligned",
       [](SectionBytes* b) {
         const std::uintptr_t cie = b->putCIE("zR", {0x50}, {});
         return b->putFDE(cie, 0x10000, 0x10, {});
       },
       true, "] Error: Found an invalid start address\n"},
      {"FDE running past the section",
       [](SectionBytes* b) {
         const std::uintptr_t cie = b->putStandardCIE();
         return b->put(Bytes().u32(100).u32(static_cast<std::uint32_t>(b->here() + 4 - cie)));
       },
       true, "] Error: FDE runs past the section\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t at = c.put(&bytes);
    ZIRCRSDwarfCIERecord cie;
    ZIRCRSDwarfFDERecord fde;
    if (c.fde) {
      EXPECT_FALSE(ZIRCRSDwarfParseFDERecord(&fde, true, &cie, at, bytes.section()));
    } else {
      EXPECT_FALSE(ZIRCRSDwarfParseCIERecord(&cie, at, bytes.section()));
    }
    EXPECT_THAT(newLog(), HasSubstr(c.message));
  }
}

TEST_F(ZIRCRSDwarfUnwindTest, StandardFrameUnwindsToTheCallerThroughThePrologue) {
  SectionBytes bytes;
  const std::uintptr_t function = bytes.here() + 0x10000;
  const std::uintptr_t cie = bytes.putStandardCIE();
  const std::uintptr_t fde = bytes.putFDE(cie, function, 0x40, kPrologueProgram);
  ZIRCRSDwarfRecord record;
  ASSERT_TRUE(ZIRCRSDwarfRecordAtEHFrameOffset(&record, cie, fde - cie, bytes.section()));
  EXPECT_EQ(record.fde.startAddress, function);
  EXPECT_EQ(record.fde.rangeSize, 0x40u);

  constexpr std::uint64_t kReturnAddress = 0x7A7A7A7A;
  constexpr std::uint64_t kCallersFramePointer = 0xF00F00;
  constexpr std::uint64_t kCalleesFramePointer = 0xCAFE;
  std::uint64_t stack[16] = {};
  stack[8] = kCallersFramePointer;  // pushed by the prologue
  stack[9] = kReturnAddress;        // pushed by the call
  struct Case {
    const char* name;
    std::uint64_t pcOffset;
    std::uint64_t* sp;
    std::uint64_t fp;
    std::uint64_t callersFramePointer;
  } const cases[] = {
      {"at the entry", 0, &stack[9], kCalleesFramePointer, kCalleesFramePointer},
      // The rules that start at the PC are in force there.
      {"right after push rbp", 1, &stack[8], kCalleesFramePointer, kCallersFramePointer},
      {"after push rbp", 2, &stack[8], kCalleesFramePointer, kCallersFramePointer},
      {"in the body", 5, &stack[2], addressOf(&stack[8]), kCallersFramePointer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSThreadContext registers{};
    registers.ss.rip = function + c.pcOffset;
    registers.ss.rsp = addressOf(c.sp);
    registers.ss.rbp = c.fp;
    registers.ss.rbx = 0xB0B;
    ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
    EXPECT_EQ(registers.ss.rip, kReturnAddress);
    EXPECT_EQ(registers.ss.rsp, addressOf(&stack[10]));
    EXPECT_EQ(registers.ss.rbp, c.callersFramePointer);
    EXPECT_EQ(registers.ss.rbx, 0xB0Bu);
  }

  // A PC before the FDE's start is refused; the registers stay.
  ZIRCRSThreadContext registers{};
  registers.ss.rip = function - 1;
  registers.ss.rsp = addressOf(&stack[9]);
  const ZIRCRSThreadContext before = registers;
  EXPECT_FALSE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
  EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
  EXPECT_THAT(newLog(), HasSubstr("] Error: The FDE pcOffset value cannot be negative\n"));
}

TEST_F(ZIRCRSDwarfUnwindTest, AdvancesAddUpAndRulesApplyOnlyPastThem) {
  SectionBytes bytes;
  const std::uintptr_t cieAddress = bytes.putStandardCIE();
  ZIRCRSDwarfCIERecord cie;
  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, cieAddress, bytes.section()));
  // advance_loc 1, advance_loc1 2, def_cfa_offset 16: the offset changes at location 3.
  const std::uintptr_t program = bytes.put({0x41, 0x02, 2, 0x0E, 16});
  const ZIRCRSDwarfInstructions instructions{5, program};
  for (const auto& [limit, offset] :
       {std::pair<std::int64_t, std::int64_t>{1, 8}, {3, 8}, {4, 16}}) {
    SCOPED_TRACE(limit);
    ZIRCRSDwarfState state{};
    state.cfaRegisterOffset = 8;
    ASSERT_TRUE(
        ZIRCRSDwarfInstructionsEnumerate(instructions, cie, &state, limit, bytes.section()));
    EXPECT_EQ(state.cfaRegisterOffset, offset);
  }
}

// The callee's registers of the tables below: its stack pointer at stack[4] of a stack whose
// slot i holds 0xA000 + i, its frame pointer at stack[8], and marks in the registers the rules
// may leave alone or take over.
class ZIRCRSDwarfCallFrameRulesTest : public ZIRCRSDwarfUnwindTest {
 protected:
  ZIRCRSDwarfCallFrameRulesTest() {
    for (std::size_t i = 0; i < std::size(stack_); ++i) stack_[i] = 0xA000 + i;
  }
  std::uintptr_t slot(std::size_t index) const { return addressOf(&stack_[index]); }
  ZIRCRSThreadContext callee(std::uintptr_t pc) const {
    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    registers.ss.rsp = slot(4);
    registers.ss.rbp = slot(8);
    registers.ss.rbx = 0xB0B;
    registers.ss.r12 = 0x1212;
    return registers;
  }

  std::uint64_t stack_[16] = {};
};

// Each instruction of the format and each GNU one the compilers emit, run in a CIE of the
// x86_64 compilers (CFA = rsp + 8, return address at CFA - 8, data alignment -8) and an FDE, up
// to the PC offset: the caller's stack pointer is the CFA, and its PC and registers follow the
// rules they leave.
TEST_F(ZIRCRSDwarfCallFrameRulesTest, EveryInstructionGivesTheCallersRegisters) {
  constexpr std::uint64_t kRbx = 3;
  constexpr std::uint64_t kRbp = 6;
  struct RegisterValue {
    std::uint64_t number;
    std::uint64_t value;
  };
  struct Case {
    const char* name;
    // Added to the standard CIE's program.
    Bytes cieProgram;
    Bytes fdeProgram;
    std::uint64_t pcOffset;
    std::uintptr_t cfa;
    std::uint64_t returnAddress;
    std::vector<RegisterValue> registers;
  } const cases[] = {
      {"offset_extended", {}, {0x05, 3, 2}, 0x20, slot(5), 0xA004, {{kRbx, 0xA003}}},
      {"offset_extended_sf",
       {},
       Bytes().u8(0x11).uleb(3).sleb(-3),
       0x20,
       slot(5),
       0xA004,
       {{kRbx, 0xA008}}},
      {"GNU_negative_offset_extended", {}, {0x2F, 3, 3}, 0x20, slot(5), 0xA004, {{kRbx, 0xA008}}},
      {"def_cfa_sf", Bytes(), Bytes().u8(0x12).uleb(6).sleb(-2), 0x20, slot(10), 0xA009, {}},
      {"def_cfa_offset_sf", Bytes(), Bytes().u8(0x13).sleb(-4), 0x20, slot(8), 0xA007, {}},
      {"val_offset", {}, {0x14, 6, 2}, 0x20, slot(5), 0xA004, {{kRbp, slot(3)}}},
      {"val_offset_sf",
       {},
       Bytes().u8(0x15).uleb(6).sleb(-2),
       0x20,
       slot(5),
       0xA004,
       {{kRbp, slot(7)}}},
      {"register", {}, {0x09, 3, 12}, 0x20, slot(5), 0xA004, {{kRbx, 0x1212}}},
      {"same_value after an offset",
       {},
       {0x83, 2, 0x08, 3},
       0x20,
       slot(5),
       0xA004,
       {{kRbx, 0xB0B}}},
      {"undefined register", {}, {0x07, 3}, 0x20, slot(5), 0xA004, {{kRbx, 0}}},
      {"GNU_args_size changes nothing", {}, {0x2E, 16}, 0x20, slot(5), 0xA004, {{kRbx, 0xB0B}}},
      {"restore to the CIE's rule",
       {0x83, 3},
       {0x83, 1, 0xC3},
       0x20,
       slot(5),
       0xA004,
       {{kRbx, 0xA002}}},
      {"restore of a register the CIE has no rule for",
       {},
       {0x83, 1, 0xC3},
       0x20,
       slot(5),
       0xA004,
       {{kRbx, 0xB0B}}},
      {"restore_extended", {0x83, 3}, {0x83, 1, 0x06, 3}, 0x20, slot(5), 0xA004, {{kRbx, 0xA002}}},
      {"restore of the return address", {}, {0x90, 2, 0xD0}, 0x20, slot(5), 0xA004, {}},
      // A body that pushed rbp and saved rbx, and an epilogue in the middle that gives them back
      // and returns, between remember_state and restore_state: the code after it is in the body
      // again.
      {"body before the epilogue",
       {},
       {0x41, 0x0E, 16, 0x83, 3, 0x0A, 0x41, 0x0E, 8, 0xC3, 0x41, 0x0B},
       1,
       slot(6),
       0xA005,
       {{kRbx, 0xA003}}},
      {"in the epilogue",
       {},
       {0x41, 0x0E, 16, 0x83, 3, 0x0A, 0x41, 0x0E, 8, 0xC3, 0x41, 0x0B},
       2,
       slot(5),
       0xA004,
       {{kRbx, 0xB0B}}},
      {"after the epilogue, the remembered rules",
       {},
       {0x41, 0x0E, 16, 0x83, 3, 0x0A, 0x41, 0x0E, 8, 0xC3, 0x41, 0x0B},
       0x20,
       slot(6),
       0xA005,
       {{kRbx, 0xA003}}},
      // Rows remembered inside each other come back innermost first.
      {"nested, nothing restored",
       {},
       {0x0E, 16, 0x0A, 0x0E, 24, 0x0A, 0x0E, 32, 0x41, 0x0B, 0x41, 0x0B},
       0,
       slot(8),
       0xA007,
       {}},
      {"nested, one restored",
       {},
       {0x0E, 16, 0x0A, 0x0E, 24, 0x0A, 0x0E, 32, 0x41, 0x0B, 0x41, 0x0B},
       1,
       slot(7),
       0xA006,
       {}},
      {"nested, both restored",
       {},
       {0x0E, 16, 0x0A, 0x0E, 24, 0x0A, 0x0E, 32, 0x41, 0x0B, 0x41, 0x0B},
       0x20,
       slot(6),
       0xA005,
       {}},
      // The CFA's rule is part of the row: one given by an expression comes back too.
      {"restore_state brings back a CFA expression",
       {},
       Bytes()
           .u8(0x0F)
           .append(Bytes::block(Bytes().u8(0x77).sleb(24)))
           .u8(0x0A)
           .u8(0x0C)
           .uleb(7)
           .uleb(8)
           .u8(0x41)
           .u8(0x0B),
       0x20,
       slot(7),
       0xA006,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t function = bytes.here() + 0x10000;
    const std::uintptr_t cie = bytes.putStandardCIE(c.cieProgram);
    const std::uintptr_t fde = bytes.putFDE(cie, function, 0x40, c.fdeProgram);
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(ZIRCRSDwarfRecordAtEHFrameOffset(&record, cie, fde - cie, bytes.section()));
    ZIRCRSThreadContext registers = callee(function + c.pcOffset);
    const ZIRCRSThreadContext before = registers;

    ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers)) << newLog();
    EXPECT_EQ(registers.ss.rsp, c.cfa);
    EXPECT_EQ(registers.ss.rip, c.returnAddress);
    for (const RegisterValue& expected : c.registers) {
      EXPECT_EQ(ZIRCRSDwarfUnwindGetRegisterValue(&registers, expected.number), expected.value)
          << "register " << expected.number;
    }
    // The rest keep the callee's values.
    for (std::uint64_t number : {kRbx, kRbp, std::uint64_t{12}}) {
      const bool named =
          std::any_of(c.registers.begin(), c.registers.end(),
                      [number](const RegisterValue& r) { return r.number == number; });
      if (!named) {
        EXPECT_EQ(ZIRCRSDwarfUnwindGetRegisterValue(&registers, number),
                  ZIRCRSDwarfUnwindGetRegisterValue(&before, number))
            << "register " << number;
      }
    }
  }
}

// A return address whose rule is undefined (the first function of a thread or of the program):
// there is no caller, and the step says so with a PC of 0, which ends a walk quietly; the rest of
// the registers stay.
TEST_F(ZIRCRSDwarfCallFrameRulesTest, UndefinedReturnAddressMarksTheOutermostFrame) {
  struct Case {
    const char* name;
    Bytes cieProgram;
    Bytes fdeProgram;
  } const cases[] = {
      {"undefined in the FDE", {}, {0x07, 16}},
      {"undefined in the CIE, the FDE moving the CFA", {0x07, 16}, {0x0E, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t function = bytes.here() + 0x10000;
    const std::uintptr_t cie = bytes.putStandardCIE(c.cieProgram);
    const std::uintptr_t fde = bytes.putFDE(cie, function, 0x40, c.fdeProgram);
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(ZIRCRSDwarfRecordAtEHFrameOffset(&record, cie, fde - cie, bytes.section()));
    ZIRCRSThreadContext registers = callee(function + 4);
    ZIRCRSThreadContext expected = registers;
    expected.ss.rip = 0;

    ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
    EXPECT_EQ(std::memcmp(&registers, &expected, sizeof registers), 0);
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr("] DW_CFA_undefined 16\n"));
    EXPECT_THAT(log, HasSubstr("] Return address undefined: outermost frame\n"));
  }
}

// remember_state keeps up to kZIRCRSDwarfRememberedStateDepth rows at once, in the state itself;
// one more fails the program instead of writing past them.
TEST_F(ZIRCRSDwarfCallFrameRulesTest, RememberedRowsNestUpToTheirDepth) {
  for (const std::size_t depth :
       {kZIRCRSDwarfRememberedStateDepth, kZIRCRSDwarfRememberedStateDepth + 1}) {
    SCOPED_TRACE(depth);
    const bool fits = depth <= kZIRCRSDwarfRememberedStateDepth;
    // Each level moves the CFA on by 8 and remembers it; the restores take all back.
    Bytes program;
    for (std::size_t i = 0; i < depth; ++i) program.u8(0x0E).uleb(16 + 8 * i).u8(0x0A);
    for (std::size_t i = 0; i < depth; ++i) program.u8(0x0B);
    SectionBytes bytes;
    const std::uintptr_t function = bytes.here() + 0x10000;
    const std::uintptr_t cie = bytes.putStandardCIE();
    const std::uintptr_t fde = bytes.putFDE(cie, function, 0x40, program);
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(ZIRCRSDwarfRecordAtEHFrameOffset(&record, cie, fde - cie, bytes.section()));
    ZIRCRSThreadContext registers = callee(function + 4);
    const ZIRCRSThreadContext before = registers;

    EXPECT_EQ(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers), fits);
    const std::string log = newLog();
    if (fits) {
      // The outermost remembered row: CFA = rsp + 16.
      EXPECT_EQ(registers.ss.rsp, slot(6));
      EXPECT_EQ(registers.ss.rip, 0xA005u);
    } else {
      EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
      EXPECT_THAT(log, HasSubstr("] Error: DW_CFA_remember_state nested deeper than 16\n"));
      EXPECT_THAT(log, HasSubstr("] Error: Unable to run FDE instructions\n"));
    }
  }
}

TEST_F(ZIRCRSDwarfUnwindTest, ProgramsThatCannotRunFailAsAWhole) {
  struct Case {
    const char* name;
    Bytes program;
    const char* message;
  } const cases[] = {
      {"restore_state with nothing remembered",
       {0x0B},
       "] Error: DW_CFA_restore_state without a remembered state\n"},
      {"restore_state once more than remember_state",
       {0x0A, 0x0B, 0x0B},
       "] Error: DW_CFA_restore_state without a remembered state\n"},
      {"GNU_window_save", {0x2D}, "] Error: Unimplemented DWARF instruction 0x2d\n"},
      {"reserved opcode", {0x20}, "] Error: Unrecognized DWARF instruction 0x20\n"},
      {"offset of register 17",
       {0x91, 1},
       "] Error: Found an invalid DW_CFA_offset register number\n"},
      {"offset_extended_sf of register 17",
       {0x11, 17, 1},
       "] Error: Found an invalid DW_CFA_offset_extended_sf register number\n"},
      {"val_offset of register 17",
       {0x14, 17, 1},
       "] Error: Found an invalid DW_CFA_val_offset register number\n"},
      {"restore of register 17",
       {0xD1},
       "] Error: Found an invalid DW_CFA_restore register number\n"},
      {"restore_extended of register 17",
       {0x06, 17},
       "] Error: Found an invalid DW_CFA_restore_extended register number\n"},
      {"undefined register 17",
       {0x07, 17},
       "] Error: Found an invalid DW_CFA_undefined register number\n"},
      {"def_cfa on register 17",
       {0x0C, 17, 8},
       "] Error: Found an invalid DW_CFA_def_cfa register number\n"},
      {"def_cfa_sf on register 17",
       {0x12, 17, 1},
       "] Error: Found an invalid DW_CFA_def_cfa_sf register number\n"},
      {"register held in register 17",
       {0x09, 3, 17},
       "] Error: Found an invalid DW_CFA_register value\n"},
      {"operand past the program", {0x0E}, "] Error: Failed to execute dwarf instruction 0xe\n"},
      {"signed operand past the program",
       {0x13, 0x80},
       "] Error: Failed to execute dwarf instruction 0x13\n"},
      {"expression block past the program",
       {0x10, 6, 5, 0x30},
       "] Error: Failed to execute dwarf instruction 0x10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t cieAddress = bytes.putStandardCIE();
    ZIRCRSDwarfCIERecord cie;
    ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, cieAddress, bytes.section()));
    const std::uintptr_t program = bytes.put(c.program);
    ZIRCRSDwarfState state{};
    EXPECT_FALSE(
        ZIRCRSDwarfInstructionsEnumerate({static_cast<std::uint32_t>(c.program.size()), program},
                                         cie, &state, 100, bytes.section()));
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_THAT(log, HasSubstr("] Error: Failed to execute dwarf instruction 0x"));
  }

  // In an FDE, an instruction that cannot run fails the whole step before the PC is reached,
  // and the registers stay as they were.
  SectionBytes bytes;
  const std::uintptr_t function = bytes.here() + 0x10000;
  const std::uintptr_t cie = bytes.putStandardCIE();
  const std::uintptr_t fde = bytes.putFDE(cie, function, 0x40, {0x41, 0x20, 0x0E, 16});
  ZIRCRSDwarfRecord record;
  ASSERT_TRUE(ZIRCRSDwarfRecordAtEHFrameOffset(&record, cie, fde - cie, bytes.section()));
  std::uint64_t stack[4] = {0, 0x7A7A7A7A, 0, 0};
  ZIRCRSThreadContext registers{};
  registers.ss.rip = function + 8;
  registers.ss.rsp = addressOf(&stack[0]);
  const ZIRCRSThreadContext before = registers;
  EXPECT_FALSE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
  EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
  EXPECT_THAT(newLog(), HasSubstr("] Error: Unable to run FDE instructions\n"));
}

TEST_F(ZIRCRSDwarfUnwindTest, ExpressionsRunOnTheStackMachine) {
  std::uint64_t word = 0x1122334455667788;
  ZIRCRSThreadContext registers{};
  registers.ss.rsp = 0x7000;
  registers.ss.r8 = 0x8888;
  struct Case {
    const char* name;
    Bytes opcodes;
    std::uint64_t initial;
    std::uint64_t expected;
  } const cases[] = {
      {"lit and plus", {0x35, 0x22}, 10, 15},
      {"dup", {0x12, 0x22}, 7, 14},
      {"swap", {0x33, 0x16}, 9, 9},
      {"and", {0x3C, 0x1A}, 10, 8},
      {"plus_uconst", Bytes().u8(0x23).uleb(300), 1, 301},
      {"ne of equal values", {0x33, 0x2E}, 3, 0},
      {"ne of different values", {0x33, 0x2E}, 4, 1},
      {"lit31", {0x4F}, 0, 31},
      {"breg7 - 8", Bytes().u8(0x77).sleb(-8), 0, 0x7000 - 8},
      {"breg8 + 8", Bytes().u8(0x78).sleb(8), 0, 0x8890},
      {"deref", {0x06}, addressOf(&word), word},
      {"deref_size 2", {0x94, 2}, addressOf(&word), 0x7788},
      {"deref_size 4", {0x94, 4}, addressOf(&word), 0x55667788},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t expression = bytes.put(Bytes::block(c.opcodes));
    std::uint64_t result = 0;
    ASSERT_TRUE(ZIRCRSDwarfEvalulateExpression(expression, &registers, c.initial, &result,
                                               bytes.section()));
    EXPECT_EQ(result, c.expected);
  }
  EXPECT_THAT(newLog(), HasSubstr("] successfully computed expression result\n"));
}

TEST_F(ZIRCRSDwarfUnwindTest, ExpressionFailures) {
  ZIRCRSThreadContext registers{};
  Bytes full;
  for (int i = 0; i < 99; ++i) full.u8(0x30);
  Bytes overfull = full;
  overfull.u8(0x30);
  struct Case {
    const char* name;
    Bytes expression;
    bool succeeds;
    const char* message;
  } const cases[] = {
      {"plus pops from an empty stack", Bytes::block({0x22}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"swap pops from an empty stack", Bytes::block({0x16}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"a hundred values fit", Bytes::block(full), true, ""},
      {"a hundred and one do not", Bytes::block(overfull), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"zero length", {0}, false, "] Error: DWARF expression length is zero\n"},
      {"length past the section", {5, 0x30}, false, "] Error: unable to prepare for execution\n"},
      {"unrecognised opcode", Bytes::block({0x96}), false,
       "] Error: Unrecognized DWARF expression opcode 0x96\n"},
      {"breg17", Bytes::block({0x81, 0}), false, "] Error: DW_OP_breg invalid register number\n"},
      {"deref_size 3", Bytes::block({0x94, 3}), false,
       "] Error: unrecognized DW_OP_deref_size argument 3\n"},
      {"deref of an unreadable address", Bytes::block({0x06}), false,
       "] Error: DW_OP_deref failed to read memory\n"},
      {"operand past the end", Bytes::block({0x23}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t expression = bytes.put(c.expression);
    std::uint64_t result = 0;
    // The initial value is an address nothing can read.
    EXPECT_EQ(ZIRCRSDwarfEvalulateExpression(expression, &registers, 16, &result, bytes.section()),
              c.succeeds);
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr(c.message));
    if (!c.succeeds) {
      EXPECT_THAT(log, Not(HasSubstr("successfully computed")));
    }
  }

  // A machine whose stack was overrun refuses every later operation.
  SectionBytes bytes;
  const std::uintptr_t expression = bytes.put(Bytes::block({0x22, 0x30}));
  ZIRCRSDwarfExpressionMachine machine;
  ASSERT_TRUE(
      ZIRCRSDwarfExpressionMachineSetUp(&machine, expression, &registers, 1, bytes.section()));
  ASSERT_TRUE(ZIRCRSDwarfExpressionMachinePrepareForExecution(&machine));
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine));
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine));
  std::uint64_t result = 1;
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineGetResult(&machine, &result));
  EXPECT_THAT(newLog(), HasSubstr("] Error: DWARF machine stack invalid\n"));
}

TEST_F(ZIRCRSDwarfUnwindTest, RulesByExpressionAndRegister) {
  SectionBytes bytes;
  const std::uintptr_t function = bytes.here() + 0x10000;
  const std::uintptr_t cie = bytes.putStandardCIE();
  Bytes program;
  // CFA = rsp + 16; rip saved at rsp + 8; rbp = CFA + 32; rbx held in r12; r13 saved at an
  // address nothing can read (its value is lost, the step goes on); rsi keeps its value.
  program.u8(0x0F).append(Bytes::block(Bytes().u8(0x77).sleb(16)));
  program.u8(0x10).uleb(16).append(Bytes::block(Bytes().u8(0x77).sleb(8)));
  program.u8(0x16).uleb(6).append(Bytes::block(Bytes().u8(0x23).uleb(32)));
  program.u8(0x09).uleb(3).uleb(12);
  program.u8(0x10).uleb(13).append(Bytes::block({0x30}));
  program.u8(0x08).uleb(4);
  const std::uintptr_t fde = bytes.putFDE(cie, function, 0x40, program);
  ZIRCRSDwarfRecord record;
  ASSERT_TRUE(ZIRCRSDwarfRecordAtEHFrameOffset(&record, cie, fde - cie, bytes.section()));

  std::uint64_t stack[4] = {0, 0x7A7A7A7A, 0, 0};
  ZIRCRSThreadContext registers{};
  registers.ss.rip = function + 1;
  registers.ss.rsp = addressOf(&stack[0]);
  registers.ss.rbp = 0xBBBB;
  registers.ss.r12 = 0x1212;
  registers.ss.r13 = 0x1313;
  registers.ss.rsi = 0x5151;
  ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
  const std::uint64_t cfa = addressOf(&stack[2]);
  EXPECT_EQ(registers.ss.rsp, cfa);
  EXPECT_EQ(registers.ss.rip, 0x7A7A7A7Au);
  EXPECT_EQ(registers.ss.rbp, cfa + 32);
  EXPECT_EQ(registers.ss.rbx, 0x1212u);
  EXPECT_EQ(registers.ss.r12, 0x1212u);
  EXPECT_EQ(registers.ss.r13, 0u);
  EXPECT_EQ(registers.ss.rsi, 0x5151u);
  EXPECT_THAT(newLog(), HasSubstr("] Error: Unable to read memory computed from expression\n"));
}

TEST_F(ZIRCRSDwarfUnwindTest, AStepThatMovesNeitherStackPointerNorPCFails) {
  struct Case {
    const char* name;
    Bytes cieProgram;
    const char* message;
  } const cases[] = {
      {"CFA = rsp", {0x0C, 7, 0, 0x90, 1}, "] Error: Stack pointer hasn't changed\n"},
      {"no rule for rip", {0x0C, 7, 8}, "] Error: PC hasn't changed\n"},
      {"rip read back unchanged", {0x0C, 7, 16, 0x90, 1}, "] Error: PC hasn't changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t function = bytes.here() + 0x10000;
    const std::uintptr_t cie = bytes.putCIE("zR", {0x1B}, c.cieProgram);
    const std::uintptr_t fde = bytes.putFDE(cie, function, 0x40, {});
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(ZIRCRSDwarfRecordAtEHFrameOffset(&record, cie, fde - cie, bytes.section()));
    // Every slot holds the PC itself, so a return address read anywhere is the same.
    const std::uint64_t pc = function + 4;
    std::uint64_t stack[4] = {pc, pc, pc, pc};
    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    registers.ss.rsp = addressOf(&stack[1]);
    const ZIRCRSThreadContext before = registers;
    EXPECT_FALSE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
    EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_THAT(log, HasSubstr("] Error: Unable to assign DWARF registers\n"));
  }
}

// A .eh_frame_hdr of three FDEs, for functions at +0x1000 (0x10 bytes), +0x1020 (0x10 bytes)
// and +0x1100 (0x20 bytes) from the section's start.
class EhFrameHdr {
 public:
  explicit EhFrameHdr(std::uint8_t version = 1, std::uint8_t countEncoding = 0x03,
                      std::uint8_t tableEncoding = 0x3B, std::uint32_t count = 3) {
    hdr_ = bytes_.here();
    const std::uintptr_t ehFramePointer = hdr_ + 4;
    bytes_.put(Bytes().u8(version).u8(0x1B).u8(countEncoding).u8(tableEncoding));
    bytes_.put(Bytes().u32(0).u32(count));
    const std::uintptr_t table = bytes_.put(Bytes().u64(0).u64(0).u64(0));
    const std::uintptr_t ehFrame = bytes_.putStandardCIE();
    bytes_.patch(ehFramePointer, Bytes().u32(static_cast<std::uint32_t>(ehFrame - ehFramePointer)));
    const std::uintptr_t functions[3][2] = {{0x1000, 0x10}, {0x1020, 0x10}, {0x1100, 0x20}};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uintptr_t start = function(functions[i][0]);
      const std::uintptr_t fde = bytes_.putFDE(ehFrame, start, functions[i][1], {});
      bytes_.patch(table + 8 * i, Bytes()
                                      .u32(static_cast<std::uint32_t>(start - hdr_))
                                      .u32(static_cast<std::uint32_t>(fde - hdr_)));
    }
  }
  std::uintptr_t function(std::uintptr_t offset) const { return hdr_ + offset; }
  std::uintptr_t address() const { return hdr_; }
  ZIRCRSDwarfSection section() const { return bytes_.section(); }

 private:
  SectionBytes bytes_;
  std::uintptr_t hdr_ = 0;
};

TEST_F(ZIRCRSDwarfUnwindTest, EhFrameHdrSearchFindsTheCoveringFDE) {
  const EhFrameHdr hdr;
  struct Case {
    std::uintptr_t pc;
    // The function found, 0 for none.
    std::uintptr_t function;
  } const cases[] = {
      {hdr.function(0x0FFF), 0},
      {hdr.function(0x1000), hdr.function(0x1000)},
      {hdr.function(0x100F), hdr.function(0x1000)},
      {hdr.function(0x1010), 0},
      {hdr.function(0x1024), hdr.function(0x1020)},
      {hdr.function(0x1030), 0},
      {hdr.function(0x10FF), 0},
      {hdr.function(0x111F), hdr.function(0x1100)},
      {hdr.function(0x1120), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pc +0x" << std::hex << c.pc - hdr.address());
    ZIRCRSDwarfRecord record;
    EXPECT_EQ(ZIRCRSDwarfFindRecordWithEhFrameHdr(&record, hdr.address(), c.pc, hdr.section()),
              c.function != 0);
    if (c.function != 0) {
      EXPECT_EQ(record.fde.startAddress, c.function);
      EXPECT_STREQ(record.cie.augmentation, "zR");
    } else {
      EXPECT_THAT(newLog(), HasSubstr("] Error: No FDE covers pc 0x"));
    }
  }
}

TEST_F(ZIRCRSDwarfUnwindTest, EhFrameHdrLayoutsOutsideTheSubsetAreRefused) {
  struct Case {
    const char* name;
    EhFrameHdr hdr;
    const char* message;
  } const cases[] = {
      {"version 2", EhFrameHdr(2), "] Error: .eh_frame_hdr version 2 unsupported\n"},
      {"no count", EhFrameHdr(1, 0xFF), "] Error: .eh_frame_hdr table encodings 0xff 0x3b "},
      {"absolute table", EhFrameHdr(1, 0x03, 0x03),
       "] Error: .eh_frame_hdr table encodings 0x3 0x3 "},
      {"count past the section", EhFrameHdr(1, 0x03, 0x3B, 1000),
       "] Error: .eh_frame_hdr table runs past the section\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSDwarfRecord record;
    EXPECT_FALSE(ZIRCRSDwarfFindRecordWithEhFrameHdr(&record, c.hdr.address(),
                                                     c.hdr.function(0x1004), c.hdr.section()));
    EXPECT_THAT(newLog(), HasSubstr(c.message));
  }
}

TEST_F(ZIRCRSDwarfUnwindTest, EhFrameHdrOfThisProgramFindsAKnownFunction) {
  // A function of the capture core, and what the dynamic symbol table says of it.
  const auto known = reinterpret_cast<const void*>(&ZIRCRSDwarfUnwindComputeRegisters);
  Dl_info info{};
  ElfW(Sym)* symbol = nullptr;
  if (dladdr1(known, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 ||
      symbol == nullptr) {
    GTEST_SKIP() << "the function has no dynamic symbol in this build";
  }
  const LoadedImage image = imageHolding(known);
  ASSERT_NE(image.ehFrameHdr, 0u);
  ASSERT_EQ(image.base, addressOf(info.dli_fbase));
  ZIRCRSDwarfSection section;
  ASSERT_TRUE(ZIRCRSDwarfImageSection(image.base, image.ehFrameHdr, &section));

  ZIRCRSDwarfRecord record;
  ASSERT_TRUE(ZIRCRSDwarfFindRecordWithEhFrameHdr(&record, image.ehFrameHdr, addressOf(known) + 1,
                                                  section));
  EXPECT_EQ(record.fde.startAddress, addressOf(info.dli_saddr));
  EXPECT_EQ(record.fde.rangeSize, symbol->st_size);

  // The ELF header lies before every function, the index itself after them all.
  EXPECT_FALSE(
      ZIRCRSDwarfFindRecordWithEhFrameHdr(&record, image.ehFrameHdr, image.base + 16, section));
  EXPECT_FALSE(
      ZIRCRSDwarfFindRecordWithEhFrameHdr(&record, image.ehFrameHdr, image.ehFrameHdr, section));
  EXPECT_THAT(newLog(), HasSubstr("] Error: No FDE covers pc 0x"));
  // An index outside the image is refused before anything is read of it.
  EXPECT_FALSE(ZIRCRSDwarfImageSection(image.base, addressOf(&record), &section));
}

struct UnwoundFrame {
  // The registers of unwindOwnFrame just after its call to getcontext.
  ZIRCRSThreadContext registers;
  // Them after the DWARF step, taken while the frame was still there to read.
  bool unwound;
  ZIRCRSThreadContext caller;
  // The caller's registers from the frame pointer.
  std::uintptr_t returnAddress;
  std::uintptr_t callersFramePointer;
  std::uintptr_t callersStackPointer;
};

__attribute__((noinline)) void unwindOwnFrame(const LoadedImage& image, UnwoundFrame* frame) {
  ucontext_t context;
  getcontext(&context);
  ZIRCRSThreadContextFromUserContext(&context, &frame->registers);
  // As the stepper hands it over: the PC moved back into the call.
  frame->caller = frame->registers;
  frame->caller.ss.rip -= 1;
  frame->unwound = ZIRCRSDwarfUnwindWithEhFrameHdr(image.ehFrameHdr, image.base, &frame->caller);
  const auto* framePointer = static_cast<const std::uintptr_t*>(__builtin_frame_address(0));
  frame->returnAddress = addressOf(__builtin_return_address(0));
  frame->callersFramePointer = framePointer[0];
  frame->callersStackPointer = addressOf(framePointer) + 16;
}

TEST_F(ZIRCRSDwarfUnwindTest, UnwindsARealFrameOfThisProgram) {
  const LoadedImage image = imageHolding(reinterpret_cast<const void*>(&unwindOwnFrame));
  ASSERT_NE(image.ehFrameHdr, 0u);
  UnwoundFrame frame{};
  unwindOwnFrame(image, &frame);
  ASSERT_TRUE(frame.unwound);
  EXPECT_EQ(frame.caller.ss.rip, frame.returnAddress);
  EXPECT_EQ(frame.caller.ss.rsp, frame.callersStackPointer);
  EXPECT_EQ(frame.caller.ss.rbp, frame.callersFramePointer);
  EXPECT_EQ(frame.caller.ss.rbx, frame.registers.ss.rbx);

  // A PC outside every FDE leaves the registers as they were.
  ZIRCRSThreadContext registers = frame.registers;
  registers.ss.rip = image.base + 16;
  const ZIRCRSThreadContext before = registers;
  EXPECT_FALSE(ZIRCRSDwarfUnwindWithEhFrameHdr(image.ehFrameHdr, image.base, &registers));
  EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
  EXPECT_THAT(newLog(), HasSubstr("] Unable to init FDE\n"));
}

// Pages mapped for the test: the first and the third readable and filled with a pattern, the
// second unreadable, as a gap between an image's segments is.
class PagesWithAHole {
 public:
  PagesWithAHole() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* at = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(at);
    for (std::size_t i = 0; i < 3 * page_; ++i) base_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~PagesWithAHole() {
    if (base_ != nullptr) munmap(base_, 3 * page_);
  }
  PagesWithAHole(const PagesWithAHole&) = delete;
  PagesWithAHole& operator=(const PagesWithAHole&) = delete;

  bool mapped() const { return base_ != nullptr; }
  std::size_t page() const { return page_; }
  std::uintptr_t at(std::size_t offset) const { return addressOf(base_) + offset; }
  ZIRCRSDwarfSection section() const { return {at(0), at(3 * page_), nullptr}; }

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
};

TEST_F(ZIRCRSDwarfUnwindTest, ReadAheadReadsWhatTheSectionsReaderReadsAroundAnUnreadablePage) {
  const PagesWithAHole pages;
  ASSERT_TRUE(pages.mapped());
  const std::size_t page = pages.page();
  ZIRCRSDwarfReadAhead ahead{};
  const ZIRCRSDwarfSection direct = pages.section();
  const ZIRCRSDwarfSection windowed = ZIRCRSDwarfReadAheadSection(&ahead, direct);
  // In this order: each read that no window holds refills one.
  struct Case {
    const char* name;
    std::size_t offset;
    bool readable;
  } const cases[] = {
      {"start of the first page", 0, true},
      {"within the first window", 8, true},
      // The window from here would run into the unreadable page.
      {"last bytes before the hole", page - 8, true},
      {"last bytes again, from a window", page - 8, true},
      {"across into the hole", page - 4, false},
      {"in the hole", page + 16, false},
      {"after the hole", 2 * page, true},
      {"last bytes of the section", 3 * page - 8, true},
      {"the first page again", 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSDwarfCursor plain = ZIRCRSDwarfCursorAt(direct, pages.at(c.offset));
    ZIRCRSDwarfCursor read = ZIRCRSDwarfCursorAt(windowed, pages.at(c.offset));
    const std::uint64_t expected = ZIRCRSReadU64Advance(&plain);
    EXPECT_EQ(ZIRCRSReadU64Advance(&read), expected);
    EXPECT_EQ(read.failed, !c.readable);
    EXPECT_EQ(plain.failed, !c.readable);
    EXPECT_EQ(read.position, plain.position);
    if (c.readable) {
      std::uint64_t bytes = 0;
      std::memcpy(&bytes, reinterpret_cast<const void*>(pages.at(c.offset)), sizeof bytes);
      EXPECT_EQ(expected, bytes);
    }
  }

  // Windows filled through one reader are not read for another one at the same addresses.
  const auto fillWithContext = [](const void* context, std::uintptr_t, void* destination,
                                  std::size_t length) {
    std::memset(destination, *static_cast<const std::uint8_t*>(context), length);
    return true;
  };
  const std::uint8_t fills[] = {0x11, 0x22};
  for (const std::uint8_t& fill : fills) {
    const ZIRCRSBinaryImageReader reader{+fillWithContext, &fill};
    const ZIRCRSDwarfSection section =
        ZIRCRSDwarfReadAheadSection(&ahead, {pages.at(0), pages.at(page), &reader});
    ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, pages.at(32));
    EXPECT_EQ(ZIRCRSReadU8Advance(&cursor), fill);
  }
}

// ---- What a walk keeps from one step to the next ---------------------------------------------

using crash_test_support::EhFrameTestImage;

// def_cfa_offset: the CFA is rsp + offset, the return address at CFA - 8.
std::vector<std::uint8_t> cfaOffsetProgram(std::uint8_t offset) { return {0x0E, offset}; }

// Steps of one walk over images of the test's own, from a stack whose slot i holds 0xA000 + i:
// a function whose CFA is rsp + 8n returns to slot n - 1 with the stack pointer at slot n.
class ZIRCRSDwarfWalkTest : public ZIRCRSDwarfUnwindTest {
 protected:
  ZIRCRSDwarfWalkTest() {
    for (std::size_t i = 0; i < std::size(stack_); ++i) stack_[i] = 0xA000 + i;
    ZIRCRSDwarfWalkStateReset(&walk_);
  }
  // The step from pc in the image, taken as the given load of it; the slot the caller's stack
  // pointer lies at, or -1 when the step failed.
  int step(const EhFrameTestImage& image, std::uintptr_t pc, std::uint64_t load) {
    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    registers.ss.rsp = addressOf(stack_);
    if (!ZIRCRSDwarfUnwindWithEhFrameHdr(image.index(), image.base(), &registers, &walk_, load)) {
      return -1;
    }
    const int slot = static_cast<int>((registers.ss.rsp - addressOf(stack_)) / 8);
    EXPECT_EQ(registers.ss.rip, 0xA000u + slot - 1);
    return slot;
  }

  std::uint64_t stack_[16] = {};
  ZIRCRSDwarfWalkState walk_;
};

// The walk keeps the sections of the images it steps through, more of them than it has room for
// each taking the place of the least recently used one, and a section is never used for another
// load of an image, even one at the same address with its index at the same place: its tables,
// its extent and the windows read of the old one are the old one's.
TEST_F(ZIRCRSDwarfWalkTest, KeepsTheSectionsOfSeveralImagesAndNoneForAnotherLoad) {
  constexpr std::size_t kImages = kZIRCRSDwarfImageCacheSize + 1;
  constexpr std::size_t kFunction = 0x1000;
  std::vector<std::unique_ptr<EhFrameTestImage>> images;
  for (std::size_t i = 0; i < kImages; ++i) {
    images.push_back(std::make_unique<EhFrameTestImage>(2));
    EhFrameTestImage& image = *images.back();
    ASSERT_TRUE(image.mapped());
    // Image i returns to slot i + 1.
    ASSERT_TRUE(image.write(
        {0x200, 0x400, image.size()},
        {{image.at(kFunction), 0x100, cfaOffsetProgram(static_cast<std::uint8_t>(8 * (i + 2)))}}));
  }
  const auto pcIn = [&](std::size_t i) { return images[i]->at(kFunction + 0x10); };

  // Twice round the images: each step finds its own image's rules.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kImages; ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", image " << i);
      EXPECT_EQ(step(*images[i], pcIn(i), i), static_cast<int>(i + 2));
    }
  }

  // A section is kept: the image's headers are not read again while it is, and read again once
  // the images stepped through since have taken its place.
  ZIRCRSDwarfWalkStateReset(&walk_);
  ASSERT_EQ(step(*images[0], pcIn(0), 0), 2);
  images[0]->setMagic(false);
  EXPECT_EQ(step(*images[0], pcIn(0), 0), 2);
  for (std::size_t i = 1; i < kImages; ++i) ASSERT_EQ(step(*images[i], pcIn(i), i), int(i + 2));
  newLog();
  EXPECT_EQ(step(*images[0], pcIn(0), 0), -1);
  EXPECT_THAT(newLog(), HasSubstr("] Error: No ELF header at 0x"));
  images[0]->setMagic(true);

  // Another image at the same address, its index at the same place: different rules, and frames
  // beyond the first one's extent, which the first one's section would refuse.
  EhFrameTestImage reused(3);
  ASSERT_TRUE(reused.mapped());
  const std::uintptr_t function = reused.at(kFunction + 0x800);
  ASSERT_TRUE(reused.write({0x200, 0x400, 0x1000}, {{function, 0x100, cfaOffsetProgram(16)}}));
  ZIRCRSDwarfWalkStateReset(&walk_);
  ASSERT_EQ(step(reused, function + 4, 1), 2);
  ASSERT_TRUE(
      reused.write({0x200, 0x2000, reused.size()}, {{function, 0x100, cfaOffsetProgram(24)}}));
  EXPECT_EQ(step(reused, function + 4, 2), 3);
  EXPECT_EQ(step(reused, function + 8, 2), 3);
}

// A search reads the table through windows and keeps the probes every search makes first; at
// the table's ends, at the edges of the windows and with the table running up to an unreadable
// page, it finds what a search reading each entry apart finds.
TEST_F(ZIRCRSDwarfUnwindTest, SearchThroughWindowsFindsWhatADirectSearchFindsUpToTheTablesEdges) {
  // Functions of 16 bytes 32 bytes apart: a PC between two lies in no FDE.
  constexpr std::size_t kFunctions = 1500;
  const std::size_t frames = EhFrameTestImage::framesSize(
      std::vector<EhFrameTestImage::Function>(kFunctions, {0, 16, {}}));
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  EhFrameTestImage image((0x1000 + frames + EhFrameTestImage::indexSize(kFunctions) + page - 1) /
                         page);
  ASSERT_TRUE(image.mapped());
  const std::uintptr_t code = image.base() + 0x100000;
  std::vector<EhFrameTestImage::Function> functions;
  for (std::size_t i = 0; i < kFunctions; ++i) functions.push_back({code + 32 * i, 16, {}});
  // The table ends where the readable pages do.
  ASSERT_TRUE(image.write(
      {image.size() - EhFrameTestImage::indexSize(kFunctions), 0x1000, image.size()}, functions));
  ASSERT_EQ(image.tableEnd(), image.base() + image.size());

  std::vector<std::uintptr_t> pcs = {code - 1,
                                     code,
                                     code + 15,
                                     code + 16,
                                     code + 32 * (kFunctions - 1),
                                     code + 32 * (kFunctions - 1) + 15,
                                     code + 32 * (kFunctions - 1) + 16,
                                     code + 32 * kFunctions + 0x10000};
  // The entries around each place where a window may start or end.
  const std::uintptr_t table = image.index() + 12;
  constexpr std::size_t kEdge = kZIRCRSDwarfWindowSize / 2;
  for (std::uintptr_t edge = (table + kEdge - 1) & ~(kEdge - 1); edge < image.tableEnd();
       edge += kEdge) {
    const std::size_t entry = (edge - table) / 8;
    for (std::size_t i = entry == 0 ? 0 : entry - 1; i <= entry + 1 && i < kFunctions; ++i) {
      pcs.push_back(code + 32 * i + 8);
    }
  }
  // Searches going up and down the table, through one memo and one set of windows.
  std::vector<std::uintptr_t> order;
  for (std::size_t i = 0, j = pcs.size(); i < j; ++i) {
    order.push_back(pcs[i]);
    if (i < --j) order.push_back(pcs[j]);
  }

  const ZIRCRSDwarfSection direct = {image.base(), image.tableEnd(), nullptr};
  ZIRCRSDwarfReadAhead ahead{};
  const ZIRCRSDwarfSection windowed = ZIRCRSDwarfReadAheadSection(&ahead, direct);
  ZIRCRSDwarfIndexMemo memo{};
  for (const std::uintptr_t pc : order) {
    SCOPED_TRACE(testing::Message() << "pc +0x" << std::hex << pc - code);
    ZIRCRSDwarfRecord expected;
    const bool found = ZIRCRSDwarfFindRecordWithEhFrameHdr(&expected, image.index(), pc, direct);
    EXPECT_EQ(found, pc >= code && (pc - code) / 32 < kFunctions && (pc - code) % 32 < 16);
    ZIRCRSDwarfRecord record;
    ASSERT_EQ(ZIRCRSDwarfFindRecordWithEhFrameHdr(&record, image.index(), pc, windowed, &memo),
              found);
    if (found) {
      EXPECT_EQ(record.fde.startAddress, expected.fde.startAddress);
      EXPECT_EQ(record.fde.instructions.start, expected.fde.instructions.start);
    }
  }
  EXPECT_NE(memo.known, 0u);
}

// A record found is used again for a PC whose search would find its entry and which its FDE
// covers, and for no other: here a's FDE reaches over b's start, where the search finds b.
TEST_F(ZIRCRSDwarfWalkTest, RecordsFoundServeOnlyThePCsTheirSearchWouldFind) {
  EhFrameTestImage image(2);
  ASSERT_TRUE(image.mapped());
  const std::uintptr_t a = image.at(0x1000);
  const std::uintptr_t b = image.at(0x1010);
  const std::uintptr_t c = image.at(0x1100);
  ASSERT_TRUE(image.write({0x200, 0x400, image.size()}, {{a, 0x40, cfaOffsetProgram(16)},
                                                         {b, 0x10, cfaOffsetProgram(24)},
                                                         {c, 0x10, cfaOffsetProgram(32)}}));
  struct Case {
    std::uintptr_t pc;
    int slot;
  } const cases[] = {
      {a + 8, 2},
      {b + 8, 3},
      // Past b's FDE, inside a's: the search finds b, which does not cover it.
      {a + 0x28, -1},
      {a + 4, 2},
      {a + 0x28, -1},
      {b, 3},
      {c + 4, 4},
      {a + 0x0F, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pc +0x" << std::hex << c.pc - a);
    EXPECT_EQ(step(image, c.pc, 0), c.slot);
  }
}

// A step at a PC the walk stepped from before takes the row it kept only while the log takes no
// warnings: with them, each step writes its programs' lines again.
TEST_F(ZIRCRSDwarfWalkTest, RowsKeptForAPCNeverHideTheProgramsLines) {
  EhFrameTestImage image(2);
  ASSERT_TRUE(image.mapped());
  const std::uintptr_t a = image.at(0x1000);
  const std::uintptr_t b = image.at(0x1100);
  ASSERT_TRUE(image.write({0x200, 0x400, image.size()},
                          {{a, 0x40, {0x44, 0x0E, 16}}, {b, 0x40, cfaOffsetProgram(24)}}));
  struct Case {
    ZIRCRSInternalLogLevel level;
    std::size_t lines;
  } const cases[] = {{ZIRCRSInternalLogLevelWarn, 3}, {ZIRCRSInternalLogLevelError, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    log_.writable().internalLogging.logLevel = c.level;
    ZIRCRSDwarfWalkStateReset(&walk_);
    newLog();
    // Before and past the advance, and past it again.
    EXPECT_EQ(step(image, a + 2, 0), 1);
    EXPECT_EQ(step(image, a + 8, 0), 2);
    EXPECT_EQ(step(image, b + 8, 0), 3);
    EXPECT_EQ(step(image, a + 8, 0), 2);
    EXPECT_EQ(step(image, a + 8, 0), 2);
    const std::string log = newLog();
    std::size_t lines = 0;
    for (std::size_t at = log.find("] DW_CFA_def_cfa_offset 16\n"); at != std::string::npos;
         at = log.find("] DW_CFA_def_cfa_offset 16\n", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace zircrs_dwarf_unwind_test
