/*
 * Unwinds one frame with an image's compact unwind section. ZIRCRSCompactUnwindInit checks the
 * section's header into a context. ZIRCRSCompactUnwindLookupAndCompute then finds the pc's
 * encoding, first through the first-level index and then through a compressed second-level page,
 * and hands it to ZIRCRSCompactUnwindComputeRegisters. Every read of the section goes through
 * readUnwindInfo, bounded by unwindInfoSize and fault-safe, so a cut-short or unmapped section
 * makes the lookup fail. ZIRCRSCompactUnwindFindFirstLevelEntry stores the matching entry, and the
 * function start of the entry after it, in the context, where the second-level lookup reads them,
 * so the two must run in that order and only after a successful init. The encoding's mode chooses
 * frame-pointer, frameless or DWARF unwinding, and each updates the thread context's PC, stack
 * pointer and frame pointer in place.
 */
#include "crash/capture/crashtime/ZIRCRSCompactUnwind.h"

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSDwarfRules.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// Init rejects a header whose version field holds any other value.
constexpr std::uint32_t kSupportedVersion = 1;
// The first word of a second-level page holds its kind; ZIRCRSCompactUnwindLookupSecondLevel
// switches on it.
constexpr std::uint32_t kPageKindRegular = 2;
constexpr std::uint32_t kPageKindCompressed = 3;
// A compressed page entry: the function offset relative to the first-level entry's function,
// and the index of its encoding.
constexpr std::uint32_t kEntryFunctionOffsetMask = 0x00FFFFFF;
// The top 8 bits of a compressed entry are the encoding index, so an entry can name at most 256
// encodings across the common table and the page's own table.
constexpr std::uint32_t kEntryEncodingIndexShift = 24;
// A frameless encoding's fields.
constexpr std::uint32_t kStackSizeShift = 16;
// The frameless size field has 8 bits. It is either the stack size in 8-byte slots or, when
// indirect, a byte offset into the function's code.
constexpr std::uint32_t kStackSizeMask = 0xFF;
constexpr std::uint32_t kStackAdjustShift = 13;
constexpr std::uint32_t kStackAdjustMask = 0x7;
constexpr std::uint32_t kRegisterCountShift = 10;
constexpr std::uint32_t kRegisterCountMask = 0x7;
constexpr std::uint32_t kPermutationMask = 0x3FF;
// One stack slot in bytes. Saved registers, the return address and the immediate stack size are
// all counted in these.
constexpr std::uint64_t kSlotSize = 8;

// A compressed page's header, as stored.
struct CompressedPageHeader {
  // Must hold kPageKindCompressed, which ZIRCRSCompactUnwindLookupSecondLevel has already checked
  // before this layout is used.
  std::uint32_t kind;
  // Offsets in this header are relative to the page's own start, not to the section.
  std::uint16_t entriesOffset;
  std::uint16_t entryCount;
  std::uint16_t encodingsOffset;
  std::uint16_t encodingsCount;
};
// The struct is read as raw bytes from the section, so its layout must match the stored 12 bytes
// exactly, with no padding.
static_assert(sizeof(CompressedPageHeader) == 12);

