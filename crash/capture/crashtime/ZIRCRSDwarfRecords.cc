/*
 * Parses the CIE and FDE records of an .eh_frame-style section into structs, and bounds each
 * record's field reads by that record's length. ZIRCRSDwarfRecordAtEHFrameOffset turns an offset
 * into an address and calls the FDE parser with parseCIE set. The FDE parser follows the record's
 * back-pointer and parses the CIE first, then decodes its address fields with the CIE's pointer
 * encoding. Both parsers leave instructions as the length and address of the program that follows
 * their fields. Outputs are zeroed on entry, and each failure logs a warning and returns false.
 */
#include "crash/capture/crashtime/ZIRCRSDwarfRecords.h"

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"

bool ZIRCRSDwarfParseCIERecord(ZIRCRSDwarfCIERecord* cie, std::uintptr_t address,
                               const ZIRCRSDwarfSection& section) {
  if (cie == nullptr) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  // Zeroed, so an encoding that the augmentation does not name stays 0, an absolute 8-byte
  // pointer.
  std::memset(cie, 0, sizeof *cie);
  ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, address);
  const std::uint64_t length = ZIRCRSReadInitialLengthAdvance(&cursor);
  // A length past the section counts as no length: the record is cut off.
  if (length == 0 || cursor.failed || length > cursor.end - cursor.position) {
    ZIRCRSSDKLogWarn("Error: CIE length invalid\n");
    return false;
  }
  cie->length = length;
  const std::uintptr_t end = cursor.position + length;
  // Narrowed to the record, so no field read runs into the next record.
  cursor.end = end;

  // An id other than 0 is an FDE, or no record at all: nothing read on from it means anything.
  if (ZIRCRSReadU32Advance(&cursor) != 0) {
    ZIRCRSSDKLogWarn("Error: CIE flag not found\n");
    return false;
  }
  cie->version = ZIRCRSReadU8Advance(&cursor);
  // Only warns here. Any version other than 1 or 3 is refused below, once the common fields are
  // read.
  if (cie->version != 1 && cie->version != 3) {
    ZIRCRSSDKLogWarn("Error: CIE version %u unsupported\n", static_cast<unsigned>(cie->version));
  }
  // The result goes unchecked; a failure sets cursor.failed, which the test below catches.
  ZIRCRSReadCStringAdvance(&cursor, cie->augmentation, sizeof cie->augmentation);
  cie->codeAlignFactor = ZIRCRSReadUleb128Advance(&cursor);
  cie->dataAlignFactor = ZIRCRSReadSleb128Advance(&cursor);
  if (cie->version == 1) {
    cie->returnAddressRegister = ZIRCRSReadU8Advance(&cursor);
  } else if (cie->version == 3) {
    cie->returnAddressRegister = ZIRCRSReadUleb128Advance(&cursor);
  } else {
    ZIRCRSSDKLogWarn("Error: CIE version %u unsupported\n", static_cast<unsigned>(cie->version));
    return false;
  }
  if (cursor.failed) {
    ZIRCRSSDKLogWarn("Error: CIE record ends before its fields\n");
    return false;
  }

  if (cie->augmentation[0] != '\0') {
    if (cie->augmentation[0] != 'z') {
      ZIRCRSSDKLogWarn("Error: Unimplemented: augmentation string %s\n", cie->augmentation);
      return false;
    }
    const std::uint64_t dataLength = ZIRCRSReadUleb128Advance(&cursor);
    // dataEnd is thus within the record.
    if (cursor.failed || dataLength > cursor.end - cursor.position) {
      ZIRCRSSDKLogWarn("Error: CIE augmentation data runs past the record\n");
      return false;
    }
    const std::uintptr_t dataEnd = cursor.position + dataLength;
    bool known = true;
    // Walks the letters after 'z' and stops after the first unknown one.
    for (const char* entry = cie->augmentation + 1; known && *entry != '\0'; ++entry) {
      switch (*entry) {
      case 'L':
        cie->lsdaEncoding = ZIRCRSReadU8Advance(&cursor);
        break;
      case 'P':
        cie->personalityEncoding = ZIRCRSReadU8Advance(&cursor);
        cie->personalityFunction =
            ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, cie->personalityEncoding);
        if (cie->personalityFunction == kZIRCRSDwarfInvalidAddress) {
          ZIRCRSSDKLogWarn("Error: Found an invalid start address\n");
          return false;
        }
        break;
      case 'R':
        cie->pointerEncoding = ZIRCRSReadU8Advance(&cursor);
        break;
      case 'S':
        cie->signalFrame = true;
        break;
      default:
        // A letter of a later producer: where its data and any letter's after it lie is not
        // known, but the data's length says where all of it ends, and the program starts there.
        ZIRCRSSDKLogWarn("Unhandled augmentation string entry %c, skipping the rest\n", *entry);
        known = false;
        break;
      }
      // Each letter's fields must stay inside the augmentation data.
      if (cursor.failed || cursor.position > dataEnd) {
        ZIRCRSSDKLogWarn("Error: CIE augmentation data runs past its length\n");
        return false;
      }
    }
    // The data may hold more than the characters read say (a later producer's fields, or an
    // unknown letter's): the program starts where the data's length says it ends.
    cursor.position = dataEnd;
  }

  // The instruction length is stored in 32 bits.
  if (end - cursor.position > 0xFFFFFFFF) {
    ZIRCRSSDKLogWarn("Error: CIE instructions too long\n");
    return false;
  }
  cie->instructions = {static_cast<std::uint32_t>(end - cursor.position), cursor.position};
  return true;
}

