// The records of the call-frame tables: a CIE (common information entry) and an FDE (frame
// description entry, the rules of one function, which points at its CIE), as the exception
// tables of .eh_frame lay them out, parsed through cursors confined to the section and to each
// record. Crash-time code: the records live on the caller's stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSDwarfReader.h"

// Longest augmentation text kept, with its NUL ("zPLRS" and the like are far shorter).
inline constexpr std::size_t kZIRCRSDwarfAugmentationCapacity = 16;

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
