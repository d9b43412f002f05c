// The stepper's DWARF strategy on ELF: finds the FDE of a PC through an image's .eh_frame_hdr
// index, parses that FDE and its CIE from .eh_frame, runs their call-frame instructions up to the
// PC and writes the caller's registers into the thread context; a step it refuses leaves the
// stepper the frame pointer. The section an image's tables are read in is the extent of its
// loadable segments, which holds both .eh_frame_hdr and .eh_frame. A walk reads the tables and
// the walked stack through read-ahead windows (ZIRCRSDwarfReadAhead), and keeps the sections of
// the images it steps through, what the searches of their indexes read and the records it found
// (ZIRCRSDwarfWalkState): a step then costs a read or none instead of one per field.
//
// Crash-time code: no allocation, no lock. The state of a walk is tens of kilobytes: it lives
// where its caller prepared it before the crash (the recorder's in its own storage), never on the
// handler's stack; a step outside a walk keeps one in a frame of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSDwarfReader.h"
#include "crash/capture/crashtime/ZIRCRSDwarfRecords.h"
#include "crash/capture/crashtime/ZIRCRSDwarfRules.h"
#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

// The section of a live image: the extent of the loadable segments of the ELF image whose
// header is at imageBase, read through ZIRCRSReadMemory. False when the headers cannot be read
// or are not this machine's, or when the image's own program header does not put its
// .eh_frame_hdr at the address.
bool ZIRCRSDwarfImageSection(std::uintptr_t imageBase, std::uintptr_t address,
                             ZIRCRSDwarfSection* section);

// Levels of a search of an index whose probes ZIRCRSDwarfIndexMemo keeps: the binary search
// starts at the same middle entry every time, goes on to one of the same two, and so on, so
// after these levels a search of the libraries' indexes of a few thousand entries is left with
// a stretch that one window holds.
inline constexpr std::size_t kZIRCRSDwarfIndexMemoLevels = 6;
inline constexpr std::size_t kZIRCRSDwarfIndexMemoProbes = (1u << kZIRCRSDwarfIndexMemoLevels) - 1;

// What the searches of one .eh_frame_hdr keep of it: its header's fields, and the initial
// location of each entry that the first kZIRCRSDwarfIndexMemoLevels levels of a search probed.
// Zeroed for an index it has not seen: a memo is only ever used with the index and section it
// was filled from.
struct ZIRCRSDwarfIndexMemo {
  // The header was read: where .eh_frame and the table start, how many entries the table has.
  bool headerRead;
  std::uintptr_t ehFrame;
  std::uintptr_t table;
  std::uint64_t count;
  // Bit n - 1: the probe of node n is known. Node 1 is the first probe; the probes after node n
  // are nodes 2n (the PC lay below it) and 2n + 1.
  std::uint64_t known;
  // The probes' initial locations, as the table gives them: offsets from the index.
  std::int32_t locations[kZIRCRSDwarfIndexMemoProbes];
};

// The record of the FDE that covers pc, found by a binary search of the .eh_frame_hdr table at
// ehFrameHdr (version 1, table of sorted initial locations and FDE addresses as 4-byte signed
// offsets from ehFrameHdr); false for a PC outside every FDE, for another table layout and for
// anything that lies outside the section. With a memo, what earlier searches of the same index
// read is taken from it, and what this one reads is kept in it.
bool ZIRCRSDwarfFindRecordWithEhFrameHdr(ZIRCRSDwarfRecord* record, std::uintptr_t ehFrameHdr,
                                         std::uintptr_t pc, const ZIRCRSDwarfSection& section,
                                         ZIRCRSDwarfIndexMemo* memo = nullptr);

// The section of one image as a walk found it, which load of the image it belongs to, and what
// the searches of its index kept.
struct ZIRCRSDwarfCachedImage {
  std::uintptr_t imageBase;
  std::uintptr_t ehFrameHdr;
  std::uint64_t load;
  ZIRCRSDwarfSection section;
  ZIRCRSDwarfIndexMemo index;
  // When a step last used it, to replace the least recently used one; 0: the entry is empty.
  std::uint64_t lastUse;
};