// Only turns addresses into pointers for the %p log formats.
void* asPointer(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

// length bytes at offset of "__unwind_info", when they lie within the section, read with the
// fault-safe read: the image may have been unmapped, or its section cut short, by the time a
// crash is recorded.
bool readUnwindInfo(const ZIRCRSCompactUnwindContext* context, std::uint64_t offset, void* into,
                    std::size_t length) {
  // The check is written as a subtraction so that offset + length cannot wrap. Example: with a
  // size of 100, offset 98 and length 4 give 4 > 2, so the read is refused.
  if (offset > context->unwindInfoSize || length > context->unwindInfoSize - offset) return false;
  return ZIRCRSReadMemory(context->unwindInfo + offset, into, length);
}

bool readWord(const ZIRCRSCompactUnwindContext* context, std::uint64_t offset,
              std::uint32_t* word) {
  return readUnwindInfo(context, offset, word, sizeof *word);
}

bool readFirstLevelEntry(const ZIRCRSCompactUnwindContext* context, std::uint64_t index,
                         ZIRCRSCompactUnwindFirstLevelEntry* entry) {
  // The first-level index is an array of fixed-size entries starting at the header's indexOffset.
  return readUnwindInfo(context, context->header.indexOffset + index * sizeof *entry, entry,
                        sizeof *entry);
}

// How many of count items of size bytes at offset lie within the section.
std::uint64_t itemsWithin(const ZIRCRSCompactUnwindContext* context, std::uint64_t offset,
                          std::uint64_t count, std::uint64_t size) {
  // Guards the subtraction on the next line from wrapping. Example: a size of 100, offset 88 and
  // 8-byte items leave room for 12 / 8 = 1 item, whatever the count asks for.
  if (offset > context->unwindInfoSize) return 0;
  const std::uint64_t present = (context->unwindInfoSize - offset) / size;
  return count < present ? count : present;
}

}  // namespace

bool ZIRCRSCompactUnwindInit(ZIRCRSCompactUnwindContext* context, std::uintptr_t unwindInfo,
                             std::uint64_t unwindInfoSize, std::uintptr_t ehFrame,
                             std::uint64_t ehFrameSize, std::uintptr_t loadAddress) {
  // These checks run before the memset, so an invalid context is never written to.
  if (!ZIRCRSPointerIsValid(context)) {
    ZIRCRSSDKLogWarn("Error: invalid context passed to compact unwind init\n");
    return false;
  }
  if (!ZIRCRSPointerIsValid(unwindInfo)) {
    ZIRCRSSDKLogWarn("Error: invalid unwind info passed to compact unwind init\n");
    return false;
  }
  if (!ZIRCRSPointerIsValid(loadAddress)) {
    ZIRCRSSDKLogWarn("Error: invalid load address passed to compact unwind init\n");
    return false;
  }
  // Zeroing first means that any failed read or version check below leaves a zeroed context rather
  // than a mix of old and new fields.
  std::memset(context, 0, sizeof *context);
  // A section too short for the header is refused before any read is attempted.
  if (unwindInfoSize < sizeof context->header ||
      !ZIRCRSReadMemory(unwindInfo, &context->header, sizeof context->header)) {
    ZIRCRSSDKLogWarn("Error: could not read memory contents of unwindInfo\n");
    return false;
  }
  if (context->header.version != kSupportedVersion) {
    ZIRCRSSDKLogWarn("Error: bad unwind_info structure version (%d != %d)\n",
                     static_cast<int>(context->header.version),
                     static_cast<int>(kSupportedVersion));
    return false;
  }
  // The ranges are stored only after the header is accepted; every later bounded read relies on
  // unwindInfoSize.
  context->unwindInfo = unwindInfo;
  context->unwindInfoSize = unwindInfoSize;
  context->ehFrame = ehFrame;
  // With no eh_frame the size is forced to 0, so ZIRCRSCompactUnwindDwarfFrame builds an empty
  // section.
  context->ehFrameSize = ehFrame != 0 ? ehFrameSize : 0;
  context->loadAddress = loadAddress;
  return true;
}

bool ZIRCRSCompactUnwindLookupAndCompute(ZIRCRSCompactUnwindContext* context,
                                         ZIRCRSThreadContext* registers) {
  if (!ZIRCRSPointerIsValid(context) || !ZIRCRSPointerIsValid(registers)) {
    return false;
  }
  const std::uintptr_t pc = ZIRCRSThreadContextGetPC(registers);
  // A pc below the image's load address cannot lie in its section's functions, since offsets are
  // counted from the load address.
  if (pc < context->loadAddress) return false;
  ZIRCRSCompactUnwindResult result{};
  // On success, result holds the encoding and the function's [start, end) range, which the
  // frameless-indirect path reads from.
  if (!ZIRCRSCompactUnwindLookup(context, pc, &result)) {
    ZIRCRSSDKLogInfo("Unable to lookup compact unwind for pc %p\n", asPointer(pc));
    return false;
  }
  if (!ZIRCRSCompactUnwindComputeRegisters(context, &result, registers)) {
    ZIRCRSSDKLogError("Failed to compute registers\n");
    return false;
  }
  return true;
}

