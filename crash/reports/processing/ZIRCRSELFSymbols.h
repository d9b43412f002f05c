// The function symbols of an ELF file, for the symbol resolver of the next launch: read from the
// file's ".symtab", else its ".dynsym", with every offset, size and count checked against the
// file first (the file may be anything); and the identity that ties an image file to an image a
// report recorded. Only this machine's class and byte order are read. Not for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ZIRCRSELFSymbol {
  // The symbol's virtual address in the file and its size in bytes (0 when unknown).
  std::uint64_t start;
  std::uint64_t size;
  std::string name;
};

// Largest symbol table and string table read; larger ones are refused.
inline constexpr std::uint64_t kZIRCRSELFSymbolsMaxTableSize = 64ull << 20;
// Longest symbol name kept; a longer one (or one without its NUL) is skipped.
inline constexpr std::size_t kZIRCRSELFSymbolsMaxNameLength = 64 * 1024;

// At most this many program headers, and the first this many bytes of each note segment, are
// looked at for an image's identity: as much as the capture looks at in a loaded image.
inline constexpr std::size_t kZIRCRSELFIdentityMaxProgramHeaders = 256;
inline constexpr std::size_t kZIRCRSELFIdentityMaxNoteBytes = 2048;

// Copies length bytes at offset into destination; false when they are not all there.
using ZIRCRSELFByteReader =
    std::function<bool(std::uint64_t offset, void* destination, std::size_t length)>;

// The defined function symbols, sorted by start; none when the bytes are not an ELF file of this
// machine or hold neither table in a readable form. fileSize bounds every range before it is
// read.
std::optional<std::vector<ZIRCRSELFSymbol>> ZIRCRSELFReadSymbols(std::uint64_t fileSize,
                                                                 const ZIRCRSELFByteReader& reader);
std::optional<std::vector<ZIRCRSELFSymbol>> ZIRCRSELFReadSymbolsFromBytes(const void* bytes,
                                                                          std::size_t size);

// What ties an image file to an image of a report's binary-images record.
struct ZIRCRSELFImageIdentity {
  // The build id as the record writes an image's UUID (32 lower-case hex digits of its first 16
  // bytes); empty when the file carries none.
  std::string uuid;
  // The virtual address of the file's first byte, its ELF header, where the record's "base"
  // lies: an address of the record less "base" plus this is the file's address.
  std::uint64_t headerAddress;
};

// None when the bytes are not an ELF file of this machine or no loadable segment maps its header.
std::optional<ZIRCRSELFImageIdentity> ZIRCRSELFReadImageIdentity(std::uint64_t fileSize,
                                                                 const ZIRCRSELFByteReader& reader);
std::optional<ZIRCRSELFImageIdentity> ZIRCRSELFReadImageIdentityFromBytes(const void* bytes,
                                                                          std::size_t size);

struct ZIRCRSELFImageFile {
  ZIRCRSELFImageIdentity identity;
  std::vector<ZIRCRSELFSymbol> symbols;
};

// The image file at path, when it is a regular ELF file whose build id is exactly expectedUUID:
// its symbols are read only then. None for an empty expectedUUID (the file could be any build),
// a file that cannot be read or opened without waiting (a pipe), and for one whose reads would
// take more than *readBudget bytes, which is lowered by every byte read.
std::optional<ZIRCRSELFImageFile> ZIRCRSELFReadImageFile(const std::string& path,
                                                         std::string_view expectedUUID,
                                                         std::uint64_t* readBudget);

// The symbol holding the virtual address: among those starting at or below it, the nearest whose
// extent holds it (a symbol of unknown size holds only its start). Null when none does.
const ZIRCRSELFSymbol* ZIRCRSELFSymbolForAddress(const std::vector<ZIRCRSELFSymbol>& symbols,
                                                 std::uint64_t address);