// Images whose sections a walk keeps: a stack goes back and forth between the program and a few
// libraries, often image after image at each frame.
inline constexpr std::size_t kZIRCRSDwarfImageCacheSize = 8;

// A record a walk found, with the PCs of the same load of the same image whose searches find it
// again.
struct ZIRCRSDwarfFoundRecord {
  std::uintptr_t imageBase;
  std::uintptr_t ehFrameHdr;
  std::uint64_t load;
  // The search of any PC in [from, to) finds this record's entry; the record covers those of
  // them that lie in its FDE's range.
  std::uintptr_t from;
  std::uintptr_t to;
  ZIRCRSDwarfRecord record;
  // The row of the last PC its programs ran for (none while rowPC is 0).
  std::uintptr_t rowPC;
  ZIRCRSDwarfRules row;
  // When a step last used it, to replace the least recently used one; 0: the entry is empty.
  std::uint64_t lastUse;
};

// Records a walk keeps: a deep stack is mostly a recursion, a few functions over and over, and a
// frame of a function met before then costs neither a search nor a parse, nor, at the same PC,
// a run of the programs.
inline constexpr std::size_t kZIRCRSDwarfRecordCacheSize = 8;

// What a walk keeps from one DWARF step to the next, and the walks of a crash from one to the
// next (ZIRCRSDwarfWalkStateKeepTables), in storage its owner prepares beforehand: the
// sections of the images stepped through (so that an image's program headers are read once per
// walk rather than once per step) with what the searches of their indexes read, the records
// found, and the read-ahead windows. Zeroed, it holds nothing.
struct ZIRCRSDwarfWalkState {
  ZIRCRSDwarfCachedImage images[kZIRCRSDwarfImageCacheSize];
  std::uint64_t imageUses;
  ZIRCRSDwarfFoundRecord records[kZIRCRSDwarfRecordCacheSize];
  std::uint64_t recordUses;
  ZIRCRSDwarfReadAhead readAhead;
  // Where a step runs the programs: several kilobytes with the rows remember_state keeps, kept
  // off the stack of the recording thread, which has only a few KiB to spare.
  ZIRCRSDwarfState programs;
  // Whether the last step went through a signal frame (its CIE says 'S'): the PC it gave is
  // where the kernel interrupted the thread, not a return address.
  bool steppedThroughSignalFrame;
};

// Empties the state for a walk, as zeroing it does, but leaves the windows' bytes, which are
// never read beyond a window's length, and the programs' state, which a step clears before it
// reads it: many kilobytes a walk need not write.
void ZIRCRSDwarfWalkStateReset(ZIRCRSDwarfWalkState* walk);

// Readies the state for another walk of the same crash: keeps the images' sections, what the
// searches of their indexes read, the records and the windows that lie within a kept image's
// section (its tables, which do not change while the image stays loaded), and empties every
// other window (the stacks walked before, which their threads may have changed since).
void ZIRCRSDwarfWalkStateKeepTables(ZIRCRSDwarfWalkState* walk);

// The stepper's DWARF strategy for an image of the live image table (its ehFrame and its
// baseAddress): finds the FDE of the context's PC, taken as it is (the stepper moves a return
// address back into the call first; where the thread stopped, the PC is that of the
// instruction it was about to run), and replaces the context by the caller's. The walk notes
// whether the step went through a signal frame. False, with the
// context untouched, when any part fails. walk (null: a state of this step alone) carries what
// the steps of one walk share. load tells this load of the image from any other at the same
// address: the walk keeps an image's section by its base, its index and its load, and an image
// unloaded and another loaded in its place (the live image table gives each load a slot of its
// own) is never read through what the walk kept of the first one.
bool ZIRCRSDwarfUnwindWithEhFrameHdr(std::uintptr_t ehFrameHdr, std::uintptr_t imageBase,
                                     ZIRCRSThreadContext* registers,
                                     ZIRCRSDwarfWalkState* walk = nullptr, std::uint64_t load = 0);