bool ZIRCRSCompactUnwindLookup(ZIRCRSCompactUnwindContext* context, std::uintptr_t pc,
                               ZIRCRSCompactUnwindResult* result) {
  if (!ZIRCRSCompactUnwindFindFirstLevelEntry(context, pc)) {
    ZIRCRSSDKLogWarn("Unable to find pc in first level\n");
    return false;
  }
  ZIRCRSSDKLogDebug("Found first level (second => %u)\n",
                    context->firstLevelEntry.secondLevelPageOffset);
  if (!ZIRCRSCompactUnwindLookupSecondLevel(context, pc, result)) {
    ZIRCRSSDKLogInfo("Second-level PC lookup failed\n");
    return false;
  }
  return true;
}

bool ZIRCRSCompactUnwindFindFirstLevelEntry(ZIRCRSCompactUnwindContext* context,
                                            std::uintptr_t pc) {
  // The entry count is clamped to what actually lies within the section, so a header count that is
  // too large cannot lead the loop out of bounds.
  const std::uint64_t count =
      itemsWithin(context, context->header.indexOffset, context->header.indexCount,
                  sizeof(ZIRCRSCompactUnwindFirstLevelEntry));
  // At least two entries are needed, because the last one only bounds the entry before it.
  if (count < 2 || pc < context->loadAddress) return false;
  const std::uintptr_t offset = pc - context->loadAddress;
  ZIRCRSCompactUnwindFirstLevelEntry entry{};
  ZIRCRSCompactUnwindFirstLevelEntry next{};
  // Entries are read in a sliding pair, so each entry is read once. The scan is linear, not a
  // binary search.
  if (!readFirstLevelEntry(context, 0, &next)) return false;
  // The last entry only marks where the previous one's functions end.
  for (std::uint64_t i = 0; i + 1 < count; ++i) {
    entry = next;
    if (!readFirstLevelEntry(context, i + 1, &next)) return false;
    // Example: entries with function offsets 0x1000 and 0x3000 cover offsets 0x1000 to 0x2fff; an
    // offset of 0x2000 picks the first.
    if (entry.functionOffset <= offset && offset < next.functionOffset) {
      context->firstLevelEntry = entry;
      // The next function offset bounds the last function of the chosen page in
      // ZIRCRSCompactUnwindLookupSecondLevelCompressed.
      context->firstLevelNextFunctionOffset = next.functionOffset;
      return true;
    }
  }
  return false;
}

bool ZIRCRSCompactUnwindLookupSecondLevel(ZIRCRSCompactUnwindContext* context, std::uintptr_t pc,
                                          ZIRCRSCompactUnwindResult* result) {
  std::uint32_t kind = 0;
  // The page's first word is its kind; an unreadable word fails the lookup.
  if (!readWord(context, context->firstLevelEntry.secondLevelPageOffset, &kind)) return false;
  switch (kind) {
  case kPageKindCompressed:
    ZIRCRSSDKLogInfo("Found a second level compressed header\n");
    return ZIRCRSCompactUnwindLookupSecondLevelCompressed(context, pc, result);
  case kPageKindRegular:
    ZIRCRSSDKLogInfo("Found a second level regular header\n");
    return ZIRCRSCompactUnwindLookupSecondLevelRegular(context, pc, result);
  default:
    ZIRCRSSDKLogError("Unrecognized header kind - unable to continue\n");
    return false;
  }
}

