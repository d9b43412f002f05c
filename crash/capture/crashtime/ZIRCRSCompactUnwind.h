// The compact unwind tables of an x86_64 Mach-O image ("__TEXT,__unwind_info"): a two-level
// index from function offsets to 32-bit encodings, and the step each encoding describes from a
// function's frame to its caller's (frame pointer, frameless with an immediate or indirect stack
// size and a permuted list of saved registers, or a hand-off to the DWARF call-frame information
// of "__eh_frame").
//
// The section's bytes come from an image file and are not trusted: the context carries the
// section as a byte range, and every read of its header, index, pages and encodings is checked
// against that range first; the first-level scan covers only the index entries within the
// range, and a page is searched only when all of its entries are. The section itself, the crashed
// thread's stack and the image's instructions are read only through the fault-safe
// ZIRCRSReadMemory. No allocation, no lock: safe on the crash path. ELF images carry no such
// section, so on this platform the live image table never hands one in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

// The section's 28-byte header, as stored.
struct ZIRCRSCompactUnwindHeader {
  std::uint32_t version;
  std::uint32_t commonEncodingsOffset;
  std::uint32_t commonEncodingsCount;
  std::uint32_t personalitiesOffset;
  std::uint32_t personalitiesCount;
  std::uint32_t indexOffset;
  std::uint32_t indexCount;
};
static_assert(sizeof(ZIRCRSCompactUnwindHeader) == 28);

// One entry of the first-level index, as stored: the functions from functionOffset (relative to
// the image's base) up to the next entry's are described by the second-level page at
// secondLevelPageOffset (relative to the section). The last entry only marks the end.
struct ZIRCRSCompactUnwindFirstLevelEntry {
  std::uint32_t functionOffset;
  std::uint32_t secondLevelPageOffset;
  std::uint32_t lsdaIndexOffset;
};
static_assert(sizeof(ZIRCRSCompactUnwindFirstLevelEntry) == 12);

struct ZIRCRSCompactUnwindContext {
  // Address of the image's "__unwind_info".
  std::uintptr_t unwindInfo;
  // Address of the image's "__eh_frame"; 0 when it has none.
  std::uintptr_t ehFrame;
  // The image's base address (its Mach-O header), to which function offsets are relative.
  std::uintptr_t loadAddress;
  ZIRCRSCompactUnwindHeader header;
  // The first-level entry of the last look-up, and the function offset of the entry after it
  // (where that page's functions end).
  ZIRCRSCompactUnwindFirstLevelEntry firstLevelEntry;
  std::uint32_t firstLevelNextFunctionOffset;
  // How many bytes of each section may be read from its address.
  std::uint64_t unwindInfoSize;
  std::uint64_t ehFrameSize;
};

struct ZIRCRSCompactUnwindResult {
  std::uint32_t encoding;
  // The function that holds the PC: [functionStart, functionEnd), absolute addresses.
  std::uintptr_t functionStart;
  std::uintptr_t functionEnd;
  // Never filled: the crash walk needs no exception handling data.
  std::uintptr_t lsda;
  std::uintptr_t personality;
};

// Bits of an x86_64 encoding.
inline constexpr std::uint32_t kZIRCRSCompactUnwindModeMask = 0x0F000000;
inline constexpr std::uint32_t kZIRCRSCompactUnwindModeFramePointer = 0x01000000;
inline constexpr std::uint32_t kZIRCRSCompactUnwindModeFramelessImmediate = 0x02000000;
inline constexpr std::uint32_t kZIRCRSCompactUnwindModeFramelessIndirect = 0x03000000;
inline constexpr std::uint32_t kZIRCRSCompactUnwindModeDwarf = 0x04000000;
// The offset of the function's FDE in "__eh_frame", in a DWARF encoding.
inline constexpr std::uint32_t kZIRCRSCompactUnwindDwarfOffsetMask = 0x00FFFFFF;
// Register numbers of a frameless encoding's permutation.
enum ZIRCRSCompactUnwindRegister : std::uint32_t {
  ZIRCRSCompactUnwindRegisterNone = 0,
  ZIRCRSCompactUnwindRegisterRBX = 1,
  ZIRCRSCompactUnwindRegisterR12 = 2,
  ZIRCRSCompactUnwindRegisterR13 = 3,
  ZIRCRSCompactUnwindRegisterR14 = 4,
  ZIRCRSCompactUnwindRegisterR15 = 5,
  ZIRCRSCompactUnwindRegisterRBP = 6,
};
// The most registers a frameless frame saves.
inline constexpr std::uint32_t kZIRCRSCompactUnwindMaxSavedRegisters = 6;

// Zeroes the context, reads the section's header from the first of its unwindInfoSize bytes
// (fault-safe) and requires version 1; then keeps the sections and the load address. Refuses a
// context, unwind-info address or load address below 4096, and a section too short for its
// header. The eh-frame address may be 0.
bool ZIRCRSCompactUnwindInit(ZIRCRSCompactUnwindContext* context, std::uintptr_t unwindInfo,
                             std::uint64_t unwindInfoSize, std::uintptr_t ehFrame,
                             std::uint64_t ehFrameSize, std::uintptr_t loadAddress);

