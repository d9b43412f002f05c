// Symbolication of a report of an earlier run: the binary-images record read back, addresses
// moved into the images loaded now (found by build id) and named from their symbol tables,
// names demangled, and the frames written beside the crash file; and the ELF symbol reader over
// well-formed and broken tables.
#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSBinaryImage.h"
#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSFile.h"
#include "crash/reports/ZIRCRSELFSymbols.h"
#include "crash/reports/ZIRCRSInternalReport.h"
#include "crash/reports/ZIRCRSProcessReportOperation.h"
#include "crash/reports/ZIRCRSSymbolResolver.h"
#include "tests/support/temp_home.h"

// Two functions of this test program for the resolver to find: one with a C++ name, one with a
// plain one. Out of line and used, so that both keep their own symbols.
namespace zircrs_symbolication_test {
// Its mangled name, _ZN25zircrs_symbolication_test19symbolicationTargetEi, is what the resolver
// must give as the raw symbol, and zircrs_symbolication_test::symbolicationTarget(int) is what the
// symbolicated file must show.
__attribute__((noinline)) int symbolicationTarget(int value) {
  // An empty statement the compiler must treat as touching memory, so the function is not treated
  // as a pure computation and folded away.
  asm volatile("" ::: "memory");
  return value * 3 + 1;
}
}  // namespace zircrs_symbolication_test

// With C linkage the symbol is the plain name, so demangling has nothing to change and its
// symbolicated frame carries no raw_symbol key.
extern "C" __attribute__((noinline)) int zircrs_symbolication_plain_target(int value) {
  asm volatile("" ::: "memory");
  return value * 5 + 2;
}

