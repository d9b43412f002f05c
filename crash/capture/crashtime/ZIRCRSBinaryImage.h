// The crash reporter's binary images as the crash path sees them: the fixed table of live images
// in the writable context, which the unwinder searches without locks; the crash-time walk of the
// loader's link map that adds the images the table lacks; and what an image's headers say of it,
// read with fault-safe reads. The loader's events that fill the table while the process runs are
// ZIRCRSBinaryImageLoader.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSMachOSliceRecord.h"

struct ZIRCRSFile;

// One slot of the live image table.
struct ZIRCRSBinaryImageNode {
  // Address of the image's ELF header; 0 marks a slot never used.
  std::uintptr_t baseAddress;
  // From the header to the end of the image's executable segments, so that every code address
  // of the image lies in [baseAddress, baseAddress + size); 0 once the image is unloaded.
  std::uint64_t size;
  // Run-time address of the image's exception-frame index (its PT_GNU_EH_FRAME segment); 0
  // when it has none.
  std::uintptr_t ehFrame;
  // Always 0: ELF images carry no compact unwind tables, only their exception frames.
  std::uintptr_t unwindInfo;
  // Always 0: ELF libraries leave no crash-info section to read.
  std::uintptr_t crashInfo;
};

// What the reports say of one image, computed before anything is written.
struct ZIRCRSBinaryImageDetails {
  // 32 lower-case hex digits and a NUL (the first 16 bytes of the GNU build id, zero-padded);
  // empty when the image has no build id.
  char uuidString[33];
  // ELF images are never encrypted, and carry no SDK versions: these stay false and 0.0.0.
  bool encrypted;
  ZIRCRSMachOVersion builtSDK;
  ZIRCRSMachOVersion minSDK;
  ZIRCRSBinaryImageNode node;
  // `startAddress` is the image's ELF header.
  ZIRCRSMachOSliceRecord slice;
  // The loader's load bias: the image's virtual addresses plus this are where they lie.
  std::intptr_t vmaddrSlide;
};

// The framework bundle's fields of a "load" line, each left out when absent or empty.
struct ZIRCRSBinaryImageBundleFields {
  const char* bundleID;
  const char* buildVersion;
  const char* displayVersion;
};

// The crash-time counterpart of the rescan, for the crash-time recorder before it writes the
// threads: walks the loader's link map (at most 4096 entries; a link that cannot be read ends
// the walk), and for every image that is not in the table reads its headers, stores its node and
// appends its "load" line (without bundle fields). Only fault-safe reads, no allocation, no
// lock; async-signal-safe. Returns how many images it added.
std::size_t ZIRCRSBinaryImageRecordCrashTimeImages();

// Crash-safe look-up for the unwinder: the first live node whose [baseAddress, baseAddress +
// size) holds the address, copied out. False while the context is not initialised, for an
// absent output place and for the address 0.
bool ZIRCRSBinaryImageSafeFindImageForAddress(std::uintptr_t address, ZIRCRSBinaryImageNode* image);
// The same look-up, which also gives the node's slot in the table. A slot holds one load of one
// image for the table's life (an image loaded again, even where another one was unloaded
// before, takes a slot of its own), so the slot tells apart what the addresses cannot.
bool ZIRCRSBinaryImageSafeFindImageSlotForAddress(std::uintptr_t address,
                                                  ZIRCRSBinaryImageNode* image, std::size_t* slot);
// Whether the node's unwindInfo is a valid address (4096 or more); never on ELF.
bool ZIRCRSBinaryImageSafeHasUnwindInfo(const ZIRCRSBinaryImageNode* image);

// Fills details from the ELF header at details->slice.startAddress and the load bias in
// details->vmaddrSlide: the node (base, extent of the code, exception-frame index) and the build
// id. Every byte is read with ZIRCRSReadMemory, so it is safe on an image that is going away and
// at crash time. Nothing is filled when the header address is below 4096 or is not an ELF
// header of this machine's class.
void ZIRCRSBinaryImageFillInImageDetails(ZIRCRSBinaryImageDetails* details);
// Where ZIRCRSBinaryImageFillInImageDetailsFrom reads an image's bytes: length bytes at an
// address, false when they cannot be read.
struct ZIRCRSBinaryImageReader {
  bool (*read)(const void* context, std::uintptr_t address, void* destination, std::size_t length);
  const void* context;
};
// The same over any reader (the fuzz target hands it a buffer). At most 256 program headers
// and the first 2048 bytes of each note segment are looked at.
void ZIRCRSBinaryImageFillInImageDetailsFrom(ZIRCRSBinaryImageDetails* details,
                                             const ZIRCRSBinaryImageReader& reader);

// Stores a node into the table: a load takes the first free slot (none when the table holds the
// image already); an unload keeps its slot with size 0 and the table addresses cleared. False
// when no slot was updated. Lock-free, so that the crash-time walk and the binary-image queue
// can both write.
bool ZIRCRSBinaryImageTableStore(ZIRCRSBinaryImageNode* nodes, const ZIRCRSBinaryImageNode& node,
                                 bool load);
// One "load" or "unload" line of the binary-images record: the path (null when unknown), the
// bundle fields when given, then uuid, base and size. A file that collects its writes has the
// line written out at its end, in one write when it fits the file's storage.
void ZIRCRSBinaryImageWriteEvent(ZIRCRSFile* file, bool load, const char* path,
                                 const ZIRCRSBinaryImageBundleFields* bundle,
                                 const ZIRCRSBinaryImageDetails& details);
// Its step that writes "uuid", "base" and "size".
void ZIRCRSBinaryImageRecordDetails(ZIRCRSFile* file, const ZIRCRSBinaryImageDetails* details);

// What the loader does not name, fixed at set-up for the crash-time walk: the main executable's
// path (copied into the read-only region) and the vdso's header (0 when there is none).
void ZIRCRSBinaryImageSetLoaderFacts(const char* executablePath, std::uintptr_t vdsoHeader);
const char* ZIRCRSBinaryImageExecutablePath();
std::uintptr_t ZIRCRSBinaryImageVdsoHeader();