// The whole step: looks the thread's PC up and moves the thread context to the caller's frame.
// The thread context changes only when the step succeeds, except that a frameless step may have
// set the frame pointer before a later read failed.
bool ZIRCRSCompactUnwindLookupAndCompute(ZIRCRSCompactUnwindContext* context,
                                         ZIRCRSThreadContext* registers);

// The look-up: the encoding and range of the function holding the PC.
bool ZIRCRSCompactUnwindLookup(ZIRCRSCompactUnwindContext* context, std::uintptr_t pc,
                               ZIRCRSCompactUnwindResult* result);
// Keeps in the context the first-level entry whose range holds the PC (a linear scan over the
// entries that lie within the section, the last one excluded).
bool ZIRCRSCompactUnwindFindFirstLevelEntry(ZIRCRSCompactUnwindContext* context, std::uintptr_t pc);
// By the kind of the kept entry's page: compressed pages are read, regular pages refused.
bool ZIRCRSCompactUnwindLookupSecondLevel(ZIRCRSCompactUnwindContext* context, std::uintptr_t pc,
                                          ZIRCRSCompactUnwindResult* result);
bool ZIRCRSCompactUnwindLookupSecondLevelCompressed(ZIRCRSCompactUnwindContext* context,
                                                    std::uintptr_t pc,
                                                    ZIRCRSCompactUnwindResult* result);
bool ZIRCRSCompactUnwindLookupSecondLevelRegular(ZIRCRSCompactUnwindContext* context,
                                                 std::uintptr_t pc,
                                                 ZIRCRSCompactUnwindResult* result);
// The PC relative to the kept first-level entry's function; 0 (not found) when the PC does not
// lie past it.
std::uintptr_t ZIRCRSCompactUnwindGetTargetAddress(const ZIRCRSCompactUnwindContext* context,
                                                   std::uintptr_t pc);
// Binary search over a compressed page's entries (count 32-bit words at entriesOffset of the
// section) for the last entry whose function offset (low 24 bits) is at most the target; index 0
// when the target lies before all of them. False for a target of 0, no entries, or entries that
// do not lie within the section.
bool ZIRCRSCompactUnwindSearchCompressedPage(const ZIRCRSCompactUnwindContext* context,
                                             std::uint64_t entriesOffset, std::uint32_t count,
                                             std::uintptr_t target, std::uint32_t* index);

// Applies the looked-up encoding to the thread context, by its mode.
bool ZIRCRSCompactUnwindComputeRegisters(ZIRCRSCompactUnwindContext* context,
                                         const ZIRCRSCompactUnwindResult* result,
                                         ZIRCRSThreadContext* registers);
// A frame laid out with the frame pointer: the caller's frame pointer and the return address are
// the two words at the frame pointer, the caller's stack pointer lies past them. The registers
// are left as they were when those words cannot be read, when the frame pointer lies below the
// stack pointer, and when the saved frame pointer is neither 0 nor above the frame (the stack
// grows down) while the return address lies in no known image. The stack walk's frame-pointer
// strategy is this same step, reading the stack through its walk's window.
bool ZIRCRSCompactUnwindBPFrame(ZIRCRSThreadContext* registers,
                                ZIRCRSMemoryWindow* stack = nullptr);
// A frame without frame pointer: the saved registers and the return address lie at the top of
// the function's stack allocation. Of the saved registers only rbp is restored.
bool ZIRCRSCompactUnwindFrameless(ZIRCRSCompactUnwindContext* context,
                                  const ZIRCRSCompactUnwindResult* result,
                                  ZIRCRSThreadContext* registers, bool indirect);
// The stack allocation in bytes, return address included: from the encoding, or (indirect) from
// the immediate of the function's stack-allocating instruction plus the encoding's adjustment.
bool ZIRCRSCompactUnwindComputeStackSize(const ZIRCRSCompactUnwindResult* result, bool indirect,
                                         std::uint64_t* stackSize);
// The encoding's saved-register count and permutation number as one index per register.
bool ZIRCRSCompactUnwindDecompressPermutation(
    std::uint32_t encoding, std::uint32_t permutation[kZIRCRSCompactUnwindMaxSavedRegisters]);
// Those indices as register numbers: each takes the index-th of the numbers 1 to 6 that are
// still unused. False for a count of 7 or more, or an index past the unused numbers.
bool ZIRCRSCompactUnwindRemapRegisters(
    const std::uint32_t permutation[kZIRCRSCompactUnwindMaxSavedRegisters], std::uint32_t count,
    std::uint32_t registerNumbers[kZIRCRSCompactUnwindMaxSavedRegisters]);
// Reads the saved registers from their 8-byte slots upward from address, in order.
bool ZIRCRSCompactUnwindRestoreRegisters(
    ZIRCRSThreadContext* registers,
    const std::uint32_t registerNumbers[kZIRCRSCompactUnwindMaxSavedRegisters], std::uint32_t count,
    std::uintptr_t address);
// Hands the step to the DWARF call-frame information of the function's FDE.
bool ZIRCRSCompactUnwindDwarfFrame(ZIRCRSCompactUnwindContext* context,
                                   const ZIRCRSCompactUnwindResult* result,
                                   ZIRCRSThreadContext* registers);
