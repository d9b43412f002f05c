#include "crash/capture/crashtime/ZIRCRSUnwind.h"

#include <cstddef>
#include <cstring>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSCompactUnwind.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSDwarfLookup.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

void* asPointer(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

// The caller's frame by a return address found on the stack: the call pushed it there, so the
// caller's stack pointer lies just past it, where the caller's own tables expect it.
bool takeReturnAddressAt(ZIRCRSThreadContext* registers, std::uintptr_t returnAddress,
                         std::uintptr_t at) {
  return ZIRCRSThreadContextSetPC(registers, returnAddress) &&
         ZIRCRSThreadContextSetStackPointer(registers, at + sizeof returnAddress);
}

// How many bytes of an image's table at address may be read: up to the end of the image's
// code, where the tables lie; none for a table outside the image.
std::uint64_t bytesWithinImage(const ZIRCRSBinaryImageNode& image, std::uintptr_t address) {
  const std::uint64_t offset = address - image.baseAddress;
  return address >= image.baseAddress && offset < image.size ? image.size - offset : 0;
}

}  // namespace

bool ZIRCRSUnwindContextSetUp(ZIRCRSUnwindContext* context, const ZIRCRSThreadContext* registers) {
  if (context == nullptr) return false;
  // The stack window and the DWARF state are the last members, and most of the context: their
  // windows' bytes need no zeroing.
  static_assert(offsetof(ZIRCRSUnwindContext, stack) + sizeof(ZIRCRSMemoryWindow) ==
                    offsetof(ZIRCRSUnwindContext, dwarf) &&
                offsetof(ZIRCRSUnwindContext, dwarf) + sizeof(ZIRCRSDwarfWalkState) ==
                    sizeof(ZIRCRSUnwindContext));
  std::memset(static_cast<void*>(context), 0, offsetof(ZIRCRSUnwindContext, stack));
  ZIRCRSMemoryWindowReset(&context->stack);
  ZIRCRSDwarfWalkStateReset(&context->dwarf);
  if (registers != nullptr) context->registers = *registers;
  return true;
}

bool ZIRCRSUnwindContextSetUpForNextWalk(ZIRCRSUnwindContext* context,
                                         const ZIRCRSThreadContext* registers) {
  if (context == nullptr) return false;
  std::memset(static_cast<void*>(context), 0, offsetof(ZIRCRSUnwindContext, stack));
  ZIRCRSMemoryWindowReset(&context->stack);
  ZIRCRSDwarfWalkStateKeepTables(&context->dwarf);
  if (registers != nullptr) context->registers = *registers;
  return true;
}