// The parameters are left unnamed because the body never reads them.
bool ZIRCRSCompactUnwindLookupSecondLevelRegular(ZIRCRSCompactUnwindContext*, std::uintptr_t,
                                                 ZIRCRSCompactUnwindResult*) {
  // The linker writes compressed pages; a regular one is not read.
  ZIRCRSSDKLogWarn("Encountered a regular second-level page\n");
  return false;
}

bool ZIRCRSCompactUnwindLookupSecondLevelCompressed(ZIRCRSCompactUnwindContext* context,
                                                    std::uintptr_t pc,
                                                    ZIRCRSCompactUnwindResult* result) {
  const std::uint64_t pageOffset = context->firstLevelEntry.secondLevelPageOffset;
  CompressedPageHeader page{};
  // The whole 12-byte header must lie within the section.
  if (!readUnwindInfo(context, pageOffset, &page, sizeof page)) return false;
  const std::uint64_t entriesOffset = pageOffset + page.entriesOffset;
  // Page entries hold offsets relative to the first-level entry's function, so the pc is converted
  // to that frame before searching.
  const std::uintptr_t target = ZIRCRSCompactUnwindGetTargetAddress(context, pc);
  std::uint32_t index = 0;
  if (!ZIRCRSCompactUnwindSearchCompressedPage(context, entriesOffset, page.entryCount, target,
                                               &index)) {
    ZIRCRSSDKLogInfo("Unable to find PC in second level\n");
    return false;
  }

  std::uint32_t entry = 0;
  // The search only gives an index, so the entry is read again here to get its offset and encoding
  // index.
  if (!readWord(context, entriesOffset + index * sizeof entry, &entry)) return false;
  const std::uintptr_t base = context->loadAddress + context->firstLevelEntry.functionOffset;
  const std::uintptr_t start = base + (entry & kEntryFunctionOffsetMask);
  // The last function on a page ends where the next first-level entry's functions begin.
  std::uintptr_t end = context->loadAddress + context->firstLevelNextFunctionOffset;
  // Otherwise the next entry on the page marks where this function ends.
  if (index + 1u < page.entryCount) {
    std::uint32_t nextEntry = 0;
    if (!readWord(context, entriesOffset + (index + 1u) * sizeof nextEntry, &nextEntry)) {
      return false;
    }
    end = base + (nextEntry & kEntryFunctionOffsetMask);
  }
  // Catches a pc before the first entry, since the search then still answers index 0 and only this
  // range check rejects it.
  if (pc < start || pc >= end) {
    ZIRCRSSDKLogWarn("PC does not match computed function range\n");
    return false;
  }

  const std::uint32_t encodingIndex = entry >> kEntryEncodingIndexShift;
  std::uint32_t encoding = 0;
  // Indices below the common count name the section-wide table; the rest, after subtracting that
  // count, name the page's own table.
  if (encodingIndex < context->header.commonEncodingsCount) {
    if (!readWord(context,
                  context->header.commonEncodingsOffset +
                      static_cast<std::uint64_t>(encodingIndex) * sizeof encoding,
                  &encoding)) {
      return false;
    }
  } else {
    // Example: with 10 common encodings, index 12 reads the page table's third word.
    const std::uint32_t pageIndex = encodingIndex - context->header.commonEncodingsCount;
    if (pageIndex >= page.encodingsCount ||
        !readWord(context, pageOffset + page.encodingsOffset + pageIndex * sizeof encoding,
                  &encoding)) {
      return false;
    }
  }
  // An encoding of 0 marks a function with nothing to unwind by, so no result is stored.
  if (encoding == 0) {
    ZIRCRSSDKLogInfo("Entry has has no unwind info\n");
    return false;
  }
  result->encoding = encoding;
  result->functionStart = start;
  result->functionEnd = end;
  return true;
}

std::uintptr_t ZIRCRSCompactUnwindGetTargetAddress(const ZIRCRSCompactUnwindContext* context,
                                                   std::uintptr_t pc) {
  const std::uintptr_t base = context->loadAddress + context->firstLevelEntry.functionOffset;
  // When the pc is not past the base this returns 0, which ZIRCRSCompactUnwindSearchCompressedPage
  // refuses.
  if (pc > base) return pc - base;
  ZIRCRSSDKLogWarn("Error: PC is invalid\n");
  return 0;
}

