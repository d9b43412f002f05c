// Any bytes as an image's exception-frame tables, through the unwinder's DWARF step: as an
// .eh_frame_hdr followed by its .eh_frame, searched for a PC and unwound from there, and searched
// for several PCs through one memo of the searches; as one FDE with its CIE; and as one
// expression. Every read, of the tables and of the stack the rules point into, goes through a
// reader confined to the bytes and to a synthetic stack. Nothing crashes, hangs or reads
// elsewhere; a record found covers its PC and its program lies within the bytes; a search
// through the memo finds what one without finds; a step that succeeds moves the stack pointer
// and the PC and changes only general registers, or, at the outermost frame, only sets the PC to
// 0; one that fails leaves the registers as they were; reads stay in proportion to the bytes, but
// for the expressions', which their step bound bounds.
//
// Input: one byte, the offset of the FDE for the single record; four bytes, the PC's distance
// from the start of the bytes (signed, most significant byte first); 128 bytes of stack; then the
// tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSDwarfLookup.h"
#include "fuzz/crash_fuzz.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::size_t kStackSize = 128;

struct Memory {
  const std::string* tables;
  const std::uint8_t* stack;
  std::size_t reads;
};

// The offset of [address, address + length) in [start, start + size), or -1.
std::ptrdiff_t offsetIn(std::uintptr_t start, std::size_t size, std::uintptr_t address,
                        std::size_t length) {
  if (address < start || address - start > size || length > size - (address - start)) return -1;
  return static_cast<std::ptrdiff_t>(address - start);
}

bool readMemory(const void* context, std::uintptr_t address, void* destination,
                std::size_t length) {
  auto* memory = static_cast<Memory*>(const_cast<void*>(context));
  ++memory->reads;
  const std::string& tables = *memory->tables;
  std::ptrdiff_t at = offsetIn(fuzz::addressOf(tables.data()), tables.size(), address, length);
  if (at >= 0) {
    std::memcpy(destination, tables.data() + at, length);
    return true;
  }
  at = offsetIn(fuzz::addressOf(memory->stack), kStackSize, address, length);
  if (at >= 0) {
    std::memcpy(destination, memory->stack + at, length);
    return true;
  }
  return false;  // as a read of unmapped memory fails
}

void checkRecord(const ZIRCRSDwarfRecord& record, const ZIRCRSDwarfSection& section) {
  for (const ZIRCRSDwarfInstructions& program :
       {record.cie.instructions, record.fde.instructions}) {
    fuzz::fuzzCheck(program.start >= section.start && program.start <= section.end &&
                        program.length <= section.end - program.start,
                    "a program lies within the bytes");
  }
}

