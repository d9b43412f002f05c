#include "crash/reports/processing/ZIRCRSELFSymbols.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "crash/capture/ZIRCRSELFImage.h"

namespace {

using ElfHeader = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
using SectionHeader = Elf64_Shdr;
using Symbol = Elf64_Sym;

// Overlapping symbols (aliases, nested local labels) are rare; a look-up steps back over at most
// this many starts below the address before giving up.
constexpr std::size_t kELFSymbolsLookBackLimit = 64;

bool elfSymbolsRangeInFile(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) {
  return offset <= fileSize && length <= fileSize - offset;
}

bool elfSymbolsIsNativeHeader(const ElfHeader& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] ==
             (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB);
}

ZIRCRSELFByteReader elfSymbolsBytesReader(const void* bytes, std::size_t size) {
  return [bytes, size](std::uint64_t offset, void* destination, std::size_t length) {
    if (!elfSymbolsRangeInFile(offset, length, size)) {
      return false;
    }
    std::memcpy(destination, static_cast<const char*>(bytes) + offset, length);
    return true;
  };
}

bool elfSymbolsReadSection(const SectionHeader& section, std::uint64_t fileSize,
                           const ZIRCRSELFByteReader& reader, std::vector<char>* bytes) {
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
  if (!elfSymbolsIsNativeHeader(header) || header.e_shentsize != sizeof(SectionHeader) ||
      header.e_shnum == 0 ||
      !elfSymbolsRangeInFile(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(SectionHeader),
                             fileSize)) {
    return std::nullopt;
  }
  // At most 65535 headers of 64 bytes, checked against the file above.
  std::vector<SectionHeader> sections(header.e_shnum);
  if (!reader(header.e_shoff, sections.data(), sections.size() * sizeof(SectionHeader))) {
    return std::nullopt;
  }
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
  return ZIRCRSELFReadSymbols(size, elfSymbolsBytesReader(bytes, size));
}

std::optional<ZIRCRSELFImageIdentity>
ZIRCRSELFReadImageIdentity(std::uint64_t fileSize, const ZIRCRSELFByteReader& reader) {
  ElfHeader header;
  if (!reader || fileSize < sizeof header || !reader(0, &header, sizeof header) ||
      !elfSymbolsIsNativeHeader(header) || header.e_phentsize != sizeof(ProgramHeader)) {
    return std::nullopt;
  }
  const std::size_t count =
      std::min<std::size_t>(header.e_phnum, kZIRCRSELFIdentityMaxProgramHeaders);
  std::vector<ProgramHeader> programs(count);
  if (count == 0 ||
      !elfSymbolsRangeInFile(header.e_phoff, count * sizeof(ProgramHeader), fileSize) ||
      !reader(header.e_phoff, programs.data(), count * sizeof(ProgramHeader))) {
    return std::nullopt;
  }
  // The header's address and the build id found as the capture finds them in a loaded image,
  // so that the two agree on the same file: the lowest start of a loadable segment less its
  // offset in the file, and the first build id of the note segments.
  std::optional<std::uint64_t> headerAddress;
  ZIRCRSELFImage image{};
  for (const ProgramHeader& program : programs) {
    if (program.p_type == PT_LOAD) {
      const std::uint64_t start = program.p_vaddr - program.p_offset;
      if (!headerAddress || start < *headerAddress) {
        headerAddress = start;
      }
    } else if (program.p_type == PT_NOTE && image.buildIDLength == 0) {
      std::uint8_t notes[kZIRCRSELFIdentityMaxNoteBytes];
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(program.p_filesz, sizeof notes));
      const std::uint8_t* buildID = nullptr;
      std::size_t length = 0;
      if (size > 0 && elfSymbolsRangeInFile(program.p_offset, size, fileSize) &&
          reader(program.p_offset, notes, size) &&
          ZIRCRSELFNotesFindBuildID(notes, size, program.p_align == 8 ? 8 : 4, &buildID, &length)) {
        image.buildIDLength = std::min(length, ZIRCRSELFBuildIDCapacity);
        std::memcpy(image.buildID, buildID, image.buildIDLength);
      }
    }
  }
  if (!headerAddress) {
    return std::nullopt;
  }
  char uuid[33];
  ZIRCRSELFBuildIDUUIDString(&image, uuid);
  return ZIRCRSELFImageIdentity{uuid, *headerAddress};
}

std::optional<ZIRCRSELFImageIdentity> ZIRCRSELFReadImageIdentityFromBytes(const void* bytes,
                                                                          std::size_t size) {
  if (bytes == nullptr) {
    return std::nullopt;
  }
  return ZIRCRSELFReadImageIdentity(size, elfSymbolsBytesReader(bytes, size));
}

std::optional<ZIRCRSELFImageFile> ZIRCRSELFReadImageFile(const std::string& path,
                                                         std::string_view expectedUUID,
                                                         std::uint64_t* readBudget) {
  if (expectedUUID.empty() || readBudget == nullptr) {
    return std::nullopt;
  }
  // Without O_NONBLOCK, opening a pipe named by the record would wait for a writer forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat status;
  std::optional<ZIRCRSELFImageFile> image;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    const ZIRCRSELFByteReader reader = [fd, readBudget](std::uint64_t offset, void* destination,
                                                        std::size_t length) {
      if (length > *readBudget) {
        return false;
      }
      *readBudget -= length;
      std::size_t done = 0;
      while (done < length) {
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
    };
    std::optional<ZIRCRSELFImageIdentity> identity = ZIRCRSELFReadImageIdentity(fileSize, reader);
    if (identity && identity->uuid == expectedUUID) {
      if (auto symbols = ZIRCRSELFReadSymbols(fileSize, reader)) {
        image = ZIRCRSELFImageFile{std::move(*identity), std::move(*symbols)};
      }
    }
  }
  ::close(fd);
  return image;
}

const ZIRCRSELFSymbol* ZIRCRSELFSymbolForAddress(const std::vector<ZIRCRSELFSymbol>& symbols,
                                                 std::uint64_t address) {
  auto above = std::upper_bound(
      symbols.begin(), symbols.end(), address,
      [](std::uint64_t value, const ZIRCRSELFSymbol& symbol) { return value < symbol.start; });
  for (std::size_t steps = 0; above != symbols.begin() && steps < kELFSymbolsLookBackLimit;
       ++steps) {
    --above;
    const std::uint64_t offset = address - above->start;
    if (above->size == 0 ? offset == 0 : offset < above->size) {
      return &*above;
    }
  }
  return nullptr;
}
