// The unwinder's DWARF call-frame step: finds the FDE of a PC through an image's .eh_frame_hdr
// index, parses that FDE and its CIE from .eh_frame, runs their call-frame instructions up to the
// PC and writes the caller's registers into the thread context. Also the readers of fixed-width,
// LEB128 and DW_EH_PE-encoded values those records are made of, and the stack machine of DWARF
// expressions. The programs may use every call-frame instruction of the format and the GNU ones
// the compilers emit: on this platform the call-frame information is the one table that
// describes optimised code, and a step refused here leaves only the frame pointer, which such
// code does not keep. Anything else (an unknown opcode, a register the thread context does not
// hold, states remembered deeper than kZIRCRSDwarfRememberedStateDepth) fails the step with a
// line in the diagnostic log, and the stepper falls back to the frame pointer.
//
// The tables are hostile input like any other bytes: an image being unloaded, a corrupt or
// hand-made section. So no byte of them is read in place. Every read goes through a cursor that
// carries the range it may read ([start, end) of the section, then of one record, of one
// instruction stream, of one expression) and copies the value into a local through the section's
// reader, ZIRCRSReadMemory for a live image: an unmapped page fails the read instead of faulting
// again. The section's range for a live image is the extent of its loadable segments, which
// holds both .eh_frame_hdr and .eh_frame; lengths, offsets and counts that point past it are
// refused. Loops are bounded by their byte ranges and by kZIRCRSDwarfMaxSteps. A walk reads the
// tables and the walked stack through read-ahead windows (ZIRCRSDwarfReadAhead), and keeps the
// sections of the images it steps through, what the searches of their indexes read and the
// records it found (ZIRCRSDwarfWalkState): a step then costs a read or none instead of one per
// field.
//
// Crash-time code: no allocation, no lock; every state lives on the caller's stack.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

// The most instructions one call-frame program runs, and the most opcodes one expression runs.
inline constexpr std::size_t kZIRCRSDwarfMaxSteps = 10000;
// DWARF registers 0-16 of x86_64: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8-r15, and 16 the
// return address (rip).
inline constexpr std::size_t kZIRCRSDwarfRegisterCount = 17;
// The CFA register number that marks a CFA given by an expression.
inline constexpr std::uint64_t kZIRCRSDwarfCFAExpressionRegister = 17;
inline constexpr std::size_t kZIRCRSDwarfExpressionStackSize = 100;
// How many rows remember_state may keep at once. Compilers nest it once or twice (an early
// return inside a block that has one of its own); a program that nests deeper is refused.
inline constexpr std::size_t kZIRCRSDwarfRememberedStateDepth = 16;
// Longest augmentation text kept, with its NUL ("zPLRS" and the like are far shorter).
inline constexpr std::size_t kZIRCRSDwarfAugmentationCapacity = 16;
// What the encoded-pointer reader gives for a failure.
inline constexpr std::uint64_t kZIRCRSDwarfInvalidAddress = ~std::uint64_t{0};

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

// A reader through windows, which lives on the recording thread's stack like the rest of a walk
// (two threads may walk at once). A read that a window holds costs no read of the section's own
// reader; one that none holds refills the least recently used window with the bytes around it,
// from half a window before it (so that the reads of a search, which go back and forth, and a
// CIE just before its FDE find the bytes too) to a whole window on, at most. Every read gives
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

// A call-frame program: its length and first byte.
struct ZIRCRSDwarfInstructions {
  std::uint32_t length;
  std::uintptr_t start;
};

// A common information entry (zeroed before parsing).
struct ZIRCRSDwarfCIERecord {
  std::uint64_t length;
  std::uint8_t version;
  char augmentation[kZIRCRSDwarfAugmentationCapacity];
  // From the augmentation's 'R', 'L' and 'P'.
  std::uint8_t pointerEncoding;
  std::uint8_t lsdaEncoding;
  std::uint8_t personalityEncoding;
  std::uint64_t personalityFunction;
  std::uint64_t codeAlignFactor;
  std::int64_t dataAlignFactor;
  std::uint64_t returnAddressRegister;
  // From the augmentation's 'S'.
  bool signalFrame;
  ZIRCRSDwarfInstructions instructions;
};

// A frame description entry.
struct ZIRCRSDwarfFDERecord {
  std::uint64_t length;
  std::uint32_t cieOffset;
  std::uint64_t startAddress;
  std::uint64_t rangeSize;
  ZIRCRSDwarfInstructions instructions;
};

