/*
 * Pulls the defined function symbols out of a 64-bit ELF image through a caller-supplied byte
 * reader, so the same parsing serves a memory buffer and a file read with pread.
 * ZIRCRSELFReadSymbols checks the file header and reads the section headers. It then hands the
 * first symbol table, or failing that the first dynamic symbol table, to elfSymbolsReadTable
 * together with the string table it links to. Every range is tested against fileSize before the
 * reader is called. The resulting list is sorted by start address, which ZIRCRSELFSymbolForAddress
 * relies on for its binary search.
 */
#include "crash/reports/ZIRCRSELFSymbols.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

using ElfHeader = Elf64_Ehdr;
using SectionHeader = Elf64_Shdr;
using Symbol = Elf64_Sym;

// Overlapping symbols (aliases, nested local labels) are rare; a look-up steps back over at most
// this many starts below the address before giving up.
constexpr std::size_t kELFSymbolsLookBackLimit = 64;

bool elfSymbolsRangeInFile(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
  // Checking offset first keeps the subtraction from wrapping, and subtracting instead of adding
  // keeps offset + length from overflowing: offset 100 and length 2^64 − 50 would sum to 50.
  return offset <= fileSize && length <= fileSize - offset;
}

bool elfSymbolsReadSection(const SectionHeader& section, std::uint64_t fileSize,
                           const ZIRCRSELFByteReader& reader, std::vector<char>* bytes) {
  // SHT_NOBITS sections occupy no file bytes, so their offset and size describe nothing to read.
  if (section.sh_type == SHT_NOBITS || section.sh_size > kZIRCRSELFSymbolsMaxTableSize ||
      !elfSymbolsRangeInFile(section.sh_offset, section.sh_size, fileSize)) {
    return false;
  }
  bytes->resize(section.sh_size);
  return section.sh_size == 0 || reader(section.sh_offset, bytes->data(), bytes->size());
}

// One symbol table and the string table it links to; none when either does not hold together.
std::optional<std::vector<ZIRCRSELFSymbol>>
elfSymbolsReadTable(const std::vector<SectionHeader>& sections, const SectionHeader& table,
                    std::uint64_t fileSize, const ZIRCRSELFByteReader& reader) {
  // The entry size must match Elf64_Sym exactly, since entries are copied at that stride below.
  if (table.sh_entsize != sizeof(Symbol) || table.sh_link >= sections.size() ||
      sections[table.sh_link].sh_type != SHT_STRTAB) {
    return std::nullopt;
  }
  std::vector<char> symbolBytes;
  std::vector<char> names;
  if (!elfSymbolsReadSection(table, fileSize, reader, &symbolBytes) ||
      !elfSymbolsReadSection(sections[table.sh_link], fileSize, reader, &names)) {
    return std::nullopt;
  }
  std::vector<ZIRCRSELFSymbol> symbols;
  const std::size_t count = symbolBytes.size() / sizeof(Symbol);
  for (std::size_t index = 0; index < count; ++index) {
    Symbol symbol;
    std::memcpy(&symbol, symbolBytes.data() + index * sizeof(Symbol), sizeof symbol);
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF ||
        symbol.st_value == 0 || symbol.st_name == 0 || symbol.st_name >= names.size()) {
      continue;
    }
    const char* name = names.data() + symbol.st_name;
    const std::size_t room =
        std::min<std::size_t>(names.size() - symbol.st_name, kZIRCRSELFSymbolsMaxNameLength + 1);
    const void* end = std::memchr(name, '\0', room);
    if (end == nullptr) {
      continue;
    }
    symbols.push_back(
        {symbol.st_value, symbol.st_size, std::string(name, static_cast<const char*>(end) - name)});
  }
  // stable_sort keeps aliases with the same start in table order.
  std::stable_sort(
      symbols.begin(), symbols.end(),
      [](const ZIRCRSELFSymbol& a, const ZIRCRSELFSymbol& b) { return a.start < b.start; });
  return symbols;
}

}  // namespace

