// The stack walk of the thread records: ZIRCRSUnwindContext steps from a thread's machine state
// to its callers' frames, one return address per step, reading the walked stack only through
// the fault-safe read so that a corrupt stack ends the walk instead of faulting. No allocation,
// no lock. The context is large (the DWARF steps' caches and windows): the crash-time recorder
// keeps its one in storage prepared before the crash, never on the handler's stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSCompactUnwind.h"
#include "crash/capture/crashtime/ZIRCRSDwarfLookup.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

struct ZIRCRSBinaryImageNode;

// The most frames one walk produces.
inline constexpr std::uint32_t kZIRCRSUnwindMaxFrames = 600000;
// The most words the stack scan of the step from the first frame looks at (4 KiB of stack): the
// first frame's rbp may hold anything, and the distance up to it bounds nothing.
inline constexpr std::size_t kZIRCRSUnwindStackScanWords = 512;

struct ZIRCRSUnwindContext {
  // The walked thread's registers, moved to each caller's frame in place.
  ZIRCRSThreadContext registers;
  // Frames produced so far.
  std::uint32_t frameCount;
  // The compact unwind tables of the image of the current step, set up afresh for each step.
  ZIRCRSCompactUnwindContext compactUnwind;
  // The PC of the previous frame produced.
  std::uintptr_t lastFramePC;
  // How many directly preceding frames had this frame's PC.
  std::uint32_t repeatCount;
  // The registers the current step started from, which a step that fails half-way goes back to.
  ZIRCRSThreadContext stepStart;
  // The walked stack as the frame-pointer steps and the stack scan read it.
  ZIRCRSMemoryWindow stack;
  // What the DWARF steps of this walk share: the images' sections, the read-ahead windows.
  ZIRCRSDwarfWalkState dwarf;
};

// Zeroes the unwind context and copies the thread's registers in; false only for an absent
// unwind context.
bool ZIRCRSUnwindContextSetUp(ZIRCRSUnwindContext* context, const ZIRCRSThreadContext* registers);
// As ZIRCRSUnwindContextSetUp, for another walk of the same crash (the next thread of a
// recording): keeps what the DWARF steps of the walks before found (the images' sections, their
// indexes' probes, the records, the windows over their tables), which stay true while each image
// stays loaded (an image unloaded and another loaded in its place takes a slot of its own, never
// read through what was kept of the first), so that each library's tables are read once per
// crash rather than once per walk. The walked stacks are read afresh: the stack window starts
// empty, and so does every window outside the tables. The context must have been set up once
// before.
bool ZIRCRSUnwindContextSetUpForNextWalk(ZIRCRSUnwindContext* context,
                                         const ZIRCRSThreadContext* registers);

// One step of the walk; true when it produced a frame, whose address is then
// ZIRCRSUnwindContextCurrentPC. The first step produces the thread's own PC without reading
// memory; a walk ends at the first false.
bool ZIRCRSUnwindNextFrame(ZIRCRSUnwindContext* context);

// The PC of the current frame; 0 for a context address below 4096.
std::uintptr_t ZIRCRSUnwindContextCurrentPC(const ZIRCRSUnwindContext* context);
// repeatCount; 0 for a context address below 4096.
std::uint32_t ZIRCRSUnwindContextRepeatCount(const ZIRCRSUnwindContext* context);
// The stack pointer of a function's caller, given the function's frame pointer: past the saved
// frame pointer and the return address.
std::uintptr_t ZIRCRSUnwindCallerStackPointer(std::uintptr_t framePointer);

// The steps' parts.
// Whether the PC and the stack pointer are both 4096 or more. The first frame and the step from
// it need only the stack pointer: a PC below 4096 is a frame too (a call through a null function
// pointer), whose caller the step finds at the stack pointer.
bool ZIRCRSUnwindContextIsValid(const ZIRCRSUnwindContext* context);
// Chooses the strategy of one step (everything but the counters): the unwind tables of the
// image that holds the PC, else the frame pointer. False when no strategy can take the step,
// with the registers as the step found them.
bool ZIRCRSUnwindNextFrameUsingAllStrategies(ZIRCRSUnwindContext* context);
// The step by the unwind tables of the image that holds the PC: its compact unwind tables when
// it has them (never on ELF), otherwise the call-frame information its .eh_frame_hdr indexes.
// False when the PC lies in no known image or its tables do not describe it.
bool ZIRCRSUnwindWithCompactUnwindInfo(ZIRCRSUnwindContext* context);
// The step by the call-frame information of the image (its .eh_frame_hdr), found in the live
// image table's slot; false for an image without one. The registers change only when the step
// succeeds.
bool ZIRCRSUnwindWithDwarfUnwindInfo(ZIRCRSUnwindContext* context,
                                     const ZIRCRSBinaryImageNode* image, std::size_t slot);
// The step from a first frame whose PC is below 4096, where a call through a null function
// pointer stops the thread with its return address just pushed: the word at the stack pointer,
// read fault-safe, when it lies inside a known image; the stack pointer then moves past it and
// the frame pointer stays. False, with the registers as they were, otherwise.
bool ZIRCRSUnwindWithReturnAddressAtStackPointer(ZIRCRSUnwindContext* context);
// The frame-pointer step, after a stack scan when asked (only on the step from the first frame).
bool ZIRCRSUnwindWithFramePointer(ZIRCRSUnwindContext* context, bool tryScan);
// Takes as the next PC the first word from the stack pointer up to the frame pointer (with the
// frame pointer below the stack pointer, within the scan's bound) that lies inside a known image:
// a return address, past which the stack pointer then moves; the frame pointer stays.
bool ZIRCRSUnwindWithStackScan(ZIRCRSUnwindContext* context);
// The first word read from the addresses start, start + 8, ... below end (start itself always;
// with end below start, end bounds nothing), at most kZIRCRSUnwindStackScanWords of them, that
// lies inside an image of the live image table, and the address it was read at; false when none
// does or a read fails first. The words are read through the window when one is given.
bool ZIRCRSUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end,
                                        std::uintptr_t* foundAddress,
                                        ZIRCRSMemoryWindow* stack = nullptr,
                                        std::uintptr_t* foundAt = nullptr);
