// The function symbols of an ELF file, for the symbol resolver of the next launch: read from the
// file's ".symtab", else its ".dynsym", with every offset, size and count checked against the
// file first (the file may be anything). Only this machine's class and byte order are read.
// Not for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
std::optional<std::vector<ZIRCRSELFSymbol>> ZIRCRSELFReadSymbolsFromFile(const std::string& path);

// The symbol holding the virtual address: among those starting at or below it, the nearest whose
// extent holds it (a symbol of unknown size holds only its start). Null when none does.
const ZIRCRSELFSymbol* ZIRCRSELFSymbolForAddress(const std::vector<ZIRCRSELFSymbol>& symbols,
                                                 std::uint64_t address);
