// The function symbols of an ELF file that hold the addresses of a report's frames, for the symbol
// resolver of the next launch: looked up in the file's ".symtab", else its ".dynsym", with every
// offset, size and count checked against the file first (the file may be anything); and the
// identity that ties an image file to an image a report recorded. Only this machine's class and
// byte order are read. Not for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ZIRCRSELFSymbol {
  // The symbol's virtual address in the file and its size in bytes as the table gives it (0
  // when it gives none).
  std::uint64_t start;
  std::uint64_t size;
  std::string name;
};

// Largest symbol table and string table read; larger ones are refused.
inline constexpr std::uint64_t kZIRCRSELFSymbolsMaxTableSize = 64ull << 20;
// Longest symbol name kept; a longer one (or one without its NUL) names nothing.
inline constexpr std::size_t kZIRCRSELFSymbolsMaxNameLength = 64 * 1024;
// Most look-ups of one address in one symbol's extent a file may cost: nested and overlapping
// symbols are few in a real file, while a made one could make every symbol hold every address.
inline constexpr std::uint64_t kZIRCRSELFSymbolsMaxWork = 16ull << 20;

// At most this many program headers, and the first this many bytes of each note segment, are
// looked at for an image's identity: as much as the capture looks at in a loaded image.
inline constexpr std::size_t kZIRCRSELFIdentityMaxProgramHeaders = 256;
inline constexpr std::size_t kZIRCRSELFIdentityMaxNoteBytes = 2048;

// Copies length bytes at offset into destination; false when they are not all there.
using ZIRCRSELFByteReader =
    std::function<bool(std::uint64_t offset, void* destination, std::size_t length)>;

// For each of the virtual addresses, in their order, the function symbol of the file holding it
// (from ".symtab", else ".dynsym"), or none. A symbol with a size holds its extent; among those
// holding an address the nearest below it wins. A symbol of size 0 (start files' helpers,
// assembly written without a size) holds what no sized symbol does from its start up to the next
// symbol's start, within its section. The table is read once, in pieces, for all the addresses,
// and only the names that answer one are read. None when the bytes are not an ELF file of this
// machine, hold neither table in a readable form, or would cost more than
// kZIRCRSELFSymbolsMaxWork. fileSize bounds every range before it is read.
using ZIRCRSELFSymbolAnswers = std::vector<std::optional<ZIRCRSELFSymbol>>;
std::optional<ZIRCRSELFSymbolAnswers>
ZIRCRSELFSymbolsForAddresses(std::uint64_t fileSize, const ZIRCRSELFByteReader& reader,
                             const std::vector<std::uint64_t>& addresses);
std::optional<ZIRCRSELFSymbolAnswers>
ZIRCRSELFSymbolsForAddressesFromBytes(const void* bytes, std::size_t size,
                                      const std::vector<std::uint64_t>& addresses);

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

// Which file, and which version of it, was read: two reads with equal versions read equal bytes.
struct ZIRCRSELFFileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const ZIRCRSELFFileVersion&) const = default;
};

// The version of the file at path now (a link followed, as an open follows it); none when there
// is no regular file there.
std::optional<ZIRCRSELFFileVersion> ZIRCRSELFFileVersionAt(const std::string& path);

struct ZIRCRSELFImageFile {
  ZIRCRSELFImageIdentity identity;
  // The version of the file the answers were read from.
  ZIRCRSELFFileVersion version;
  // One answer per image offset asked for, in their order.
  ZIRCRSELFSymbolAnswers symbols;
};

// The image file at path, when it is a regular ELF file whose build id is exactly expectedUUID,
// with the symbols holding the given offsets from its header (an address of the record less the
// image's "base"): its symbol table is read only then. None for an empty expectedUUID (the file
// could be any build), a file that cannot be read or opened without waiting (a pipe), and for one
// whose reads would take more than *readBudget bytes, which is lowered by every byte read.
std::optional<ZIRCRSELFImageFile> ZIRCRSELFReadImageFile(const std::string& path,
                                                         std::string_view expectedUUID,
                                                         const std::vector<std::uint64_t>& offsets,
                                                         std::uint64_t* readBudget);
