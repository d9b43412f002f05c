#include "crash/reports/processing/ZIRCRSELFSymbols.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "crash/capture/ZIRCRSELFImage.h"

namespace {

using ElfHeader = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
using SectionHeader = Elf64_Shdr;
using Symbol = Elf64_Sym;

// Symbols read from a table at a time, and bytes of a name read at a time until its NUL: the
// tables are streamed, never held whole.
// A piece small enough to stay in the processor's cache and in heap pages already touched:
// a larger one costs a page fault for every 4 KiB of it at each table.
constexpr std::size_t kELFSymbolsPieceCount = 1024;
constexpr std::size_t kELFSymbolsNamePiece = 256;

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

// A table entry that may answer a look-up.
struct ELFSymbolEntry {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint32_t name = 0;
  std::uint16_t section = SHN_UNDEF;
};

// Of the symbols starting in (previous address, this address], the nearest to it: whether one
// with a size starts there, and the last one there without one.
struct ELFNearestStart {
  bool found = false;
  bool sized = false;
  std::uint64_t start = 0;
  std::optional<ELFSymbolEntry> unsized;
};

// A symbol table and the string table it links to, both checked against the file.
struct ELFSymbolTable {
  const SectionHeader* symbols;
  const SectionHeader* names;
};

bool elfSymbolsSectionReadable(const SectionHeader& section, std::uint64_t fileSize) {
  return section.sh_type != SHT_NOBITS && section.sh_size <= kZIRCRSELFSymbolsMaxTableSize &&
         elfSymbolsRangeInFile(section.sh_offset, section.sh_size, fileSize);
}

std::optional<ELFSymbolTable> elfSymbolsTable(const std::vector<SectionHeader>& sections,
                                              const SectionHeader& table, std::uint64_t fileSize) {
  if (table.sh_entsize != sizeof(Symbol) || table.sh_link >= sections.size() ||
      sections[table.sh_link].sh_type != SHT_STRTAB ||
      !elfSymbolsSectionReadable(table, fileSize) ||
      !elfSymbolsSectionReadable(sections[table.sh_link], fileSize)) {
    return std::nullopt;
  }
  return ELFSymbolTable{&table, &sections[table.sh_link]};
}

// The NUL-ended name at offset in the string table, read a piece at a time; none when it is
// longer than kZIRCRSELFSymbolsMaxNameLength or the table ends first.
std::optional<std::string> elfSymbolsReadName(const SectionHeader& names, std::uint32_t offset,
                                              const ZIRCRSELFByteReader& reader) {
  if (offset >= names.sh_size) {
    return std::nullopt;
  }
  const std::uint64_t room =
      std::min<std::uint64_t>(names.sh_size - offset, kZIRCRSELFSymbolsMaxNameLength + 1);
  std::string name;
  while (name.size() < room) {
    char piece[kELFSymbolsNamePiece];
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, room - name.size()));
    if (!reader(names.sh_offset + offset + name.size(), piece, length)) {
      return std::nullopt;
    }
    if (const void* end = std::memchr(piece, '\0', length)) {
      name.append(piece, static_cast<const char*>(end) - piece);
      return name;
    }
    name.append(piece, length);
  }
  return std::nullopt;
}

// Whether the entry is a function to name addresses by: a function, or a symbol without a type
// in code, as assembly written without ".type" leaves one.
bool elfSymbolsIsFunction(const Symbol& symbol, const std::vector<SectionHeader>& sections,
                          std::uint64_t namesSize) {
  if (symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0 || symbol.st_name == 0 ||
      symbol.st_name >= namesSize) {
    return false;
  }
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  if (type == STT_FUNC || type == STT_GNU_IFUNC) {
    return true;
  }
  return type == STT_NOTYPE && symbol.st_shndx < sections.size() &&
         (sections[symbol.st_shndx].sh_flags & SHF_EXECINSTR) != 0;
}