namespace zircrs_symbolication_test {

namespace fs = std::filesystem;

// Where the earlier run is made to have loaded this program: anywhere but where it is now.
constexpr std::uint64_t kOldBase = 0x7000'0000'0000ull;

// header is where the image's ELF header is mapped now (dladdr's dli_fbase); details are what the
// binary-images record keeps for it.
struct LoadedImage {
  std::uintptr_t header;
  ZIRCRSBinaryImageDetails details;
};

// The loaded image holding a function, with the details the binary-images record keeps.
LoadedImage imageHolding(const void* function) {
  Dl_info info{};
  EXPECT_NE(dladdr(function, &info), 0);
  LoadedImage image{reinterpret_cast<std::uintptr_t>(info.dli_fbase), {}};
  // Zeroed first, so every field the calls below leave alone, and the whole uuidString buffer,
  // starts at zero.
  std::memset(&image.details, 0, sizeof image.details);
  image.details.slice = ZIRCRSMachOSliceFromHeader(info.dli_fbase);
  // The load bias is the header's address less its own virtual address, 0 for this program.
  const auto* elf = static_cast<const Elf64_Ehdr*>(info.dli_fbase);
  // The program headers are read in place, through the mapped ELF header at e_phoff.
  const auto* segments =
      reinterpret_cast<const Elf64_Phdr*>(static_cast<const char*>(info.dli_fbase) + elf->e_phoff);
  std::uint64_t firstLoad = 0;
  // Only the first PT_LOAD counts: its p_vaddr less its p_offset is the virtual address at which
  // file offset 0, the header, was linked.
  for (int index = 0; index < elf->e_phnum; ++index) {
    if (segments[index].p_type == PT_LOAD) {
      firstLoad = segments[index].p_vaddr - segments[index].p_offset;
      break;
    }
  }
  // The slide is the header's mapped address less that linked address: a header mapped at 0x400000
  // with a first PT_LOAD at p_vaddr 0x400000, p_offset 0 gives a slide of 0.
  image.details.vmaddrSlide = static_cast<std::intptr_t>(image.header - firstLoad);
  // Fills in the rest, among it uuidString, which SetUp checks, and node.size, which
  // writeBinaryImages records.
  ZIRCRSBinaryImageFillInImageDetails(&image.details);
  return image;
}

// Keeps the address's offset inside the image and moves it to kOldBase: with the header at
// 0x400000, address 0x401234 becomes 0x7000'0000'1234.
std::uint64_t oldAddress(const LoadedImage& image, const void* address) {
  return kOldBase + (reinterpret_cast<std::uintptr_t>(address) - image.header);
}

// One "load" section per image, {"path","uuid","base","size"}, the form loadBinaryImagesFromFile
// reads back.
void writeLoad(ZIRCRSFile* file, const char* uuid, std::uint64_t base, std::uint64_t size,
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

// One "threads" section: an object per thread with its addresses as "stacktrace" and "crashed"
// true; an empty inner vector gives an empty stacktrace.
void writeThreads(const fs::path& path, const std::vector<std::vector<std::uint64_t>>& threads) {
  ZIRCRSFile file{};
  // An ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(ZIRCRSFileInitWithPath(&file, path.c_str(), false));
  ZIRCRSFileBeginSection(&file, "threads");
  ZIRCRSFileBeginArray(&file);
  for (const auto& thread : threads) {
    ZIRCRSFileBeginObject(&file);
    ZIRCRSFileWriteKey(&file, "stacktrace");
    ZIRCRSFileBeginArray(&file);
    for (std::uint64_t address : thread) ZIRCRSFileAppendUnsigned(&file, address);
    ZIRCRSFileEndArray(&file);
    ZIRCRSFileWriteKeyBool(&file, "crashed", true);
    ZIRCRSFileEndObject(&file);
  }
  ZIRCRSFileEndArray(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileClose(&file);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so a comparison fails instead of the
  // test stopping.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary home, hence an empty report folder under it.
class ZIRCRSSymbolicationTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(reportPath_);
    image_ = imageHolding(reinterpret_cast<const void*>(&symbolicationTarget));
    // The resolver matches earlier images to loaded ones by build id, so without one no address of
    // this program could be resolved.
    ASSERT_EQ(std::strlen(image_.details.uuidString), 32u) << "the test program has no build id";
  }

  // The earlier run's images: this program at kOldBase under another path, and an image whose
  // build id is loaded nowhere now.
  void writeBinaryImages() {
    ZIRCRSFile file{};
    ASSERT_TRUE(
        ZIRCRSFileInitWithPath(&file, (reportPath_ / kZIRCRSBinaryImagesFile).c_str(), false));
    // A build id loaded nowhere now, over 0x1000 to 0x2000: addresses there must stay unresolved.
    writeLoad(&file, "ffffffffffffffffffffffffffffffff", 0x1000, 0x1000, "/old/libgone.so");
    writeLoad(&file, image_.details.uuidString, kOldBase, image_.details.node.size,
              "/old/place/crash_tests");
    ZIRCRSFileClose(&file);
  }

  std::shared_ptr<ZIRCRSSymbolResolver> loadedResolver() {
    writeBinaryImages();
    auto resolver = std::make_shared<ZIRCRSSymbolResolver>();
    // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(resolver->loadBinaryImagesFromFile(reportPath_ / kZIRCRSBinaryImagesFile));
    return resolver;
  }

  fs::path reportPath_ = home_.path() / "report";
  LoadedImage image_{};
};

// Two loads, an unload and a load with a null size go in; only the two loads with a place come
// out, ordered by base, so "a" at 0x2000 comes before "b" at 0x5000.
TEST_F(ZIRCRSSymbolicationTest, ImagesAreReadSortedAndEntriesWithoutPlaceDropped) {
  ZIRCRSFile file{};
  const fs::path path = reportPath_ / kZIRCRSBinaryImagesFile;
  ASSERT_TRUE(ZIRCRSFileInitWithPath(&file, path.c_str(), false));
  writeLoad(&file, "b", 0x5000, 0x100, "/b");
  writeLoad(&file, "a", 0x2000, 0x100, "/a");
  ZIRCRSFileBeginSection(&file, "unload");
  ZIRCRSFileBeginObject(&file);
  ZIRCRSFileWriteKeyUnsigned(&file, "base", 0x3000);
  ZIRCRSFileWriteKeyUnsigned(&file, "size", 0x100);
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileBeginSection(&file, "load");  // a null size: no place to look in
  ZIRCRSFileBeginObject(&file);
  ZIRCRSFileWriteKeyUnsigned(&file, "base", 0x4000);
  ZIRCRSFileWriteKeyString(&file, "size", nullptr);
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileClose(&file);

  ZIRCRSSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(path));
  ASSERT_EQ(resolver.binaryImages().size(), 2u);
  EXPECT_EQ(*resolver.binaryImages()[0]["uuid"].asString(), "a");
  EXPECT_EQ(*resolver.binaryImages()[1]["uuid"].asString(), "b");
  // 0x20ff is the last byte of [0x2000, 0x2100); 0x2100 lies one past it.
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x20ff), &resolver.binaryImages()[0]);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x2100), nullptr);
  // 0x4010 falls in the load that was dropped and 0x3010 in the unloaded range; neither is an
  // image.
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x4010), nullptr);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x3010), nullptr);

  // An empty path and a missing file both fail the load.
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile(""));
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile(reportPath_ / "absent.clsrecord"));
}

