#include "crash/capture/ZIRCRSUnwind.h"

#include <cstring>

#include "crash/capture/ZIRCRSBinaryImage.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSMemory.h"

namespace {

constexpr std::uintptr_t kZIRCRSUnwindMinimumValidPointer = 4096;

bool unwindPointerIsValid(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer) >= kZIRCRSUnwindMinimumValidPointer;
}

void* asPointer(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

}  // namespace

bool ZIRCRSUnwindContextSetUp(ZIRCRSUnwindContext* context, const ZIRCRSThreadContext* registers) {
  if (context == nullptr) return false;
  std::memset(context, 0, sizeof *context);
  if (registers != nullptr) context->registers = *registers;
  return true;
}

bool ZIRCRSUnwindNextFrame(ZIRCRSUnwindContext* context) {
  if (!unwindPointerIsValid(context)) {
    ZIRCRSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  if (!ZIRCRSUnwindContextIsValid(context)) {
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
  if (pc < kZIRCRSUnwindMinimumValidPointer) return false;
  if (sp < kZIRCRSUnwindMinimumValidPointer) {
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
  if (context->frameCount > 0) {
    // A return address is the instruction after the call; one byte back lies within the call,
    // inside the calling function even when the call was its last instruction.
    const std::uintptr_t pc = ZIRCRSThreadContextGetPC(&context->registers);
    if (!ZIRCRSThreadContextSetPC(&context->registers, pc - 1)) {
      ZIRCRSSDKLogError("Unable to set PC\n");
      return false;
    }
  }
  if (ZIRCRSThreadContextGetPC(&context->registers) < kZIRCRSUnwindMinimumValidPointer) {
    ZIRCRSSDKLogError("PC is invalid\n");
    return false;
  }
  // The first frame is the thread's own PC.
  if (context->frameCount == 0) return true;

  // The image's own unwind tables (compact unwind, with the exception frames behind it) are the
  // strategy to try here, before the frame pointer, once a reader of them exists.

  if (ZIRCRSThreadContextGetFramePointer(&context->registers) == 0) {
    ZIRCRSSDKLogWarn("FP is zero, aborting unwind\n");
    return ZIRCRSThreadContextSetPC(&context->registers, 0);
  }
  // The thread may have stopped in a function that has not set up its frame yet (or never
  // does): its return address then lies between the stack and frame pointers, which only the
  // step from the first frame looks at.
  if (!ZIRCRSUnwindWithFramePointer(context, context->frameCount == 1)) {
    ZIRCRSSDKLogError("Unable to use frame pointer\n");
    return false;
  }
  return true;
}

bool ZIRCRSUnwindWithFramePointer(ZIRCRSUnwindContext* context, bool tryScan) {
  if (tryScan) {
    ZIRCRSSDKLogInfo("Attempting stack scan\n");
    if (ZIRCRSUnwindWithStackScan(context)) return true;
  }
  return ZIRCRSCompactUnwindBPFrame(&context->registers);
}

bool ZIRCRSUnwindWithStackScan(ZIRCRSUnwindContext* context) {
  std::uintptr_t found = 0;
  if (!ZIRCRSUnwindFirstExecutableAddress(ZIRCRSThreadContextGetStackPointer(&context->registers),
                                          ZIRCRSThreadContextGetFramePointer(&context->registers),
                                          &found)) {
    return false;
  }
  if (!ZIRCRSThreadContextSetPC(&context->registers, found)) return false;
  ZIRCRSSDKLogInfo("Stack scan successful\n");
  return true;
}

bool ZIRCRSUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end,
                                        std::uintptr_t* foundAddress) {
  if (foundAddress == nullptr) return false;
  std::uintptr_t address = start;
  do {
    if (address >= kZIRCRSUnwindMinimumValidPointer) {
      std::uintptr_t word = 0;
      if (!ZIRCRSReadMemory(address, &word, sizeof word)) return false;
      ZIRCRSSDKLogDebug("Checking address %p => %p\n", asPointer(address), asPointer(word));
      ZIRCRSSDKLogDebug("Checking for executable %p\n", asPointer(word));
      ZIRCRSBinaryImageNode image{};
      if (ZIRCRSBinaryImageSafeFindImageForAddress(word, &image)) {
        *foundAddress = word;
        return true;
      }
    }
    address += sizeof(std::uintptr_t);
  } while (address < end && address > start);
  return false;
}

bool ZIRCRSCompactUnwindBPFrame(ZIRCRSThreadContext* registers) {
  const std::uintptr_t framePointer = ZIRCRSThreadContextGetFramePointer(registers);
  std::uintptr_t frame[2] = {0, 0};
  if (!ZIRCRSReadMemory(framePointer, frame, sizeof frame)) {
    ZIRCRSSDKLogWarn("Error: failed to read memory at address %p\n", asPointer(framePointer));
    return false;
  }
  ZIRCRSThreadContextSetPC(registers, frame[1]);
  ZIRCRSThreadContextSetFramePointer(registers, frame[0]);
  ZIRCRSThreadContextSetStackPointer(registers, ZIRCRSUnwindCallerStackPointer(framePointer));
  return true;
}

std::uintptr_t ZIRCRSUnwindContextCurrentPC(const ZIRCRSUnwindContext* context) {
  if (!unwindPointerIsValid(context)) return 0;
  return ZIRCRSThreadContextGetPC(&context->registers);
}

std::uint32_t ZIRCRSUnwindContextRepeatCount(const ZIRCRSUnwindContext* context) {
  return unwindPointerIsValid(context) ? context->repeatCount : 0;
}

std::uintptr_t ZIRCRSUnwindCallerStackPointer(std::uintptr_t framePointer) {
  return framePointer + 16;
}

bool ZIRCRSUnwindContextIsValid(const ZIRCRSUnwindContext* context) {
  if (!unwindPointerIsValid(context)) return false;
  return ZIRCRSThreadContextGetPC(&context->registers) >= kZIRCRSUnwindMinimumValidPointer &&
         ZIRCRSThreadContextGetStackPointer(&context->registers) >=
             kZIRCRSUnwindMinimumValidPointer;
}
