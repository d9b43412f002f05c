// The memory reads of the DWARF step: a cursor that carries the range it may read, the readers
// of the fixed-width, LEB128 and DW_EH_PE-encoded values the call-frame tables are made of, and
// the read-ahead windows a walk reads the tables and the walked stack through.
//
// The tables are hostile input like any other bytes: an image being unloaded, a corrupt or
// hand-made section. So no byte of them is read in place. Every read goes through a cursor that
// carries the range it may read ([start, end) of the section, then of one record, of one
// instruction stream, of one expression) and copies the value into a local through the section's
// reader, ZIRCRSReadMemory for a live image: an unmapped page fails the read instead of faulting
// again. Lengths, offsets and counts that point past the range are refused.
//
// Crash-time code: no allocation, no lock. Cursors live on the caller's stack; the read-ahead
// windows, kilobytes each, live in the walk's state, which its owner prepares before the crash.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"

// What the encoded-pointer reader gives for a failure.
inline constexpr std::uint64_t kZIRCRSDwarfInvalidAddress = ~std::uint64_t{0};
// The DW_EH_PE encoding of a value that is not there.
inline constexpr std::uint8_t kZIRCRSDwarfEncodingOmit = 0xFF;

// Where a parse reads: every byte of the records lies in [start, end), and every byte, the
// records' as well as the walked stack's, is read through the reader (null: ZIRCRSReadMemory).
struct ZIRCRSDwarfSection {
  std::uintptr_t start;
  std::uintptr_t end;
  const ZIRCRSBinaryImageReader* reader;
};

// A read position with the end it may not pass. A read that would pass the end, or that the
// reader refuses, returns 0, leaves the position and sets `failed`, which stays set.
struct ZIRCRSDwarfCursor {
  std::uintptr_t position;
  std::uintptr_t end;
  const ZIRCRSBinaryImageReader* reader;
  bool failed;
};

// Bytes read ahead in one go. A read of live memory costs a system call whatever its size up to
// a few pages, the fields of a record are a few bytes each, the records a step needs lie close
// together and so do the frames of a stack.
inline constexpr std::size_t kZIRCRSDwarfWindowSize = 2048;
// Windows kept at once: the index's header and the parts of its table that every search goes
// through, the FDE and its CIE, which are seldom next to each other, and the walked stack.
inline constexpr std::size_t kZIRCRSDwarfWindowCount = 8;

// Bytes copied from [start, start + length); empty when length is 0.
struct ZIRCRSDwarfWindow {
  std::uintptr_t start;
  std::size_t length;
  // When it last served a read, to refill the least recently used one.
  std::uint64_t lastUse;
  std::uint8_t bytes[kZIRCRSDwarfWindowSize];
};

// A reader through windows, which lives in the state of a walk like the rest of what it keeps
// (each walk, or thread walking, has its own). A read that a window holds costs no read of the
// section's own reader; one that none holds refills the least recently used window with the bytes
// around it, from half a window before it (so that the reads of a search, which go back and forth,
// and a CIE just before its FDE find the bytes too) to a whole window on, at most. Every read gives
// the bytes and the failures the section's reader would.
//  - Live memory (a null reader): every read, of the tables and of the walked stack, goes
//    through the windows, and a refill is one read of this process's memory (the process id is
//    taken once, by the first refill) that keeps what it could read up to an unreadable page.
//    The windows hold for as long as the memory does not change: for one walk of a stopped
//    thread, and only until an image is unloaded and something else mapped in its place, which
//    ZIRCRSDwarfReadAheadForget answers.
//  - Another reader: only the reads within [start, end) go through the windows; a refill the
//    reader refuses is retried up to the end of the page, then for the read's own bytes alone.
//  Reads longer than half a window go to the section's reader each time.
struct ZIRCRSDwarfReadAhead {
  // This, as a reader: its context is this.
  ZIRCRSBinaryImageReader self;
  // The section's own reader (null: ZIRCRSReadMemory) and the bytes that are read ahead.
  const ZIRCRSBinaryImageReader* reader;
  std::uintptr_t start;
  std::uintptr_t end;
  // This process's id for the live reads; 0 until the first one.
  pid_t process;
  ZIRCRSDwarfWindow windows[kZIRCRSDwarfWindowCount];
  std::uint64_t uses;
  // The window that served the last read.
  std::size_t last;
};