std::optional<std::vector<ZIRCRSELFSymbol>>
ZIRCRSELFReadSymbols(std::uint64_t fileSize, const ZIRCRSELFByteReader& reader) {
  ElfHeader header;
  if (!reader || fileSize < sizeof header || !reader(0, &header, sizeof header)) {
    return std::nullopt;
  }
  // Only this machine's class and byte order are accepted, because the headers are copied into
  // native structs without swapping.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] !=
          (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) ||
      header.e_shentsize != sizeof(SectionHeader) || header.e_shnum == 0 ||
      !elfSymbolsRangeInFile(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(SectionHeader),
                             fileSize)) {
    return std::nullopt;
  }
  // At most 65535 headers of 64 bytes, checked against the file above.
  std::vector<SectionHeader> sections(header.e_shnum);
  if (!reader(header.e_shoff, sections.data(), sections.size() * sizeof(SectionHeader))) {
    return std::nullopt;
  }
  // The static .symtab is preferred and .dynsym is the fallback; only the first section of each
  // type is tried, since break leaves after it fails.
  for (const std::uint32_t type : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (const SectionHeader& section : sections) {
      if (section.sh_type != type) {
        continue;
      }
      if (auto symbols = elfSymbolsReadTable(sections, section, fileSize, reader)) {
        return symbols;
      }
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<ZIRCRSELFSymbol>> ZIRCRSELFReadSymbolsFromBytes(const void* bytes,
                                                                          std::size_t size) {
  if (bytes == nullptr) {
    return std::nullopt;
  }
  return ZIRCRSELFReadSymbols(
      size, [bytes, size](std::uint64_t offset, void* destination, std::size_t length) {
        // Every read is bounds-checked again here, since this reader is the only guard on the
        // buffer.
        if (!elfSymbolsRangeInFile(offset, length, size)) {
          return false;
        }
        std::memcpy(destination, static_cast<const char*>(bytes) + offset, length);
        return true;
      });
}

std::optional<std::vector<ZIRCRSELFSymbol>> ZIRCRSELFReadSymbolsFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat status;
  std::optional<std::vector<ZIRCRSELFSymbol>> symbols;
  // S_ISREG keeps out devices and pipes, whose st_size does not give their length.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    symbols = ZIRCRSELFReadSymbols(
        static_cast<std::uint64_t>(status.st_size),
        [fd](std::uint64_t offset, void* destination, std::size_t length) {
          std::size_t done = 0;
          while (done < length) {
            // pread takes the offset explicitly and may return fewer bytes; the loop resumes from
            // done.
            const ssize_t got = ::pread(fd, static_cast<char*>(destination) + done, length - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
              continue;
            }
            if (got <= 0) {
              return false;  // an error, or the file grew shorter since it was measured
            }
            done += static_cast<std::size_t>(got);
          }
          return true;
        });
  }
  ::close(fd);
  return symbols;
}

const ZIRCRSELFSymbol* ZIRCRSELFSymbolForAddress(const std::vector<ZIRCRSELFSymbol>& symbols,
                                                 std::uint64_t address) {
  // The first symbol starting above the address; everything before it starts at or below it.
  auto above = std::upper_bound(
      symbols.begin(), symbols.end(), address,
      [](std::uint64_t value, const ZIRCRSELFSymbol& symbol) { return value < symbol.start; });
  for (std::size_t steps = 0; above != symbols.begin() && steps < kELFSymbolsLookBackLimit;
       ++steps) {
    --above;
    const std::uint64_t offset = address - above->start;
    // Example: A at 0x1000 with size 0x100 and B at 0x1010 with size 8; for 0x1050, B's offset
    // 0x40 is past its end, so the step back finds A at offset 0x50.
    if (above->size == 0 ? offset == 0 : offset < above->size) {
      return &*above;
    }
  }
  return nullptr;
}
