// A Mach-O "__unwind_info" section of any bytes, as the unwinder reads an image's: set up over an
// exact copy of the bytes (the tables are read fault-safe, so a read past them fails the look-up
// rather than faulting; the checks below hold what it found), looked up at PCs taken from the
// section's own index and pages and around them, and each function found stepped over a stack
// laid out in a buffer. The image's instructions (where an indirect stack size is read) are a
// zeroed buffer, and the step is taken only for functions that start inside it, so that every
// read stays within the test's buffers. Nothing crashes or reads past the section; a function
// found holds its PC and has an encoding; a step changes no register but the PC, the stack
// pointer and the frame pointer, and a failed step only the frame pointer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crash/capture/crashtime/ZIRCRSCompactUnwind.h"
#include "fuzz/crash_fuzz.h"
#include "fuzz/fuzz_input.h"

namespace {

// The image: function offsets below this lie in it. An indirect stack size reads 4 bytes up to
// 255 bytes past a function's start.
constexpr std::size_t kImageSize = 0x10000;
constexpr std::size_t kImageSlack = 0x200;
// The stack: the step reads at most 255 * 8 + 56 bytes above the stack pointer (a zero indirect
// size plus the largest adjustment) and at most 7 slots below it.
constexpr std::size_t kStackWords = 1024;
constexpr std::size_t kStackPointerWord = 16;
constexpr std::size_t kMostPCs = 64;
constexpr std::uint64_t kMostIndexEntries = 8;
constexpr std::uint32_t kMostPageEntries = 8;

// The harness's own bounded reads of the section, to pick PCs.
bool wordAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint32_t* word) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof *word) return false;
  std::memcpy(word, bytes.data() + offset, sizeof *word);
  return true;
}

std::vector<std::uint64_t> candidateOffsets(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint64_t> offsets = {0, 1, 0x1000};
  std::uint32_t indexOffset = 0;
  std::uint32_t indexCount = 0;
  if (!wordAt(bytes, 0x14, &indexOffset) || !wordAt(bytes, 0x18, &indexCount)) return offsets;
  for (std::uint64_t i = 0; i < indexCount && i < kMostIndexEntries; ++i) {
    const std::uint64_t at = indexOffset + i * 12;
    std::uint32_t function = 0;
    std::uint32_t page = 0;
    std::uint32_t next = 0;
    if (!wordAt(bytes, at, &function) || !wordAt(bytes, at + 4, &page)) break;
    offsets.insert(offsets.end(), {function, function + 1ull});
    if (wordAt(bytes, at + 12, &next) && next > 0) offsets.push_back(next - 1ull);
    // A compressed page's entries: 16-bit entry offset and count after the kind.
    std::uint32_t kind = 0;
    std::uint32_t layout = 0;
    if (!wordAt(bytes, page, &kind) || !wordAt(bytes, page + 4ull, &layout)) continue;
    const std::uint64_t entries = page + (layout & 0xFFFF);
    for (std::uint32_t e = 0; e < (layout >> 16) && e < kMostPageEntries; ++e) {
      std::uint32_t entry = 0;
      if (!wordAt(bytes, entries + 4ull * e, &entry)) break;
      offsets.push_back(function + (entry & 0x00FFFFFFull) + 1);
    }
  }
  if (offsets.size() > kMostPCs) offsets.resize(kMostPCs);
  return offsets;
}

bool sameBut(const ZIRCRSThreadContext& left, const ZIRCRSThreadContext& right, bool pc, bool sp) {
  ZIRCRSThreadContext a = left;
  ZIRCRSThreadContext b = right;
  a.ss.rbp = b.ss.rbp;
  if (pc) a.ss.rip = b.ss.rip;
  if (sp) a.ss.rsp = b.ss.rsp;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> section(data, data + size);
  static std::vector<std::uint8_t>* const image =
      new std::vector<std::uint8_t>(kImageSize + kImageSlack);
  const std::uintptr_t base = fuzz::addressOf(image->data());

  ZIRCRSCompactUnwindContext context;
  if (!ZIRCRSCompactUnwindInit(&context, fuzz::addressOf(section.data()), section.size(), 0, 0,
                               base)) {
    return 0;
  }
  fuzz::fuzzCheck(context.header.version == 1, "only version 1 is set up");

  // The stack's words come from the section's bytes, so saved registers and return addresses
  // are of any value.
  std::vector<std::uint64_t> stack(kStackWords);
  if (size > 0) {
    for (std::size_t i = 0; i < stack.size() * sizeof(std::uint64_t); ++i) {
      reinterpret_cast<std::uint8_t*>(stack.data())[i] = data[i % size];
    }
  }

  for (std::uint64_t offset : candidateOffsets(section)) {
    const std::uintptr_t pc = base + offset;
    ZIRCRSCompactUnwindResult result{};
    if (!ZIRCRSCompactUnwindLookup(&context, pc, &result)) continue;
    fuzz::fuzzCheck(result.functionStart <= pc && pc < result.functionEnd,
                    "the function found holds the PC");
    fuzz::fuzzCheck(result.encoding != 0, "a function found has an encoding");
    if (result.functionStart >= base + kImageSize) continue;

    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    registers.ss.rsp = fuzz::addressOf(&stack[kStackPointerWord]);
    registers.ss.rbp = fuzz::addressOf(&stack[kStackPointerWord + 8]);
    registers.ss.rbx = 0xB0B0;
    registers.ss.r12 = 0x1212;
    const ZIRCRSThreadContext before = registers;
    const bool stepped = ZIRCRSCompactUnwindLookupAndCompute(&context, &registers);
    fuzz::fuzzCheck(sameBut(registers, before, stepped, stepped),
                    "a step changes only the PC, the stack and frame pointers");
    const std::uint32_t mode = result.encoding & kZIRCRSCompactUnwindModeMask;
    const bool frameless = mode == kZIRCRSCompactUnwindModeFramelessImmediate ||
                           mode == kZIRCRSCompactUnwindModeFramelessIndirect;
    if (!stepped && !frameless) {
      fuzz::fuzzCheck(std::memcmp(&registers, &before, sizeof registers) == 0,
                      "a failed step leaves the registers");
    }
    if (stepped && frameless) {
      fuzz::fuzzCheck(registers.ss.rip >= 4096, "a frameless step gives a valid PC");
    }
  }
  return 0;
}
