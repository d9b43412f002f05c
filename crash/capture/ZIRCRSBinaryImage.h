// The crash reporter's binary images: the identity and place of each loaded executable image, as
// the reports and the unwinder need them. A fixed table of live images in the writable context,
// which the unwinder searches without locks at crash time; the record "binary_images.clsrecord"
// with one line per load or unload; and the "executable" section of the metadata record.
//
// Where the loader's events come from on this platform, which has no load callbacks:
//  1. At set-up, on the binary-image queue, the loader's list of images (dl_iterate_phdr) gives
//     a load event for every image already there. Never at crash time: it takes the loader's
//     lock.
//  2. Later changes are found by a rescan on the same queue, which compares the loader's list
//     with the images already recorded. platform::SharedLibrary calls it after every library it
//     opens; loads the C library makes on its own (character-set modules, name services) go
//     unseen until the next rescan or step 3.
//  3. At crash time, before threads are written, ZIRCRSBinaryImageRecordCrashTimeImages walks
//     the loader's link map with fault-safe reads and records every image the table lacks.
// An image's path is the loader's name for it; the main program, which the loader leaves
// unnamed, gets the executable's path read once at set-up; the vdso has no file (null path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crash/capture/ZIRCRSMachO.h"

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

// A load or unload event on its way to the binary-image queue.
struct ZIRCRSBinaryImageChange {
  ZIRCRSBinaryImageDetails details;
  bool load;
  // The image's file; none for the vdso.
  std::optional<std::string> path;
};

// Sets up the table and its log for the current context: called once by the context's set-up,
// after binaryImagePath is fixed. Empties the table, resolves the executable's path and queues
// on the binary-image queue the first scan of the loader's images, written through one open log
// file. Registers the rescan with platform::SharedLibrary. The queued tasks, and every rescan,
// work on the context that was current when they were queued: those of an earlier set-up never
// touch a later context.
void ZIRCRSBinaryImageInit();
// Queues on the binary-image queue a comparison of the loader's images with those recorded
// since set-up, turning every difference into a load or unload event. Cheap when nothing
// changed (the loader's load and unload counters are compared first).
void ZIRCRSBinaryImageRescan();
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
// For the symbol resolver: the loaded image whose uuidString matches the text (its first 33
// characters), with its details. A null text or output logs "null input" and is false.
bool ZIRCRSBinaryImageFindImageForUUID(const char* uuidString, ZIRCRSBinaryImageDetails* details);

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

// A named section of an image in memory. Always false on ELF (the output zeroed, when given):
// the section headers and their names lie outside the loadable segments, so a loaded image
// cannot be asked for a section by name; what the table needs comes from the program headers.
bool ZIRCRSBinaryImageFindSection(const ZIRCRSMachOSliceRecord* slice, const char* segmentName,
                                  const char* sectionName, std::uintptr_t* address,
                                  std::uint64_t* size, std::uint64_t* fileOffset);

// Opens the current context's binary-image log in append mode, unbuffered, unless it is open
// already; *didOpen says whether this call opened it (so the caller closes it again). False
// without a flag place, without a context, or when the file cannot be opened.
bool ZIRCRSBinaryImageOpenIfNeeded(bool* didOpen);
// One event for the current context, on the binary-image queue: updates the table (a load takes the
// first free slot; an unload keeps its slot with size 0 and the table addresses cleared) and writes
// the event's line. The block is freed when this returns.
void ZIRCRSBinaryImageStoreNode(std::unique_ptr<ZIRCRSBinaryImageChange> change);

// Writes the "executable" section: the running architecture, the main executable's identity (its
// build id here), base and size, and the versions an ELF image does not carry ("0.0.0"). No
// allocation while writing. Always true.
bool ZIRCRSBinaryImageRecordMainExecutable(ZIRCRSFile* file);
// Its step that writes "uuid", "base" and "size".
void ZIRCRSBinaryImageRecordDetails(ZIRCRSFile* file, const ZIRCRSBinaryImageDetails* details);