bool ZIRCRSUnwindNextFrame(ZIRCRSUnwindContext* context) {
  if (!ZIRCRSPointerIsValid(context)) {
    ZIRCRSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  // A PC below 4096 is still a frame (a call through a null function pointer stops the thread
  // there), and the step from it needs only the stack pointer: the first frame and the step from
  // it go on whatever the PC holds. Every later frame is a return address.
  const bool usable =
      context->frameCount <= 1
          ? ZIRCRSPointerIsValid(ZIRCRSThreadContextGetStackPointer(&context->registers))
          : ZIRCRSUnwindContextIsValid(context);
  if (!usable) {
    if (context->frameCount == 0) {
      ZIRCRSSDKLogWarn("Cancelling unwind for thread with invalid PC/SP\n");
    } else {
      ZIRCRSSDKLogWarn("Error: thread PC/SP invalid before unwind\n");
    }
    return false;
  }
  if (!ZIRCRSUnwindNextFrameUsingAllStrategies(context)) {
    ZIRCRSSDKLogError("Failed to advance to the next frame\n");
    return false;
  }

  const std::uintptr_t pc = ZIRCRSThreadContextGetPC(&context->registers);
  const std::uintptr_t sp = ZIRCRSThreadContextGetStackPointer(&context->registers);
  // A frame pointer of 0 ended the chain by setting the PC to 0: the walk is over, quietly.
  if (context->frameCount > 0 && !ZIRCRSPointerIsValid(pc)) return false;
  if (!ZIRCRSPointerIsValid(sp)) {
    ZIRCRSSDKLogWarn("Error: SP (%p) isn't a valid pointer\n", asPointer(sp));
    return false;
  }

  context->repeatCount = pc == context->lastFramePC ? context->repeatCount + 1 : 0;
  context->frameCount += 1;
  context->lastFramePC = pc;
  return true;
}

bool ZIRCRSUnwindNextFrameUsingAllStrategies(ZIRCRSUnwindContext* context) {
  if (context->frameCount >= kZIRCRSUnwindMaxFrames) {
    ZIRCRSSDKLogWarn("Exceeded maximum number of frames\n");
    return false;
  }
  // The first frame is the thread's own PC, whatever it holds.
  if (context->frameCount == 0) return true;
  // A frame the step through a signal frame gave is where the kernel interrupted its thread
  // (a fault, or a signal handled on the thread's own stack): like the first frame, it is looked
  // up as it is. One byte back may lie in another function, or before a push whose rule the
  // caller's frame depends on.
  const bool interrupted = context->dwarf.steppedThroughSignalFrame;
  context->dwarf.steppedThroughSignalFrame = false;
  // Every other frame after the first is a return address: the instruction after the call. One
  // byte back lies within the call, inside the calling function even when the call was its last
  // instruction. The first frame's PC is not one: it is where the thread stopped, and is looked
  // up as it is (see ZIRCRSDwarfUnwindComputeRegisters).
  if (context->frameCount > 1 && !interrupted) {
    const std::uintptr_t pc = ZIRCRSThreadContextGetPC(&context->registers);
    if (!ZIRCRSThreadContextSetPC(&context->registers, pc - 1)) {
      ZIRCRSSDKLogError("Unable to set PC\n");
      return false;
    }
    if (!ZIRCRSPointerIsValid(ZIRCRSThreadContextGetPC(&context->registers))) {
      ZIRCRSSDKLogError("PC is invalid\n");
      return false;
    }
  } else if (!ZIRCRSPointerIsValid(ZIRCRSThreadContextGetPC(&context->registers)) &&
             ZIRCRSUnwindWithReturnAddressAtStackPointer(context)) {
    return true;
  }

  // Every strategy starts from this frame's registers, and a step that none of them can take
  // leaves them as they were: what a strategy wrote before it failed (the registers a frameless
  // step restored before its return address turned out unreadable) is a guess, which must reach
  // neither the next strategy nor a frame.
  context->stepStart = context->registers;
  // No ELF image carries compact tables: here this is the step by call-frame information.
  if (ZIRCRSUnwindWithCompactUnwindInfo(context)) return true;
  context->registers = context->stepStart;

  if (ZIRCRSThreadContextGetFramePointer(&context->registers) == 0) {
    ZIRCRSSDKLogWarn("FP is zero, aborting unwind\n");
    return ZIRCRSThreadContextSetPC(&context->registers, 0);
  }
  // The thread may have stopped in a function that has not set up its frame yet (or never
  // does): its return address then lies between the stack and frame pointers, which only the
  // step from the first frame, or from a frame a signal interrupted, looks at.
  if (!ZIRCRSUnwindWithFramePointer(context, context->frameCount == 1 || interrupted)) {
    context->registers = context->stepStart;
    ZIRCRSSDKLogError("Unable to use frame pointer\n");
    return false;
  }
  return true;
}

bool ZIRCRSUnwindWithReturnAddressAtStackPointer(ZIRCRSUnwindContext* context) {
  const std::uintptr_t pc = ZIRCRSThreadContextGetPC(&context->registers);
  const std::uintptr_t sp = ZIRCRSThreadContextGetStackPointer(&context->registers);
  std::uintptr_t found = 0;
  std::uintptr_t foundAt = 0;
  if (!ZIRCRSUnwindFirstExecutableAddress(sp, sp + sizeof found, &found, &context->stack,
                                          &foundAt) ||
      !takeReturnAddressAt(&context->registers, found, foundAt)) {
    ZIRCRSSDKLogWarn("No return address at SP %p for invalid PC %p\n", asPointer(sp),
                     asPointer(pc));
    return false;
  }
  ZIRCRSSDKLogInfo("Return address %p at SP for invalid PC %p\n", asPointer(found), asPointer(pc));
  return true;
}

bool ZIRCRSUnwindWithCompactUnwindInfo(ZIRCRSUnwindContext* context) {
  const std::uintptr_t pc = ZIRCRSThreadContextGetPC(&context->registers);
  ZIRCRSBinaryImageNode image{};
  std::size_t slot = 0;
  if (!ZIRCRSBinaryImageSafeFindImageSlotForAddress(pc, &image, &slot)) {
    ZIRCRSSDKLogWarn("Unable to find binary for %p\n", asPointer(pc));
    return false;
  }
  ZIRCRSSDKLogTrace("Binary image for %p at %p\n", asPointer(pc), asPointer(image.baseAddress));
  if (!ZIRCRSBinaryImageSafeHasUnwindInfo(&image)) {
    ZIRCRSSDKLogTrace("Binary image at %p has no unwind info\n", asPointer(image.baseAddress));
    // ELF images, all of them: their call-frame information takes the place of the compact
    // tables' hand-off to it.
    return ZIRCRSUnwindWithDwarfUnwindInfo(context, &image, slot);
  }
  if (!ZIRCRSCompactUnwindInit(&context->compactUnwind, image.unwindInfo,
                               bytesWithinImage(image, image.unwindInfo), image.ehFrame,
                               bytesWithinImage(image, image.ehFrame), image.baseAddress)) {
    ZIRCRSSDKLogError("Unable to read unwind info\n");
    return false;
  }
  return ZIRCRSCompactUnwindLookupAndCompute(&context->compactUnwind, &context->registers);
}

bool ZIRCRSUnwindWithDwarfUnwindInfo(ZIRCRSUnwindContext* context,
                                     const ZIRCRSBinaryImageNode* image, std::size_t slot) {
  if (!ZIRCRSPointerIsValid(image->ehFrame)) return false;
  return ZIRCRSDwarfUnwindWithEhFrameHdr(image->ehFrame, image->baseAddress, &context->registers,
                                         &context->dwarf, slot);
}

bool ZIRCRSUnwindWithFramePointer(ZIRCRSUnwindContext* context, bool tryScan) {
  if (tryScan) {
    ZIRCRSSDKLogInfo("Attempting stack scan\n");
    if (ZIRCRSUnwindWithStackScan(context)) return true;
  }
  return ZIRCRSCompactUnwindBPFrame(&context->registers, &context->stack);
}

bool ZIRCRSUnwindWithStackScan(ZIRCRSUnwindContext* context) {
  std::uintptr_t found = 0;
  std::uintptr_t foundAt = 0;
  if (!ZIRCRSUnwindFirstExecutableAddress(ZIRCRSThreadContextGetStackPointer(&context->registers),
                                          ZIRCRSThreadContextGetFramePointer(&context->registers),
                                          &found, &context->stack, &foundAt) ||
      !takeReturnAddressAt(&context->registers, found, foundAt)) {
    return false;
  }
  ZIRCRSSDKLogInfo("Stack scan successful\n");
  return true;
}

bool ZIRCRSUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end,
                                        std::uintptr_t* foundAddress, ZIRCRSMemoryWindow* stack,
                                        std::uintptr_t* foundAt) {
  if (foundAddress == nullptr) return false;
  std::uintptr_t address = start;
  // The frame pointer bounds nothing when the first function uses rbp for something else: the
  // words are counted too, and each one gets a single line. Below the stack pointer it is no
  // frame of the thread's at all (the stack grows down), and the words alone bound the scan; at
  // the stack pointer it is the frame a leaf has just set up, whose own words the frame-pointer
  // step reads.
  const bool boundedByEnd = end >= start;
  std::size_t words = 0;
  do {
    if (ZIRCRSPointerIsValid(address)) {
      std::uintptr_t word = 0;
      if (!ZIRCRSMemoryWindowRead(stack, address, &word, sizeof word)) return false;
      ZIRCRSSDKLogTrace("Checking address %p => %p\n", asPointer(address), asPointer(word));
      ZIRCRSBinaryImageNode image{};
      if (ZIRCRSBinaryImageSafeFindImageForAddress(word, &image)) {
        *foundAddress = word;
        if (foundAt != nullptr) *foundAt = address;
        return true;
      }
    }
    address += sizeof(std::uintptr_t);
    ++words;
  } while ((!boundedByEnd || address < end) && address > start &&
           words < kZIRCRSUnwindStackScanWords);
  return false;
}

std::uintptr_t ZIRCRSUnwindContextCurrentPC(const ZIRCRSUnwindContext* context) {
  if (!ZIRCRSPointerIsValid(context)) return 0;
  return ZIRCRSThreadContextGetPC(&context->registers);
}

std::uint32_t ZIRCRSUnwindContextRepeatCount(const ZIRCRSUnwindContext* context) {
  return ZIRCRSPointerIsValid(context) ? context->repeatCount : 0;
}

std::uintptr_t ZIRCRSUnwindCallerStackPointer(std::uintptr_t framePointer) {
  return framePointer + 16;
}

bool ZIRCRSUnwindContextIsValid(const ZIRCRSUnwindContext* context) {
  if (!ZIRCRSPointerIsValid(context)) return false;
  return ZIRCRSPointerIsValid(ZIRCRSThreadContextGetPC(&context->registers)) &&
         ZIRCRSPointerIsValid(ZIRCRSThreadContextGetStackPointer(&context->registers));
}
