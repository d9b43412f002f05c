// A Mach-O file of any bytes, as the crash reporter reads a binary from disk: walked as bytes in
// memory (an exact copy, so a read past the end is seen) through the slice and load-command
// walks, every decoder and the slice class; then as a file through the binary class. Nothing
// crashes or reads past the bytes; every slice and command handed out lies within them.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash/capture/ZIRCRSMachO.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"

namespace {

const std::string& binaryFolder() {
  static const std::string* const folder =
      new std::string(fuzz::temporaryFolder("vilmo-fuzz-crash-macho").string());
  return *folder;
}

bool inside(const void* start, std::uint64_t length, const std::vector<std::uint8_t>& bytes) {
  const auto* first = static_cast<const std::uint8_t*>(start);
  return first >= bytes.data() && first <= bytes.data() + bytes.size() &&
         length <= static_cast<std::uint64_t>(bytes.data() + bytes.size() - first);
}

void walkInMemory(const std::vector<std::uint8_t>& bytes) {
  ZIRCRSMachOForEachSliceAt(bytes.data(), bytes.size(), [&](ZIRCRSMachOSliceRecord* slice) {
    fuzz::fuzzCheck(inside(slice->startAddress, slice->size, bytes), "a slice lies in the bytes");
    ZIRCRSMachOSliceArchName(slice);
    ZIRCRSMachOSliceRecord walked = *slice;
    ZIRCRSMachOSliceForEachLoadCommand(
        &walked, [&](std::uint32_t, std::uint32_t size, const void* command) {
          fuzz::fuzzCheck(inside(command, size, bytes), "a command lies in the bytes");
          if (const std::uint8_t* uuid = ZIRCRSMachOUUIDBytes(command)) {
            fuzz::fuzzCheck(ZIRCRSMachOUUIDString(uuid).size() == 32, "a UUID is 32 digits");
          }
          if (const char* name = ZIRCRSMachODylibName(command)) {
            fuzz::fuzzCheck(inside(name, std::strlen(name) + 1, bytes), "a name lies in the bytes");
          }
          ZIRCRSMachOIsEncrypted(command);
          const ZIRCRSMachOVersion minimum = ZIRCRSMachOMinOSVersion(command);
          const ZIRCRSMachOVersion sdk = ZIRCRSMachOSDKVersion(command);
          ZIRCRSMachOVersionString(&minimum);
          ZIRCRSMachOVersionString(&sdk);
        });
    ZIRCRSMachOSlice::initWithSlice(*slice);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  walkInMemory(bytes);

  const std::string path = binaryFolder() + "/binary";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto binary = ZIRCRSMachOBinary::MachOBinaryWithPath(path);
  fuzz::fuzzCheck((binary != nullptr) == (size >= 16), "a file of 16 bytes or more is mapped");
  if (binary) {
    fuzz::fuzzCheck(binary->instanceIdentifier().size() == 40, "the identifier is a SHA-1");
    binary->enumerateUUIDs([](const std::optional<std::string>&, const std::string&) {});
    binary->sliceForArchitecture("x86_64");
  }
  return 0;
}