TEST_F(ZIRCRSSymbolicationTest, ResolvesThisProgramsFramesMovedFromAnotherBase) {
  auto resolver = loadedResolver();
  const auto* target = reinterpret_cast<const char*>(&symbolicationTarget);

  // The old address is mapped back into the loaded image through the build id; the offset is taken
  // from the symbol's start, and the library is the last part of the recorded path, not of the
  // path the program runs from now.
  std::optional<ZIRStackFrame> frame = resolver->frameForAddress(oldAddress(image_, target + 5));
  ASSERT_TRUE(frame);
  // The resolver leaves the name mangled; demangling is the report operation's later step.
  EXPECT_EQ(frame->symbol(), "_ZN25zircrs_symbolication_test19symbolicationTargetEi");
  EXPECT_EQ(frame->rawSymbol(), frame->symbol());
  EXPECT_EQ(frame->offset(), 5u);
  EXPECT_EQ(frame->library(), "crash_tests");

  // A return address at a function's very start belongs to the call before it.
  std::optional<ZIRStackFrame> atStart = resolver->frameForAddress(oldAddress(image_, target));
  // Checked only when something resolves: the byte before the function may lie in no symbol.
  if (atStart) {
    EXPECT_NE(atStart->symbol(), frame->symbol());
  }

  EXPECT_FALSE(resolver->frameForAddress(0));
  EXPECT_FALSE(resolver->frameForAddress(0x1800)) << "an image not loaded now";
  // 0x1800 is inside the image whose build id is loaded nowhere; 0x10 is below every recorded
  // image.
  EXPECT_FALSE(resolver->frameForAddress(0x10)) << "in no image";
}

// The crashed thread holds a resolvable C++ frame, an address in no image and a C frame; the
// second thread is empty.
TEST_F(ZIRCRSSymbolicationTest, ReportsCrashFilesGetSymbolicatedFramesBeside) {
  const auto* target = reinterpret_cast<const char*>(&symbolicationTarget);
  const auto* plain = reinterpret_cast<const char*>(&zircrs_symbolication_plain_target);
  writeBinaryImages();
  writeThreads(reportPath_ / "signal.clsrecord",
               {{oldAddress(image_, target + 7), 0x10, oldAddress(image_, plain + 3)}, {}});
  // A crash file without threads is left alone.
  { std::ofstream(reportPath_ / "exception.clsrecord") << "{\"exception\":{\"name\":\"x\"}}\n"; }
  auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(reportPath_),
                                                   std::optional<std::string>("abc"));
  ASSERT_TRUE(report);
  auto operation = std::make_shared<ZIRCRSProcessReportOperation>(
      report, std::make_shared<ZIRCRSSymbolResolver>());
  // The test reads the output right after, so the work is done by the time start() returns.
  operation->start();

  // The unresolved frame keeps its key order with nulls and offset 0; the C frame has no
  // raw_symbol, its name being unchanged by demangling; the empty thread stays an empty array.
  EXPECT_EQ(readText(reportPath_ / "signal.clsrecord.symbolicated"),
            "{\"threads\":[[{\"symbol\":\"zircrs_symbolication_test::symbolicationTarget(int)\","
            "\"raw_symbol\":\"_ZN25zircrs_symbolication_test19symbolicationTargetEi\","
            "\"offset\":7,\"library\":\"crash_tests\"},"
            "{\"symbol\":null,\"raw_symbol\":null,\"offset\":0,\"library\":null},"
            "{\"symbol\":\"zircrs_symbolication_plain_target\",\"offset\":3,"
            "\"library\":\"crash_tests\"}],[]]}\n");
  EXPECT_FALSE(fs::exists(reportPath_ / "exception.clsrecord.symbolicated"));
  // No such crash file was written, so none is made beside it.
  EXPECT_FALSE(fs::exists(reportPath_ / "custom_fatal.clsrecord.symbolicated"));
}