// Whether the symbol's section, if it has one, holds the address: the most a symbol of size 0
// reaches.
bool elfSymbolsSectionHolds(const std::vector<SectionHeader>& sections, std::uint16_t index,
                            std::uint64_t address) {
  if (index == SHN_UNDEF || index >= SHN_LORESERVE || index >= sections.size()) {
    return false;
  }
  const SectionHeader& section = sections[index];
  return (section.sh_flags & SHF_ALLOC) != 0 && address >= section.sh_addr &&
         address - section.sh_addr < section.sh_size;
}

// Where an address falls among the sorted queries (the first at or above it), found through a
// table of buckets over the queries' span: every symbol of the table asks this, and a plain binary
// search over a few hundred queries is most of the pass.
class ELFQueryIndex {
 public:
  explicit ELFQueryIndex(const std::vector<std::uint64_t>& queries) : queries_(queries) {
    if (queries_.empty()) return;
    low_ = queries_.front();
    const std::uint64_t span = queries_.back() - low_;
    while ((span >> shift_) >= kBuckets) ++shift_;
    firsts_.resize(kBuckets + 1);
    std::size_t at = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      // A bucket starting past the span (whose start could wrap) holds no query.
      if (bucket > (span >> shift_)) {
        at = queries_.size();
      } else {
        const std::uint64_t start = low_ + (std::uint64_t{bucket} << shift_);
        while (at < queries_.size() && queries_[at] < start) ++at;
      }
      firsts_[bucket] = static_cast<std::uint32_t>(at);
    }
    firsts_[kBuckets] = static_cast<std::uint32_t>(queries_.size());
  }

  std::size_t lowerBound(std::uint64_t address) const {
    if (queries_.empty() || address <= low_) return 0;
    if (address > queries_.back()) return queries_.size();
    const std::size_t bucket = static_cast<std::size_t>((address - low_) >> shift_);
    const auto begin = queries_.begin() + firsts_[bucket];
    const auto end = queries_.begin() + firsts_[bucket + 1];
    return static_cast<std::size_t>(std::lower_bound(begin, end, address) - queries_.begin());
  }

 private:
  static constexpr std::size_t kBuckets = 1024;
  const std::vector<std::uint64_t>& queries_;
  std::uint64_t low_ = 0;
  unsigned shift_ = 0;
  std::vector<std::uint32_t> firsts_;
};