bool ZIRCRSCompactUnwindSearchCompressedPage(const ZIRCRSCompactUnwindContext* context,
                                             std::uint64_t entriesOffset, std::uint32_t count,
                                             std::uintptr_t target, std::uint32_t* index) {
  if (target == 0 || count == 0 || index == nullptr) return false;
  // Either every entry lies within the section or none is searched, so that middle reads stay in
  // bounds.
  if (itemsWithin(context, entriesOffset, count, sizeof(std::uint32_t)) != count) return false;
  // The first entry whose offset lies past the target; the one before it holds the target.
  std::uint32_t low = 0;
  std::uint32_t high = count;
  while (low < high) {
    // Writing the midpoint this way keeps low + high from overflowing a 32-bit value.
    const std::uint32_t middle = low + (high - low) / 2;
    std::uint32_t entry = 0;
    if (!readWord(context, entriesOffset + middle * sizeof entry, &entry)) return false;
    // Example: offsets {0x0, 0x40, 0x90} and target 0x50 end with low = 2, so the index is 1, the
    // function starting at 0x40.
    if ((entry & kEntryFunctionOffsetMask) <= target) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  *index = low > 0 ? low - 1 : 0;
  return true;
}

bool ZIRCRSCompactUnwindComputeRegisters(ZIRCRSCompactUnwindContext* context,
                                         const ZIRCRSCompactUnwindResult* result,
                                         ZIRCRSThreadContext* registers) {
  ZIRCRSSDKLogDebug("Computing registers for encoding %x\n", result->encoding);
  // Only the mode bits choose the method. The remaining bits are read by the chosen method.
  switch (result->encoding & kZIRCRSCompactUnwindModeMask) {
  case kZIRCRSCompactUnwindModeFramePointer:
    return ZIRCRSCompactUnwindBPFrame(registers);
  case kZIRCRSCompactUnwindModeFramelessImmediate:
    return ZIRCRSCompactUnwindFrameless(context, result, registers, false);
  case kZIRCRSCompactUnwindModeFramelessIndirect:
    return ZIRCRSCompactUnwindFrameless(context, result, registers, true);
  case kZIRCRSCompactUnwindModeDwarf:
    return ZIRCRSCompactUnwindDwarfFrame(context, result, registers);
  default:
    ZIRCRSSDKLogError("Invalid encoding %x\n", result->encoding);
    return false;
  }
}

// Reads the two words at the frame pointer, the saved caller rbp and the return address, with a
// read bounded by the stack window.
bool ZIRCRSCompactUnwindBPFrame(ZIRCRSThreadContext* registers, ZIRCRSMemoryWindow* stack) {
  const std::uintptr_t framePointer = ZIRCRSThreadContextGetFramePointer(registers);
  // The stack grows down: a live frame lies above the stack pointer. A frame pointer below it is
  // a stale value the function keeps in rbp, and so every step taken here moves the stack
  // pointer up, which no chain of them can lead round.
  const std::uintptr_t stackPointer = ZIRCRSThreadContextGetStackPointer(registers);
  // Refusing this case keeps every step moving the stack pointer upward, which stops the walk from
  // looping.
  if (framePointer < stackPointer) {
    ZIRCRSSDKLogWarn("Error: frame pointer %p lies below the stack pointer %p\n",
                     asPointer(framePointer), asPointer(stackPointer));
    return false;
  }
  std::uintptr_t frame[2] = {0, 0};
  if (!ZIRCRSMemoryWindowRead(stack, framePointer, frame, sizeof frame)) {
    ZIRCRSSDKLogWarn("Error: failed to read memory at address %p\n", asPointer(framePointer));
    return false;
  }
  // Each caller's frame lies above its callee's too, and 0 marks the outermost frame: a saved
  // frame pointer at or below this frame (a corrupt stack) would lead round the same frames up
  // to the walk's frame limit. Unless the return address lies in a known image: then the word
  // saved is simply the caller's rbp, which a caller without a frame pointer of its own (the
  // loader's and the C library's code that runs the start files' functions) uses for anything.
  // Its caller is found by its own tables.
  ZIRCRSBinaryImageNode image{};
  if (frame[0] != 0 && frame[0] <= framePointer &&
      !ZIRCRSBinaryImageSafeFindImageForAddress(frame[1], &image)) {
    ZIRCRSSDKLogWarn("Error: saved frame pointer %p is not above %p\n", asPointer(frame[0]),
                     asPointer(framePointer));
    return false;
  }
  // After the step the frame's two words are consumed: PC is the return address, rbp is the saved
  // value, and the stack pointer sits 16 bytes above the old frame pointer.
  ZIRCRSThreadContextSetPC(registers, frame[1]);
  ZIRCRSThreadContextSetFramePointer(registers, frame[0]);
  ZIRCRSThreadContextSetStackPointer(registers, framePointer + sizeof frame);
  return true;
}

bool ZIRCRSCompactUnwindFrameless(ZIRCRSCompactUnwindContext*,
                                  const ZIRCRSCompactUnwindResult* result,
                                  ZIRCRSThreadContext* registers, bool indirect) {
  const std::uint32_t encoding = result->encoding;
  ZIRCRSSDKLogWarn("Frameless unwind encountered with encoding %x\n", encoding);
  std::uint64_t stackSize = 0;
  // When indirect, the size is read from the function's code at functionStart, which the lookup
  // has stored in result.
  if (!ZIRCRSCompactUnwindComputeStackSize(result, indirect, &stackSize)) {
    ZIRCRSSDKLogWarn("Error: unable to compute stack size for encoding %x\n", encoding);
    return false;
  }
  std::uint32_t permutation[kZIRCRSCompactUnwindMaxSavedRegisters] = {};
  if (!ZIRCRSCompactUnwindDecompressPermutation(encoding, permutation)) {
    ZIRCRSSDKLogWarn("Error: unable to decompress registers %x\n", encoding);
    return false;
  }
  // The count field has 3 bits, so it can exceed 6. The decompress switch rejects 7.
  const std::uint32_t count = (encoding >> kRegisterCountShift) & kRegisterCountMask;
  std::uint32_t registerNumbers[kZIRCRSCompactUnwindMaxSavedRegisters] = {};
  if (!ZIRCRSCompactUnwindRemapRegisters(permutation, count, registerNumbers)) {
    ZIRCRSSDKLogWarn("Error: unable to remap registers %x\n", encoding);
    return false;
  }
  // The saved registers sit right below the return address, at the top of the allocation.
  const std::uintptr_t stackPointer = ZIRCRSThreadContextGetStackPointer(registers);
  // Example: stack size 40 and 2 saved registers give SP + 40 - 16 - 8 = SP + 16. The registers
  // then lie at SP + 16 and SP + 24, and the return address lies at SP + 32.
  const std::uintptr_t savedRegisters = stackPointer + stackSize - kSlotSize * count - kSlotSize;
  if (!ZIRCRSCompactUnwindRestoreRegisters(registers, registerNumbers, count, savedRegisters)) {
    ZIRCRSSDKLogWarn("Error: unable to restore registers\n");
    return false;
  }
  // The return address lies in the slot just above the last saved register.
  const std::uintptr_t returnSlot = savedRegisters + kSlotSize * count;
  ZIRCRSSDKLogWarn("SP is %p and we are reading %p\n", asPointer(stackPointer),
                   asPointer(returnSlot));
  std::uintptr_t pc = 0;
  // This read is fault-safe but not bounded by a stack window, unlike the one in
  // ZIRCRSCompactUnwindBPFrame.
  if (!ZIRCRSReadMemory(returnSlot, &pc, sizeof pc)) {
    ZIRCRSSDKLogWarn("Error: unable to read memory to set register\n");
    return false;
  }
  ZIRCRSSDKLogWarn("Read PC to be %p\n", asPointer(pc));
  if (!ZIRCRSPointerIsValid(pc)) {
    ZIRCRSSDKLogWarn("Error: computed PC is invalid\n");
    return false;
  }
  ZIRCRSThreadContextSetPC(registers, pc);
  // The caller's stack pointer lies one slot past the return address: in the example above, SP +
  // 40, the whole stack size.
  ZIRCRSThreadContextSetStackPointer(registers, returnSlot + kSlotSize);
  return true;
}

bool ZIRCRSCompactUnwindComputeStackSize(const ZIRCRSCompactUnwindResult* result, bool indirect,
                                         std::uint64_t* stackSize) {
  const std::uint32_t size = (result->encoding >> kStackSizeShift) & kStackSizeMask;
  if (!indirect) {
    *stackSize = static_cast<std::uint64_t>(size) * kSlotSize;
    return true;
  }
  // The size field is where, from the function's start, the immediate of its stack-allocating
  // instruction lies; the adjustment adds what was pushed before that instruction.
  std::uint32_t immediate = 0;
  // A 32-bit immediate is read from the function's code at functionStart plus the size field's
  // value.
  if (!ZIRCRSReadMemory(result->functionStart + size, &immediate, sizeof immediate)) {
    ZIRCRSSDKLogWarn("Error: unable to read subl value\n");
    return false;
  }
  const std::uint32_t adjust = (result->encoding >> kStackAdjustShift) & kStackAdjustMask;
  *stackSize = immediate + static_cast<std::uint64_t>(adjust) * kSlotSize;
  return true;
}

bool ZIRCRSCompactUnwindDecompressPermutation(
    std::uint32_t encoding, std::uint32_t permutation[kZIRCRSCompactUnwindMaxSavedRegisters]) {
  const std::uint32_t count = (encoding >> kRegisterCountShift) & kRegisterCountMask;
  // The permutation number has 10 bits. Each digit below counts among the registers still
  // unchosen, which ZIRCRSCompactUnwindRemapRegisters turns into register numbers.
  std::uint32_t p = encoding & kPermutationMask;
  // The permutation number counts the choices in a mixed radix: 6 * 5 * 4 * 3 * 2 orders for
  // six registers, and fewer digits for fewer.
  switch (count) {
  // Five and six registers share the digits, because once five of six are chosen the last one is
  // fixed.
  case 6:
  case 5:
    permutation[0] = p / 120;
    p %= 120;
    permutation[1] = p / 24;
    p %= 24;
    permutation[2] = p / 6;
    p %= 6;
    permutation[3] = p / 2;
    permutation[4] = p % 2;
    permutation[5] = 0;
    return true;
  case 4:
    permutation[0] = p / 60;
    p %= 60;
    permutation[1] = p / 12;
    p %= 12;
    permutation[2] = p / 3;
    permutation[3] = p % 3;
    return true;
  case 3:
    permutation[0] = p / 20;
    p %= 20;
    permutation[1] = p / 4;
    permutation[2] = p % 4;
    return true;
  case 2:
    // Example: with two registers, p = 23 gives the digits 4 and 3.
    permutation[0] = p / 5;
    permutation[1] = p % 5;
    return true;
  case 1:
    permutation[0] = p;
    return true;
  case 0:
    return true;
  default:
    ZIRCRSSDKLogWarn("Error: unhandled number of register permutations for encoding %x\n",
                     encoding);
    return false;
  }
}

bool ZIRCRSCompactUnwindRemapRegisters(
    const std::uint32_t permutation[kZIRCRSCompactUnwindMaxSavedRegisters], std::uint32_t count,
    std::uint32_t registerNumbers[kZIRCRSCompactUnwindMaxSavedRegisters]) {
  if (count > kZIRCRSCompactUnwindMaxSavedRegisters) {
    ZIRCRSSDKLogWarn("Error: invalid register number count %d\n", static_cast<int>(count));
    return false;
  }
  // Register numbers run from 1, so index 0 is never set, and a number of 0 below means that no
  // register was found.
  bool used[kZIRCRSCompactUnwindMaxSavedRegisters + 1] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    // The permutation[i]-th number still unused; an index past them names no register.
    std::uint32_t remaining = permutation[i];
    std::uint32_t number = 0;
    for (std::uint32_t candidate = 1; candidate <= kZIRCRSCompactUnwindMaxSavedRegisters;
         ++candidate) {
      if (used[candidate]) continue;
      if (remaining == 0) {
        number = candidate;
        break;
      }
      --remaining;
    }
    // A digit at least as large as the number of unused registers fails the whole remap.
    if (number == 0) return false;
    used[number] = true;
    registerNumbers[i] = number;
  }
  return true;
}

