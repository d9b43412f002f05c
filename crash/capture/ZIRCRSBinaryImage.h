// The crash reporter's binary images: the identity and place of each loaded executable image, as
// the reports and the unwinder need them. For now the main executable's, written as the
// "executable" section of the metadata record.
#pragma once

#include <cstdint>

#include "crash/capture/ZIRCRSMachO.h"

struct ZIRCRSFile;

// One slot of the live image table.
struct ZIRCRSBinaryImageNode {
  // Address of the image's header; 0 marks a slot never used.
  std::uintptr_t baseAddress;
  std::uint64_t size;
  std::uintptr_t ehFrame;
  std::uintptr_t unwindInfo;
  std::uintptr_t crashInfo;
};

// What the reports say of one image, computed before anything is written.
struct ZIRCRSBinaryImageDetails {
  // 32 lower-case hex digits and a NUL; empty when the image has no identity.
  char uuidString[33];
  bool encrypted;
  ZIRCRSMachOVersion builtSDK;
  ZIRCRSMachOVersion minSDK;
  ZIRCRSBinaryImageNode node;
  ZIRCRSMachOSliceRecord slice;
  std::intptr_t vmaddrSlide;
};

// Writes the "executable" section: the running architecture, the main executable's identity (its
// build id here), base and size, and the versions an ELF image does not carry ("0.0.0"). No
// allocation while writing. Always true.
bool ZIRCRSBinaryImageRecordMainExecutable(ZIRCRSFile* file);
// Its step that writes "uuid", "base" and "size".
void ZIRCRSBinaryImageRecordDetails(ZIRCRSFile* file, const ZIRCRSBinaryImageDetails* details);
