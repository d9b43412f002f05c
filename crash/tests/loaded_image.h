// This test program as an image an earlier run loaded: the details its binary-images record
// keeps, addresses moved to where that run had it, and the record's "load" lines.
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"

namespace crash_test {

// Where the earlier run is made to have loaded this program: anywhere but where it is now.
constexpr std::uint64_t kOldBase = 0x7000'0000'0000ull;

struct LoadedImage {
  std::uintptr_t header;
  ZIRCRSBinaryImageDetails details;
};

// The loaded image holding a function, with the details the binary-images record keeps.
inline LoadedImage imageHolding(const void* function) {
  Dl_info info{};
  EXPECT_NE(dladdr(function, &info), 0);
  LoadedImage image{reinterpret_cast<std::uintptr_t>(info.dli_fbase), {}};
  std::memset(&image.details, 0, sizeof image.details);
  image.details.slice = ZIRCRSMachOSliceFromHeader(info.dli_fbase);
  // The load bias is the header's address less its own virtual address, 0 for this program.
  const auto* elf = static_cast<const Elf64_Ehdr*>(info.dli_fbase);
  const auto* segments =
      reinterpret_cast<const Elf64_Phdr*>(static_cast<const char*>(info.dli_fbase) + elf->e_phoff);
  std::uint64_t firstLoad = 0;
  for (int index = 0; index < elf->e_phnum; ++index) {
    if (segments[index].p_type == PT_LOAD) {
      firstLoad = segments[index].p_vaddr - segments[index].p_offset;
      break;
    }
  }
  image.details.vmaddrSlide = static_cast<std::intptr_t>(image.header - firstLoad);
  ZIRCRSBinaryImageFillInImageDetails(&image.details);
  return image;
}

inline std::uint64_t oldAddress(const LoadedImage& image, const void* address) {
  return kOldBase + (reinterpret_cast<std::uintptr_t>(address) - image.header);
}

inline void writeLoad(ZIRCRSFile* file, const char* uuid, std::uint64_t base, std::uint64_t size,
                      const char* path) {
  ZIRCRSFileBeginSection(file, "load");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "path", path);
  ZIRCRSFileWriteKeyString(file, "uuid", uuid);
  ZIRCRSFileWriteKeyUnsigned(file, "base", base);
  ZIRCRSFileWriteKeyUnsigned(file, "size", size);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

}  // namespace crash_test