bool ZIRCRSDwarfParseFDERecord(ZIRCRSDwarfFDERecord* fde, bool parseCIE, ZIRCRSDwarfCIERecord* cie,
                               std::uintptr_t address, const ZIRCRSDwarfSection& section) {
  if (fde == nullptr || cie == nullptr) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  std::memset(fde, 0, sizeof *fde);
  ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, address);
  const std::uint64_t length = ZIRCRSReadInitialLengthAdvance(&cursor);
  if (length == 0 || cursor.failed) {
    ZIRCRSSDKLogWarn("Error: FDE has zero length\n");
    return false;
  }
  // Checked apart from the zero length, so the log tells a cut-off record from an empty one.
  if (length > cursor.end - cursor.position) {
    ZIRCRSSDKLogWarn("Error: FDE runs past the section\n");
    return false;
  }
  fde->length = length;
  const std::uintptr_t end = cursor.position + length;
  cursor.end = end;

  // The CIE pointer counts back from its own field.
  const std::uintptr_t ciePointerField = cursor.position;
  fde->cieOffset = ZIRCRSReadU32Advance(&cursor);
  if (fde->cieOffset == 0 || cursor.failed) {
    ZIRCRSSDKLogWarn("Error: CIE offset invalid\n");
    return false;
  }
  if (parseCIE) {
    const std::uintptr_t cieAddress = ciePointerField - fde->cieOffset;
    // A result above the field means the subtraction wrapped.
    if (cieAddress > ciePointerField || !ZIRCRSDwarfParseCIERecord(cie, cieAddress, section)) {
      ZIRCRSSDKLogWarn("Error: Unable to parse CIE record\n");
      return false;
    }
  }
  // With parseCIE false, cie must already hold a parsed record; a zeroed one has length 0 and is
  // refused.
  if (cie->length == 0 || (cie->version != 1 && cie->version != 3)) {
    ZIRCRSSDKLogWarn("Error: CIE invalid\n");
    return false;
  }

  fde->startAddress = ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding);
  if (fde->startAddress == kZIRCRSDwarfInvalidAddress) {
    ZIRCRSSDKLogWarn("Error: Found an invalid start address\n");
    return false;
  }
  // The range is a length: only the format of the encoding applies.
  fde->rangeSize = ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding & 0x0F);
  if (fde->rangeSize == kZIRCRSDwarfInvalidAddress) {
    ZIRCRSSDKLogWarn("Error: Found an invalid address range\n");
    return false;
  }
  if (cie->augmentation[0] == 'z') {
    const std::uint64_t dataLength = ZIRCRSReadUleb128Advance(&cursor);
    // The FDE's augmentation data is skipped unread; only its length is checked against the
    // record.
    if (cursor.failed || !ZIRCRSDwarfCursorSkip(&cursor, dataLength)) {
      ZIRCRSSDKLogWarn("Error: FDE augmentation data runs past the record\n");
      return false;
    }
  }
  if (end - cursor.position > 0xFFFFFFFF) {
    ZIRCRSSDKLogWarn("Error: FDE instructions too long\n");
    return false;
  }
  fde->instructions = {static_cast<std::uint32_t>(end - cursor.position), cursor.position};
  return true;
}

bool ZIRCRSDwarfRecordAtEHFrameOffset(ZIRCRSDwarfRecord* record, std::uintptr_t ehFrame,
                                      std::uint64_t offset, const ZIRCRSDwarfSection& section) {
  std::uintptr_t address = 0;
  // Offset 0 is refused, and so is a sum that overflows.
  if (record == nullptr || ehFrame == 0 || offset == 0 ||
      __builtin_add_overflow(ehFrame, offset, &address)) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  std::memset(record, 0, sizeof *record);
  // The section is kept with the record, so later reads for it use the same reader.
  record->section = section;
  return ZIRCRSDwarfParseFDERecord(&record->fde, true, &record->cie, address, section);
}