// One pass over the table for every address; none when the table cannot be read or the look-ups
// cost too much.
std::optional<ZIRCRSELFSymbolAnswers>
elfSymbolsAnswer(const std::vector<SectionHeader>& sections, const ELFSymbolTable& table,
                 const ZIRCRSELFByteReader& reader, const std::vector<std::uint64_t>& addresses) {
  std::vector<std::uint64_t> queries = addresses;
  std::sort(queries.begin(), queries.end());
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
  // For each address, the nearest sized symbol holding it, and the nearest starts bucketed by the
  // first address at or above them: an address's nearest start below it is in the last bucket
  // found at or before its own.
  std::vector<std::optional<ELFSymbolEntry>> holders(queries.size());
  std::vector<ELFNearestStart> nearest(queries.size());
  const ELFQueryIndex queryIndex(queries);
  std::uint64_t work = 0;

  const std::uint64_t count = table.symbols->sh_size / sizeof(Symbol);
  std::vector<Symbol> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, kELFSymbolsPieceCount)));
  for (std::uint64_t first = 0; first < count; first += piece.size()) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), count - first));
    if (!reader(table.symbols->sh_offset + first * sizeof(Symbol), piece.data(),
                length * sizeof(Symbol))) {
      return std::nullopt;
    }
    for (std::size_t index = 0; index < length; ++index) {
      const Symbol& symbol = piece[index];
      if (!elfSymbolsIsFunction(symbol, sections, table.names->sh_size)) {
        continue;
      }
      const ELFSymbolEntry entry{symbol.st_value, symbol.st_size, symbol.st_name, symbol.st_shndx};
      const std::size_t at = queryIndex.lowerBound(entry.start);
      if (at == queries.size()) {
        continue;
      }
      // Of symbols starting at the same place, the later in the table wins, as the global name
      // follows the local ones.
      ELFNearestStart& start = nearest[at];
      if (!start.found || entry.start > start.start) {
        start = ELFNearestStart{true, false, entry.start, std::nullopt};
      }
      if (entry.start == start.start) {
        if (entry.size > 0) {
          start.sized = true;
        } else {
          start.unsized = entry;
        }
      }
      for (std::size_t held = at;
           entry.size > 0 && held < queries.size() && queries[held] - entry.start < entry.size;
           ++held) {
        if (++work > kZIRCRSELFSymbolsMaxWork) {
          return std::nullopt;
        }
        if (!holders[held] || entry.start >= holders[held]->start) {
          holders[held] = entry;
        }
      }
    }
  }

  // A symbol of size 0 holds an address when nothing sized does, no other symbol starts between
  // the two and its section reaches that far; one that shares its start with a sized symbol is
  // that symbol's other name.
  const ELFNearestStart* below = nullptr;
  for (std::size_t index = 0; index < queries.size(); ++index) {
    if (nearest[index].found) {
      below = &nearest[index];
    }
    if (!holders[index] && below != nullptr && !below->sized && below->unsized &&
        (queries[index] == below->start ||
         elfSymbolsSectionHolds(sections, below->unsized->section, queries[index]))) {
      holders[index] = below->unsized;
    }
  }

  std::map<std::uint32_t, std::optional<std::string>> names;
  ZIRCRSELFSymbolAnswers answers;
  answers.reserve(addresses.size());
  for (const std::uint64_t address : addresses) {
    const std::size_t index = static_cast<std::size_t>(
        std::lower_bound(queries.begin(), queries.end(), address) - queries.begin());
    const std::optional<ELFSymbolEntry>& holder = holders[index];
    std::optional<ZIRCRSELFSymbol>& answer = answers.emplace_back();
    if (!holder) {
      continue;
    }
    auto name = names.find(holder->name);
    if (name == names.end()) {
      name =
          names.emplace(holder->name, elfSymbolsReadName(*table.names, holder->name, reader)).first;
    }
    if (name->second) {
      answer = ZIRCRSELFSymbol{holder->start, holder->size, *name->second};
    }
  }
  return answers;
}

ZIRCRSELFFileVersion elfSymbolsFileVersion(const struct stat& status) {
  return ZIRCRSELFFileVersion{
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
      static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<ZIRCRSELFFileVersion> ZIRCRSELFFileVersionAt(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return elfSymbolsFileVersion(status);
}

std::optional<ZIRCRSELFSymbolAnswers>
ZIRCRSELFSymbolsForAddresses(std::uint64_t fileSize, const ZIRCRSELFByteReader& reader,
                             const std::vector<std::uint64_t>& addresses) {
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
      if (const std::optional<ELFSymbolTable> table =
              elfSymbolsTable(sections, section, fileSize)) {
        if (auto answers = elfSymbolsAnswer(sections, *table, reader, addresses)) {
          return answers;
        }
      }
      break;
    }
  }
  return std::nullopt;
}

std::optional<ZIRCRSELFSymbolAnswers>
ZIRCRSELFSymbolsForAddressesFromBytes(const void* bytes, std::size_t size,
                                      const std::vector<std::uint64_t>& addresses) {
  if (bytes == nullptr) {
    return std::nullopt;
  }
  return ZIRCRSELFSymbolsForAddresses(size, elfSymbolsBytesReader(bytes, size), addresses);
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
                                                         const std::vector<std::uint64_t>& offsets,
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
      // An offset past the end of the address space is held by nothing, as address 0 is not.
      std::vector<std::uint64_t> addresses(offsets.size());
      for (std::size_t index = 0; index < offsets.size(); ++index) {
        if (__builtin_add_overflow(identity->headerAddress, offsets[index], &addresses[index])) {
          addresses[index] = 0;
        }
      }
      if (auto symbols = ZIRCRSELFSymbolsForAddresses(fileSize, reader, addresses)) {
        image = ZIRCRSELFImageFile{std::move(*identity), elfSymbolsFileVersion(status),
                                   std::move(*symbols)};
      }
    }
  }
  ::close(fd);
  return image;
}
