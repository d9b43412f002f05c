// The look-up through .eh_frame_hdr: the search of hand-made indexes and of this program's own,
// a real frame of this program unwound through its tables, and what a walk keeps from step to
// step (the sections of more images than it has room for, another image loaded where one was,
// the searches through windows and their memo up to the table's edges, the records found).
#include "crash/capture/crashtime/ZIRCRSDwarfLookup.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/tests/dwarf_test_bytes.h"
#include "crash/tests/eh_frame_test_image.h"

namespace zircrs_dwarf_lookup_test {

using crash_test_support::addressOf;
using crash_test_support::Bytes;
using crash_test_support::SectionBytes;
using ::testing::HasSubstr;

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

class ZIRCRSDwarfLookupTest : public crash_test_support::DwarfLogTest {};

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

TEST_F(ZIRCRSDwarfLookupTest, EhFrameHdrSearchFindsTheCoveringFDE) {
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

TEST_F(ZIRCRSDwarfLookupTest, EhFrameHdrLayoutsOutsideTheSubsetAreRefused) {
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

TEST_F(ZIRCRSDwarfLookupTest, EhFrameHdrOfThisProgramFindsAKnownFunction) {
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

// What rbx holds in the caller of unwindOwnFrame. Whether unwindOwnFrame saves rbx and uses it
// is its compiler's choice (g++ leaves it alone, clang at -O2 keeps the frame's pointer there):
// only a caller that sets it knows the value the step must give back.
constexpr std::uintptr_t kCallersRbx = 0x5eed'0bad'cafe'1234;

}  // namespace zircrs_dwarf_lookup_test

// Calls fn(argument) with rbx set to value, and restores rbx; its own call-frame table says so.
extern "C" void zircrsDwarfLookupTestCallWithRbx(std::uintptr_t value, void (*fn)(void*),
                                                 void* argument);
asm(R"(
  .text
  .p2align 4
  .type zircrsDwarfLookupTestCallWithRbx, @function
zircrsDwarfLookupTestCallWithRbx:
  .cfi_startproc
  push %rbx
  .cfi_def_cfa_offset 16
  .cfi_offset %rbx, -16
  mov %rdi, %rbx
  mov %rdx, %rdi
  call *%rsi
  pop %rbx
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
  .size zircrsDwarfLookupTestCallWithRbx, .-zircrsDwarfLookupTestCallWithRbx
)");

namespace zircrs_dwarf_lookup_test {

struct OwnFrameUnwind {
  LoadedImage image;
  UnwoundFrame frame;
};

__attribute__((noinline)) void unwindOwnFrame(void* argument) {
  auto* unwind = static_cast<OwnFrameUnwind*>(argument);
  UnwoundFrame* frame = &unwind->frame;
  ucontext_t context;
  getcontext(&context);
  ZIRCRSThreadContextFromUserContext(&context, &frame->registers);
  // As the stepper hands it over: the PC moved back into the call.
  frame->caller = frame->registers;
  frame->caller.ss.rip -= 1;
  frame->unwound = ZIRCRSDwarfUnwindWithEhFrameHdr(unwind->image.ehFrameHdr, unwind->image.base,
                                                   &frame->caller);
  const auto* framePointer = static_cast<const std::uintptr_t*>(__builtin_frame_address(0));
  frame->returnAddress = addressOf(__builtin_return_address(0));
  frame->callersFramePointer = framePointer[0];
  frame->callersStackPointer = addressOf(framePointer) + 16;
}

TEST_F(ZIRCRSDwarfLookupTest, UnwindsARealFrameOfThisProgram) {
  OwnFrameUnwind unwind{imageHolding(reinterpret_cast<const void*>(&unwindOwnFrame)), {}};
  const LoadedImage& image = unwind.image;
  ASSERT_NE(image.ehFrameHdr, 0u);
  zircrsDwarfLookupTestCallWithRbx(kCallersRbx, &unwindOwnFrame, &unwind);
  const UnwoundFrame& frame = unwind.frame;
  ASSERT_TRUE(frame.unwound);
  EXPECT_EQ(frame.caller.ss.rip, frame.returnAddress);
  EXPECT_EQ(frame.caller.ss.rsp, frame.callersStackPointer);
  EXPECT_EQ(frame.caller.ss.rbp, frame.callersFramePointer);
  EXPECT_EQ(frame.caller.ss.rbx, kCallersRbx);

  // A PC outside every FDE leaves the registers as they were.
  ZIRCRSThreadContext registers = frame.registers;
  registers.ss.rip = image.base + 16;
  const ZIRCRSThreadContext before = registers;
  EXPECT_FALSE(ZIRCRSDwarfUnwindWithEhFrameHdr(image.ehFrameHdr, image.base, &registers));
  EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
  EXPECT_THAT(newLog(), HasSubstr("] Unable to init FDE\n"));
}

// A thread stopped in a PLT stub of the installed C library steps to its caller by the PLT's
// real call-frame table, whose CFA expression tells a stub's first instructions (the return
// address at rsp) from the ones after its push (at rsp + 8) by where in the 16-byte stub the PC
// lies: breg7 8, breg16 0, lit15, and, lit11 (lit10 for some linkers), ge, lit3, shl, plus.
TEST_F(ZIRCRSDwarfLookupTest, StepsFromTheCLibrarysPLTToTheCaller) {
  // A function of the C library that no sanitizer stands in for.
  const LoadedImage libc = imageHolding(reinterpret_cast<const void*>(&::gnu_get_libc_version));
  ASSERT_NE(libc.ehFrameHdr, 0u);
  ZIRCRSDwarfSection section;
  ASSERT_TRUE(ZIRCRSDwarfImageSection(libc.base, libc.ehFrameHdr, &section));

  // The FDE whose program holds the PLT's expression, found through the index's table (version
  // 1, pc-relative .eh_frame pointer, 4-byte count, table of 4-byte offsets from the index).
  const auto* index = reinterpret_cast<const std::uint8_t*>(libc.ehFrameHdr);
  ASSERT_EQ(index[0], 1);
  ASSERT_EQ(index[2], 0x03);
  ASSERT_EQ(index[3], 0x3B);
  std::uint32_t count = 0;
  std::memcpy(&count, index + 8, sizeof count);
  const std::uint8_t expression[] = {0x77, 8, 0x80, 0, 0x3F, 0x1A};
  const std::uint8_t tail[] = {0x2A, 0x33, 0x24, 0x22};
  std::uintptr_t plt = 0;
  for (std::uint32_t i = 0; i < count && plt == 0; ++i) {
    std::int32_t entry[2];
    std::memcpy(entry, index + 12 + 8 * std::size_t{i}, sizeof entry);
    ZIRCRSDwarfCIERecord cie;
    ZIRCRSDwarfFDERecord fde;
    if (!ZIRCRSDwarfParseFDERecord(&fde, true, &cie, libc.ehFrameHdr + entry[1], section)) continue;
    const auto* program = reinterpret_cast<const std::uint8_t*>(fde.instructions.start);
    for (std::uint32_t at = 0; at + 13 <= fde.instructions.length; ++at) {
      if (program[at] == 0x0F && program[at + 1] == 11 &&
          std::memcmp(program + at + 2, expression, sizeof expression) == 0 &&
          (program[at + 8] == 0x3A || program[at + 8] == 0x3B) &&
          std::memcmp(program + at + 9, tail, sizeof tail) == 0) {
        plt = fde.startAddress;
      }
    }
  }
  if (plt == 0) GTEST_SKIP() << "the installed C library has no PLT with its own frame table";

  // The second stub: up to its push the return address is at rsp, past it (from offset 11 in
  // the stub, the jump to the first stub) at rsp + 8, above the pushed relocation index.
  // A return address into this program.
  const std::uintptr_t returnAddress =
      addressOf(reinterpret_cast<const void*>(&unwindOwnFrame)) + 1;
  std::uint64_t stack[4] = {3, returnAddress, 0, 0};
  struct Case {
    const char* name;
    std::uintptr_t pc;
    std::uint64_t* sp;
  } const cases[] = {
      {"at the stub's jump through the GOT", plt + 16, &stack[1]},
      {"at the stub's push", plt + 16 + 6, &stack[1]},
      {"past the stub's push", plt + 16 + 11, &stack[0]},
      {"at the stub's last byte", plt + 16 + 15, &stack[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSThreadContext registers{};
    registers.ss.rip = c.pc;
    registers.ss.rsp = addressOf(c.sp);
    registers.ss.rbp = 0xBBBB;
    registers.ss.rbx = 0xB0B;
    ASSERT_TRUE(ZIRCRSDwarfUnwindWithEhFrameHdr(libc.ehFrameHdr, libc.base, &registers))
        << newLog();
    EXPECT_EQ(registers.ss.rip, returnAddress);
    EXPECT_EQ(registers.ss.rsp, addressOf(&stack[2]));
    EXPECT_EQ(registers.ss.rbp, 0xBBBBu);
    EXPECT_EQ(registers.ss.rbx, 0xB0Bu);
  }
}

// ---- What a walk keeps from one step to the next ---------------------------------------------

using crash_test_support::EhFrameTestImage;

// def_cfa_offset: the CFA is rsp + offset, the return address at CFA - 8.
std::vector<std::uint8_t> cfaOffsetProgram(std::uint8_t offset) { return {0x0E, offset}; }

// Steps of one walk over images of the test's own, from a stack whose slot i holds 0xA000 + i:
// a function whose CFA is rsp + 8n returns to slot n - 1 with the stack pointer at slot n.
class ZIRCRSDwarfWalkTest : public ZIRCRSDwarfLookupTest {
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
TEST_F(ZIRCRSDwarfLookupTest, SearchThroughWindowsFindsWhatADirectSearchFindsUpToTheTablesEdges) {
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

// A step at a PC the walk stepped from before takes the row it kept, at every level of the log:
// the programs run once for that PC, so their trace lines are written once even where the log
// takes them, and never where it does not.
TEST_F(ZIRCRSDwarfWalkTest, RowsKeptForAPCAtEveryLogLevel) {
  EhFrameTestImage image(2);
  ASSERT_TRUE(image.mapped());
  const std::uintptr_t a = image.at(0x1000);
  const std::uintptr_t b = image.at(0x1100);
  ASSERT_TRUE(image.write({0x200, 0x400, image.size()},
                          {{a, 0x40, {0x44, 0x0E, 16}}, {b, 0x40, cfaOffsetProgram(24)}}));
  struct Case {
    ZIRCRSInternalLogLevel level;
    std::size_t lines;
  } const cases[] = {{ZIRCRSInternalLogLevelTrace, 1},
                     {ZIRCRSInternalLogLevelDebug, 0},
                     {ZIRCRSInternalLogLevelWarn, 0},
                     {ZIRCRSInternalLogLevelError, 0}};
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

}  // namespace zircrs_dwarf_lookup_test
