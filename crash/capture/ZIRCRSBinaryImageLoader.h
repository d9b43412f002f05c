// The loader's events for the crash reporter's binary images: the identity and place of each
// loaded executable image go into the live table (ZIRCRSBinaryImage.h) and the record
// "binary_images.clsrecord", one line per load or unload; and the "executable" section of the
// metadata record.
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

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"

struct ZIRCRSFile;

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

// For the symbol resolver: the loaded image whose uuidString matches the text (its first 33
// characters), with its details. A null text or output logs "null input" and is false.
bool ZIRCRSBinaryImageFindImageForUUID(const char* uuidString, ZIRCRSBinaryImageDetails* details);

// A named section of an image in memory. Always false on ELF (the output zeroed, when given):
// the section headers and their names lie outside the loadable segments, so a loaded image
// cannot be asked for a section by name; what the table needs comes from the program headers.
bool ZIRCRSBinaryImageFindSection(const ZIRCRSMachOSliceRecord* slice, const char* segmentName,
                                  const char* sectionName, std::uintptr_t* address,
                                  std::uint64_t* size, std::uint64_t* fileOffset);

// Opens the current context's binary-image log in append mode, buffered so that each event's
// line goes out in one write, unless it is open already; *didOpen says whether this call opened it
// (so the caller closes it again). False without a flag place, without a context, or when the file
// cannot be opened.
bool ZIRCRSBinaryImageOpenIfNeeded(bool* didOpen);
// One event for the current context, on the binary-image queue: writes the event's line, then
// updates the table (a load takes the first free slot; an unload keeps its slot with size 0 and
// the table addresses cleared). Nothing once the run's crash is recorded to end the process: the
// log and the table are the crash recorder's then. The block is freed when this returns.
void ZIRCRSBinaryImageStoreNode(std::unique_ptr<ZIRCRSBinaryImageChange> change);

// Writes the "executable" section: the running architecture, the main executable's identity (its
// build id here), base and size, and the versions an ELF image does not carry ("0.0.0"). No
// allocation while writing. Always true.
bool ZIRCRSBinaryImageRecordMainExecutable(ZIRCRSFile* file);