// Without a binary-images record nothing can be resolved, and no symbolicated file is written even
// for a threads file.
TEST_F(ZIRCRSSymbolicationTest, NoImagesRecordMeansNoSymbolicatedFiles) {
  writeThreads(reportPath_ / "signal.clsrecord", {{0x1234}});
  auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(reportPath_),
                                                   std::optional<std::string>("abc"));
  std::make_shared<ZIRCRSProcessReportOperation>(report, std::make_shared<ZIRCRSSymbolResolver>())
      ->start();
  EXPECT_FALSE(fs::exists(reportPath_ / "signal.clsrecord.symbolicated"));
}

// The terminate handler names an exception's type as the runtime mangles it; processing the
// report puts the readable name in its place and leaves every other byte of the file alone.
TEST_F(ZIRCRSSymbolicationTest, ProcessingNamesTheUncaughtExceptionsTypeReadably) {
  // The record keeps name and reason as hex of their bytes; the processed file must keep that
  // encoding.
  const auto hex = [](const std::string& text) {
    return ZIRCRSHexStringFromData(platform::Data::fromString(text));
  };
  // Only the name differs between the line written and the line expected, so any change elsewhere
  // in the file fails the comparison.
  const auto recordLine = [&](const char* type, const std::string& name) {
    return "{\"exception\":{\"type\":\"" + std::string(type) + "\",\"name\":\"" + hex(name) +
           "\",\"reason\":\"" + hex("the name is not the reason") +
           "\",\"time\":1700000000,\"frames\":[{\"pc\":4096,\"offset\":0,\"line\":0}]}}\n";
  };
  struct Case {
    const char* type;
    std::string recorded;
    std::string processed;
  } const cases[] = {
      {"c++", "St9bad_alloc", "std::bad_alloc"},
      {"c++", "i", "int"},
      {"c++", "N3foo3barE", "foo::bar"},
      {"c++", "const char *", "const char *"},
      {"c++", "std::string", "std::string"},
      // Cut short by the handler's room for it: left as it is.
      {"c++", "St13runtime_er", "St13runtime_er"},
      {"c++", "", ""},
      // Names the application or the platform gave.
      {"custom", "St9bad_alloc", "St9bad_alloc"},
      {"objective-c", "i", "i"},
  };
  // The crash-time sections after the record, then a line the dying process did not finish.
  const std::string tail = "{\"threads\":[{\"stacktrace\":[1,2],\"crashed\":true}]}\n"
                           "{\"runtime\":{\"objc_sel";
  const fs::path path = reportPath_ / "exception.clsrecord";
  // The whole file, including the unfinished last line, must come back byte for byte apart from
  // the name.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.recorded);
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          << recordLine(c.type, c.recorded) << tail;
    }
    // A definite mode beforehand, so the later check shows the rewrite kept it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(reportPath_),
                                                     std::optional<std::string>("abc"));
    ASSERT_TRUE(report);
    // No images record: the name needs none.
    std::make_shared<ZIRCRSProcessReportOperation>(report, std::make_shared<ZIRCRSSymbolResolver>())
        ->start();
    EXPECT_EQ(readText(path), recordLine(c.type, c.processed) + tail);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A single-underscore "_Z" name is demangled as it is; a double-underscore one only with a block
// tail, which is put back after the demangled name.
TEST(ZIRCRSSymbolicationDemangleTest, NamesOfEachKind) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> demangled;
  } cases[] = {
      {"_ZN3foo3barEv", "foo::bar()"},
      {"__ZN3foo3barEi_block_invoke_2", "foo::bar(int)_block_invoke_2"},
      {"__Z_block_invoke", std::nullopt},  // the tail too early to leave a function name
      {"__ZN3foo3barEv", std::nullopt},    // no block tail
      {"_Znot a name", std::nullopt},
      {"main", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIRCRSDemangleOperation::demangleSymbol(c.raw), c.demangled)
        << c.raw.value_or("(none)");
  }
}