bool ZIRCRSCompactUnwindRestoreRegisters(
    ZIRCRSThreadContext* registers,
    const std::uint32_t registerNumbers[kZIRCRSCompactUnwindMaxSavedRegisters], std::uint32_t count,
    std::uintptr_t address) {
  // The second bound keeps a count that is too large inside the arrays even when the caller has
  // not checked it.
  for (std::uint32_t i = 0; i < count && i < kZIRCRSCompactUnwindMaxSavedRegisters; ++i) {
    // The registers are stored one per slot, upward from the lowest address.
    const std::uintptr_t slot = address + kSlotSize * i;
    // Only the frame pointer matters to the walk that follows; the other callee-saved registers
    // are left as they are.
    if (registerNumbers[i] != ZIRCRSCompactUnwindRegisterRBP) {
      ZIRCRSSDKLogWarn("Error: skipping a restore of register %d at %p\n",
                       static_cast<int>(registerNumbers[i]), asPointer(slot));
      continue;
    }
    std::uintptr_t value = 0;
    if (!ZIRCRSReadMemory(slot, &value, sizeof value)) {
      ZIRCRSSDKLogWarn("Error: unable to read memory to set register\n");
      return false;
    }
    // Only one register, the frame pointer, is ever set here; whether it is set depends on its
    // register number appearing among the saved ones.
    if (!ZIRCRSThreadContextSetFramePointer(registers, value)) {
      ZIRCRSSDKLogWarn("Error: unable to set FP\n");
      return false;
    }
  }
  return true;
}