// An FDE with its CIE, and the section they were read from, whose reader and bounds their
// programs and expressions are read with later.
struct ZIRCRSDwarfRecord {
  ZIRCRSDwarfCIERecord cie;
  ZIRCRSDwarfFDERecord fde;
  ZIRCRSDwarfSection section;
};

// Where a register of the caller is.
enum ZIRCRSDwarfRegisterLocation : std::uint8_t {
  // It keeps its value.
  ZIRCRSDwarfRegisterUnchanged = 0,
  // Saved at CFA + value.
  ZIRCRSDwarfRegisterAtCFAOffset = 1,
  // Equal to CFA + value.
  ZIRCRSDwarfRegisterIsCFAOffset = 2,
  // Held in register number value.
  ZIRCRSDwarfRegisterInRegister = 3,
  // Saved at the address the expression at value computes.
  ZIRCRSDwarfRegisterAtExpression = 4,
  // Equal to what the expression at value computes.
  ZIRCRSDwarfRegisterIsExpression = 5,
  // Not recoverable: the caller's value is lost (0). For the return address: there is no
  // caller, this is the outermost frame.
  ZIRCRSDwarfRegisterUndefined = 6,
};

struct ZIRCRSDwarfRegisterRule {
  ZIRCRSDwarfRegisterLocation location;
  std::uint64_t value;
};

// One row of the call-frame table: the rule of the CFA and of each register.
struct ZIRCRSDwarfRules {
  // kZIRCRSDwarfCFAExpressionRegister for a CFA given by cfaExpression.
  std::uint64_t cfaRegister;
  std::int64_t cfaRegisterOffset;
  // Address of the expression (its ULEB128 length); 0 when none.
  std::uintptr_t cfaExpression;
  ZIRCRSDwarfRegisterRule registers[kZIRCRSDwarfRegisterCount];
};

// The rules the programs leave, and what the programs keep aside while they run: the register
// rules the CIE's program left, which restore and restore_extended go back to, and the rows
// remember_state saved, which restore_state takes back, the CFA's rule with them. The rules,
// initialRegisters and rememberedCount are zeroed before the programs run; the remembered rows
// are only read below rememberedCount, so a step need not clear them.
struct ZIRCRSDwarfState : ZIRCRSDwarfRules {
  ZIRCRSDwarfRegisterRule initialRegisters[kZIRCRSDwarfRegisterCount];
  std::uint32_t rememberedCount;
  ZIRCRSDwarfRules remembered[kZIRCRSDwarfRememberedStateDepth];
};

// The stack machine of one expression. Pushing onto a full stack or popping an empty one sets
// stackPointer to -1, after which every operation fails; the popped value is then 0.
struct ZIRCRSDwarfExpressionMachine {
  std::uint64_t stack[kZIRCRSDwarfExpressionStackSize];
  // How many values the stack holds; -1 once it was overrun.
  std::int32_t stackPointer;
  // The expression's opcodes: from its position to its end.
  ZIRCRSDwarfCursor cursor;
  const ZIRCRSThreadContext* registers;
};

// Parses the CIE at address. Its bytes must lie in the section.
bool ZIRCRSDwarfParseCIERecord(ZIRCRSDwarfCIERecord* cie, std::uintptr_t address,
                               const ZIRCRSDwarfSection& section);
// Parses the FDE at address and, when asked, the CIE it points at into cie; the CIE must be
// parsed (here or before) for the FDE's pointers to be read.
bool ZIRCRSDwarfParseFDERecord(ZIRCRSDwarfFDERecord* fde, bool parseCIE, ZIRCRSDwarfCIERecord* cie,
                               std::uintptr_t address, const ZIRCRSDwarfSection& section);
// The FDE at ehFrame + offset with its CIE; fails for a zero address or offset.
bool ZIRCRSDwarfRecordAtEHFrameOffset(ZIRCRSDwarfRecord* record, std::uintptr_t ehFrame,
                                      std::uint64_t offset, const ZIRCRSDwarfSection& section);

// Runs a call-frame program over the state while the location stays below pcOffsetLimit
// (signed); false at the first instruction it cannot run.
bool ZIRCRSDwarfInstructionsEnumerate(const ZIRCRSDwarfInstructions& instructions,
                                      const ZIRCRSDwarfCIERecord& cie, ZIRCRSDwarfState* state,
                                      std::int64_t pcOffsetLimit,
                                      const ZIRCRSDwarfSection& section);