// The callback cancels on every frame, yet it sees 1 and 3: each cancel ends the walk of the
// current thread, and the next thread still starts.
TEST(ZIRCRSSymbolicationWalkTest, CancellingSkipsTheRestOfEachThread) {
  auto threads = std::make_shared<ZIRCRSThreadArray>(ZIRCRSThreadArray{
      {ZIRStackFrame::stackFrameWithAddress(1), ZIRStackFrame::stackFrameWithAddress(2)},
      {ZIRStackFrame::stackFrameWithAddress(3), ZIRStackFrame::stackFrameWithAddress(4)}});
  auto operation = std::make_shared<ZIRCRSDemangleOperation>(threads);
  std::vector<std::uint64_t> seen;
  operation->enumerateFramesWithBlock([&](ZIRStackFrame& frame) {
    seen.push_back(frame.address());
    operation->cancel();
  });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 3}));
}

// ---- The ELF symbol reader -----------------------------------------------------------------

// A small ELF file: header, a null section, a symbol table (".symtab" or ".dynsym") and its
// string table, with the given symbols.
struct TinySymbol {
  // name goes to the string table; value and size give the range the symbol covers; type is an
  // STT_ kind.
  const char* name;
  std::uint64_t value;
  std::uint64_t size;
  unsigned char type;
};

// Layout: header at 0, symbols right after, names after them, and the three section headers at the
// next multiple of 8; for one symbol that is 64, 112 and 120, ending at 312.
std::vector<char> tinyElf(const std::vector<TinySymbol>& symbols, std::uint32_t tableType) {
  // Index 0 of the names is the empty string and entry 0 of the table the null symbol, as ELF sets
  // out.
  std::string names(1, '\0');
  std::vector<Elf64_Sym> table(1);
  for (const TinySymbol& symbol : symbols) {
    Elf64_Sym entry{};
    entry.st_name = static_cast<Elf64_Word>(names.size());
    entry.st_info = ELF64_ST_INFO(STB_GLOBAL, symbol.type);
    // A section index other than SHN_UNDEF, so no symbol reads as undefined.
    entry.st_shndx = 1;
    entry.st_value = symbol.value;
    entry.st_size = symbol.size;
    names += symbol.name;
    names += '\0';
    table.push_back(entry);
  }
  const std::size_t symbolsOffset = sizeof(Elf64_Ehdr);
  const std::size_t namesOffset = symbolsOffset + table.size() * sizeof(Elf64_Sym);
  const std::size_t sectionsOffset = (namesOffset + names.size() + 7) & ~std::size_t{7};
  Elf64_Shdr sections[3]{};
  sections[1].sh_type = tableType;
  sections[1].sh_offset = symbolsOffset;
  sections[1].sh_size = table.size() * sizeof(Elf64_Sym);
  sections[1].sh_entsize = sizeof(Elf64_Sym);
  // The symbol table names section 2 as its string table.
  sections[1].sh_link = 2;
  sections[2].sh_type = SHT_STRTAB;
  sections[2].sh_offset = namesOffset;
  sections[2].sh_size = names.size();
  // Machine, file type and program headers stay zero: the reader accepts the file without them.
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_shoff = sectionsOffset;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 3;
  std::vector<char> bytes(sectionsOffset + sizeof sections);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + symbolsOffset, table.data(), table.size() * sizeof(Elf64_Sym));
  std::memcpy(bytes.data() + namesOffset, names.data(), names.size());
  std::memcpy(bytes.data() + sectionsOffset, sections, sizeof sections);
  return bytes;
}

// Points into the bytes themselves, so a caller edits the section in place; the header is copied
// out first to read e_shoff.
Elf64_Shdr* tinySection(std::vector<char>& bytes, int index) {
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return reinterpret_cast<Elf64_Shdr*>(bytes.data() + header.e_shoff) + index;
}