bool ZIRCRSCompactUnwindDwarfFrame(ZIRCRSCompactUnwindContext* context,
                                   const ZIRCRSCompactUnwindResult* result,
                                   ZIRCRSThreadContext* registers) {
  // The masked bits give the offset of the function's record from the start of eh_frame.
  const std::uint32_t offset = result->encoding & kZIRCRSCompactUnwindDwarfOffsetMask;
  ZIRCRSSDKLogInfo("Trying to read dwarf data with offset %x\n", offset);
  // The records are read within "__eh_frame" only, through the fault-safe read.
  const std::uintptr_t room = UINTPTR_MAX - context->ehFrame;
  const ZIRCRSDwarfSection section{
      context->ehFrame,
      context->ehFrame + (context->ehFrameSize < room ? context->ehFrameSize : room), nullptr};
  ZIRCRSDwarfRecord record{};
  // The record is parsed only within the section built above, so an offset beyond the section
  // makes this call fail.
  if (!ZIRCRSDwarfRecordAtEHFrameOffset(&record, context->ehFrame, offset, section)) {
    ZIRCRSSDKLogError("Unable to init FDE\n");
    return false;
  }
  // The DWARF rules then update the thread context in place, like the other modes do.
  if (!ZIRCRSDwarfUnwindComputeRegisters(&record, registers)) {
    ZIRCRSSDKLogError("Failed to compute DWARF registers\n");
    return false;
  }
  return true;
}