// The whole DWARF step: runs the CIE's program and the FDE's up to and including the rules that
// start at the context's PC, and replaces the thread context by the caller's, only when
// everything succeeds (the stack pointer and the PC must both change). A return address whose rule
// is undefined marks the outermost frame: the step succeeds with the PC set to 0 and nothing else
// changed, which ends the walk.
bool ZIRCRSDwarfUnwindComputeRegisters(const ZIRCRSDwarfRecord* record,
                                       ZIRCRSThreadContext* registers);

// Evaluates the expression at address (a ULEB128 length, then its opcodes, all in the section)
// over the registers with the initial value pushed first; the result is the value on top.
bool ZIRCRSDwarfEvalulateExpression(std::uintptr_t expression, const ZIRCRSThreadContext* registers,
                                    std::uint64_t initialValue, std::uint64_t* result,
                                    const ZIRCRSDwarfSection& section);
// The machine's steps.
bool ZIRCRSDwarfExpressionMachineSetUp(ZIRCRSDwarfExpressionMachine* machine,
                                       std::uintptr_t expression,
                                       const ZIRCRSThreadContext* registers,
                                       std::uint64_t initialValue,
                                       const ZIRCRSDwarfSection& section);
bool ZIRCRSDwarfExpressionMachinePrepareForExecution(ZIRCRSDwarfExpressionMachine* machine);
bool ZIRCRSDwarfExpressionMachineIsFinished(const ZIRCRSDwarfExpressionMachine* machine);
bool ZIRCRSDwarfExpressionMachineExecuteNextOpcode(ZIRCRSDwarfExpressionMachine* machine);
bool ZIRCRSDwarfExpressionMachineGetResult(ZIRCRSDwarfExpressionMachine* machine,
                                           std::uint64_t* result);

// DWARF register numbers 0-16 onto the thread context; others read 0 and cannot be set.
std::uint64_t ZIRCRSDwarfUnwindGetRegisterValue(const ZIRCRSThreadContext* registers,
                                                std::uint64_t number);
bool ZIRCRSDwarfUnwindSetRegisterValue(ZIRCRSThreadContext* registers, std::uint64_t number,
                                       std::uint64_t value);

// ---- The look-up through .eh_frame_hdr ----------------------------------------------------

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
// frame of a function met before then costs neither a search nor a parse, nor, at the same PC
// while the diagnostic log takes no warnings, a run of the programs.
inline constexpr std::size_t kZIRCRSDwarfRecordCacheSize = 8;

// What a walk keeps from one DWARF step to the next, on the recording thread's stack: the
// sections of the images stepped through (so that an image's program headers are read once per
// walk rather than once per step) with what the searches of their indexes read, the records
// found, and the read-ahead windows. Zeroed, it holds nothing.
struct ZIRCRSDwarfWalkState {
  ZIRCRSDwarfCachedImage images[kZIRCRSDwarfImageCacheSize];
  std::uint64_t imageUses;
  ZIRCRSDwarfFoundRecord records[kZIRCRSDwarfRecordCacheSize];
  std::uint64_t recordUses;
  ZIRCRSDwarfReadAhead readAhead;
};

// Empties the state for a walk, as zeroing it does, but leaves the windows' bytes, which are
// never read beyond a window's length: several kilobytes a walk need not write.
void ZIRCRSDwarfWalkStateReset(ZIRCRSDwarfWalkState* walk);

// The stepper's DWARF strategy for an image of the live image table (its ehFrame and its
// baseAddress): finds the FDE of the context's PC, taken as it is (the stepper moves a return
// address back into the call first; where the thread stopped, the PC is that of the
// instruction it was about to run), and replaces the context by the caller's. False, with the
// context untouched, when any part fails. walk (null: a state of this step alone) carries what
// the steps of one walk share. load tells this load of the image from any other at the same
// address: the walk keeps an image's section by its base, its index and its load, and an image
// unloaded and another loaded in its place (the live image table gives each load a slot of its
// own) is never read through what the walk kept of the first one.
bool ZIRCRSDwarfUnwindWithEhFrameHdr(std::uintptr_t ehFrameHdr, std::uintptr_t imageBase,
                                     ZIRCRSThreadContext* registers,
                                     ZIRCRSDwarfWalkState* walk = nullptr, std::uint64_t load = 0);