void step(const ZIRCRSDwarfRecord& record, const ZIRCRSThreadContext& registers) {
  ZIRCRSThreadContext caller = registers;
  if (ZIRCRSDwarfUnwindComputeRegisters(&record, &caller)) {
    // An undefined return address: the outermost frame, which has no caller to compute.
    if (caller.ss.rip == 0 && caller.ss.rsp == registers.ss.rsp) {
      ZIRCRSThreadContext outermost = registers;
      outermost.ss.rip = 0;
      fuzz::fuzzCheck(std::memcmp(&caller, &outermost, sizeof caller) == 0,
                      "the outermost frame changes only the PC");
      return;
    }
    fuzz::fuzzCheck(caller.ss.rsp != registers.ss.rsp && caller.ss.rip != registers.ss.rip,
                    "a step moves the stack pointer and the PC");
    fuzz::fuzzCheck(caller.ss.rflags == registers.ss.rflags && caller.ss.cs == registers.ss.cs &&
                        caller.ss.fs == registers.ss.fs && caller.ss.gs == registers.ss.gs &&
                        std::memcmp(&caller.es, &registers.es, sizeof caller.es) == 0 &&
                        std::memcmp(&caller.fs, &registers.fs, sizeof caller.fs) == 0,
                    "a step changes only general registers");
  } else {
    fuzz::fuzzCheck(std::memcmp(&caller, &registers, sizeof caller) == 0,
                    "a failed step leaves the registers");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t fdeOffset = input.byte();
  const auto pcDistance = static_cast<std::int32_t>(static_cast<std::uint32_t>(input.integer(4)));
  std::uint8_t stack[kStackSize] = {};
  const std::string stackBytes = input.text(kStackSize);
  std::memcpy(stack, stackBytes.data(), stackBytes.size());
  // Exact copies, so that a read past the bytes is seen.
  const std::string tables = input.rest();

  Memory memory{&tables, stack, 0};
  const ZIRCRSBinaryImageReader reader{readMemory, &memory};
  const std::uintptr_t start = fuzz::addressOf(tables.data());
  const ZIRCRSDwarfSection section{start, start + tables.size(), &reader};

  // The general registers point into the stack, as a thread's do.
  ZIRCRSThreadContext registers{};
  std::uint64_t* general[] = {
      &registers.ss.rax, &registers.ss.rbx, &registers.ss.rcx, &registers.ss.rdx, &registers.ss.rdi,
      &registers.ss.rsi, &registers.ss.r8,  &registers.ss.r9,  &registers.ss.r10, &registers.ss.r11,
      &registers.ss.r12, &registers.ss.r13, &registers.ss.r14, &registers.ss.r15};
  for (std::size_t i = 0; i < sizeof general / sizeof general[0]; ++i) {
    *general[i] = fuzz::addressOf(stack) + 8 * i;
  }
  registers.ss.rsp = fuzz::addressOf(stack) + 64;
  registers.ss.rbp = fuzz::addressOf(stack) + 96;
  registers.ss.rflags = 0x246;
  registers.ss.cs = 0x33;

  // The bytes as an index followed by its frames.
  const std::uintptr_t pc = start + static_cast<std::uintptr_t>(std::int64_t{pcDistance});
  ZIRCRSDwarfRecord record;
  if (ZIRCRSDwarfFindRecordWithEhFrameHdr(&record, start, pc, section)) {
    fuzz::fuzzCheck(pc >= record.fde.startAddress &&
                        pc - record.fde.startAddress < record.fde.rangeSize,
                    "the FDE found covers the PC");
    checkRecord(record, section);
    registers.ss.rip = pc;
    step(record, registers);
  }

  // Searches of several PCs through one memo, as a walk keeps it, find what searches without
  // one find.
  ZIRCRSDwarfIndexMemo memo{};
  for (const std::uintptr_t searched : {pc, pc ^ 0x1F, pc + 0x40, pc}) {
    ZIRCRSDwarfRecord alone;
    const bool found = ZIRCRSDwarfFindRecordWithEhFrameHdr(&alone, start, searched, section);
    ZIRCRSDwarfRecord kept;
    fuzz::fuzzCheck(ZIRCRSDwarfFindRecordWithEhFrameHdr(&kept, start, searched, section, &memo) ==
                        found,
                    "a search through the memo finds what one without finds");
    fuzz::fuzzCheck(!found || (kept.fde.startAddress == alone.fde.startAddress &&
                               kept.fde.instructions.start == alone.fde.instructions.start),
                    "a search through the memo finds the same record");
  }

  // The bytes as one FDE and its CIE.
  if (ZIRCRSDwarfRecordAtEHFrameOffset(&record, start, fdeOffset, section)) {
    checkRecord(record, section);
    registers.ss.rip = record.fde.startAddress + (static_cast<std::uint32_t>(pcDistance) & 0xFF);
    step(record, registers);
  }

  // The bytes as one expression.
  std::uint64_t result = 0;
  ZIRCRSDwarfEvaluateExpression(start, &registers, registers.ss.rsp, &result, section);

  // Expressions may branch back, so theirs are bounded by the step bound instead: each of the
  // two steps evaluates at most one per register and one for the CFA, and each opcode reads its
  // byte, two LEB128 operands of up to 8 bytes a byte at a time, and a dereferenced word.
  constexpr std::size_t kExpressions = 2 * (kZIRCRSDwarfRegisterCount + 1) + 1;
  constexpr std::size_t kReadsPerOpcode = 18;
  fuzz::fuzzCheck(memory.reads <= 256 * (tables.size() + 64) +
                                      kExpressions * kReadsPerOpcode * kZIRCRSDwarfMaxSteps,
                  "reads stay in proportion to the bytes and the expressions' step bound");
  return 0;
}