// The section, read through the windows of ahead. The windows are emptied first unless both the
// section and the windows read live memory (a null reader): a walk through several images keeps
// them. A zeroed ahead holds nothing.
ZIRCRSDwarfSection ZIRCRSDwarfReadAheadSection(ZIRCRSDwarfReadAhead* ahead,
                                               const ZIRCRSDwarfSection& section);
// Empties every window that holds a byte of [start, end): the range holds another image now.
void ZIRCRSDwarfReadAheadForget(ZIRCRSDwarfReadAhead* ahead, std::uintptr_t start,
                                std::uintptr_t end);

// A cursor over [position, section.end) with the section's reader; failed from the start for a
// position outside the section.
ZIRCRSDwarfCursor ZIRCRSDwarfCursorAt(const ZIRCRSDwarfSection& section, std::uintptr_t position);

// Little-endian unsigned values of 1, 2, 4 and 8 bytes.
std::uint8_t ZIRCRSReadU8Advance(ZIRCRSDwarfCursor* cursor);
std::uint16_t ZIRCRSReadU16Advance(ZIRCRSDwarfCursor* cursor);
std::uint32_t ZIRCRSReadU32Advance(ZIRCRSDwarfCursor* cursor);
std::uint64_t ZIRCRSReadU64Advance(ZIRCRSDwarfCursor* cursor);
// LEB128 values accumulated in 64 bits from at most 8 bytes (values of up to 56 bits); a longer
// encoding leaves the cursor after its eighth byte. The signed form sign-extends from bit 6 of
// the last byte read.
std::uint64_t ZIRCRSReadUleb128Advance(ZIRCRSDwarfCursor* cursor);
std::int64_t ZIRCRSReadSleb128Advance(ZIRCRSDwarfCursor* cursor);
// Copies the text at the cursor, with its NUL, into text and moves past the NUL; false (and the
// cursor failed) when no NUL comes within capacity bytes or before the end.
bool ZIRCRSReadCStringAdvance(ZIRCRSDwarfCursor* cursor, char* text, std::size_t capacity);
// A 32-bit length, or, when that is 0xFFFFFFFF, the 64-bit length that follows.
std::uint64_t ZIRCRSReadInitialLengthAdvance(ZIRCRSDwarfCursor* cursor);
// A pointer in a DW_EH_PE encoding: 0xFF (omit) gives 0 without reading. Formats (low 4 bits):
// 8-byte pointer, ULEB128, unsigned and signed 2, 4 and 8 bytes, SLEB128; applications (bits
// 4-6): absolute, or relative to the address where the value began; bit 7: the value is the
// address of the 8-byte result. Anything else, a missing cursor or a failed read gives
// kZIRCRSDwarfInvalidAddress.
std::uint64_t ZIRCRSParseAddressWithEncodingAndAdvance(ZIRCRSDwarfCursor* cursor,
                                                       std::uint8_t encoding);

// length bytes at address through the reader (null: ZIRCRSReadMemory); a read that the window
// of the read before holds costs no call through the reader.
bool ZIRCRSDwarfRead(const ZIRCRSBinaryImageReader* reader, std::uintptr_t address,
                     void* destination, std::size_t length);
// Moves the cursor over length bytes without reading them; false, and the cursor failed, when
// they pass its end.
bool ZIRCRSDwarfCursorSkip(ZIRCRSDwarfCursor* cursor, std::uint64_t length);
// This process's id for the live reads of ahead, taken once.
pid_t ZIRCRSDwarfReadAheadProcess(ZIRCRSDwarfReadAhead* ahead);

// An address as the diagnostic log's %p takes it.
inline void* ZIRCRSDwarfAsPointer(std::uintptr_t address) {
  return reinterpret_cast<void*>(address);
}