TEST(ZIRCRSELFSymbolsTest, FunctionsSortedAndFoundByAddress) {
  for (std::uint32_t tableType : {std::uint32_t{SHT_SYMTAB}, std::uint32_t{SHT_DYNSYM}}) {
    // "data" is no function and is dropped; the rest come out sorted by address, whatever the
    // order written.
    const std::vector<char> bytes = tinyElf({{"later", 0x2000, 0x10, STT_FUNC},
                                             {"data", 0x1500, 0x100, STT_OBJECT},
                                             {"outer", 0x1000, 0x100, STT_FUNC},
                                             {"label", 0x1040, 0, STT_FUNC}},
                                            tableType);
    auto symbols = ZIRCRSELFReadSymbolsFromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(symbols);
    ASSERT_EQ(symbols->size(), 3u) << "functions only";
    EXPECT_EQ((*symbols)[0].name, "outer");
    EXPECT_EQ((*symbols)[2].name, "later");
    struct {
      std::uint64_t address;
      const char* name;
    } lookups[] = {{0x1000, "outer"}, {0x1040, "label"}, {0x1041, "outer"}, {0x10ff, "outer"},
                   {0x1100, nullptr}, {0x0fff, nullptr}, {0x200f, "later"}, {0x2010, nullptr}};
    for (const auto& lookup : lookups) {
      const ZIRCRSELFSymbol* found = ZIRCRSELFSymbolForAddress(*symbols, lookup.address);
      if (lookup.name == nullptr) {
        EXPECT_EQ(found, nullptr) << std::hex << lookup.address;
      } else {
        ASSERT_NE(found, nullptr) << std::hex << lookup.address;
        EXPECT_EQ(found->name, lookup.name);
      }
    }
  }
}

TEST(ZIRCRSELFSymbolsTest, BrokenFilesAreRefused) {
  const std::vector<char> good = tinyElf({{"f", 0x1000, 0x10, STT_FUNC}}, SHT_SYMTAB);
  struct Case {
    const char* what;
    void (*spoil)(std::vector<char>&);
  } cases[] = {
      {"cut inside the header", [](std::vector<char>& b) { b.resize(20); }},
      {"cut inside the section table", [](std::vector<char>& b) { b.resize(b.size() - 1); }},
      {"not ELF", [](std::vector<char>& b) { b[1] = 'X'; }},
      {"other class", [](std::vector<char>& b) { b[EI_CLASS] = ELFCLASS32; }},
      {"section table past the end",
       [](std::vector<char>& b) {
         Elf64_Ehdr h;
         std::memcpy(&h, b.data(), sizeof h);
         // An offset so near the top that adding the table's size would wrap past zero.
         h.e_shoff = ~0ull - 10;
         std::memcpy(b.data(), &h, sizeof h);
       }},
      {"symbols past the end", [](std::vector<char>& b) { tinySection(b, 1)->sh_size = ~0ull; }},
      {"odd entry size", [](std::vector<char>& b) { tinySection(b, 1)->sh_entsize = 7; }},
      {"link out of range", [](std::vector<char>& b) { tinySection(b, 1)->sh_link = 9; }},
      {"link to no string table", [](std::vector<char>& b) { tinySection(b, 1)->sh_link = 1; }},
      {"names past the end",
       [](std::vector<char>& b) { tinySection(b, 2)->sh_offset = b.size() - 1; }},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes = good;
    c.spoil(bytes);
    EXPECT_FALSE(ZIRCRSELFReadSymbolsFromBytes(bytes.data(), bytes.size())) << c.what;
  }
  // A file that cannot be read gives no symbols.
  EXPECT_FALSE(ZIRCRSELFReadSymbolsFromFile("/nonexistent/file"));
}

TEST(ZIRCRSELFSymbolsTest, NamesOutsideOrUnendedAreSkipped) {
  std::vector<char> bytes =
      tinyElf({{"first", 0x1000, 0x10, STT_FUNC}, {"last", 0x2000, 0x10, STT_FUNC}}, SHT_SYMTAB);
  // The string table loses its final NUL: "last" no longer ends inside it.
  tinySection(bytes, 2)->sh_size -= 1;
  auto symbols = ZIRCRSELFReadSymbolsFromBytes(bytes.data(), bytes.size());
  ASSERT_TRUE(symbols);
  ASSERT_EQ(symbols->size(), 1u);
  EXPECT_EQ((*symbols)[0].name, "first");
}

}  // namespace zircrs_symbolication_test
