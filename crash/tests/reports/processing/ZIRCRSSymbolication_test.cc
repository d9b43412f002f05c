// Symbolication of a report of an earlier run: the binary-images record read back, addresses
// moved into the images' files (the ones loaded now, found by build id, else the recorded ones)
// and named from their symbol tables, a thread's stop told from its return addresses, names
// demangled, and the frames written beside the crash file; and the ELF readers of symbols and
// image identity over well-formed and broken files.
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/processing/ZIRCRSELFSymbols.h"
#include "crash/reports/processing/ZIRCRSProcessReportOperation.h"
#include "crash/reports/processing/ZIRCRSSymbolResolver.h"
#include "crash/tests/loaded_image.h"
#include "platform/hex.h"
#include "tests/support/temp_home.h"

// Two functions of this test program for the resolver to find: one with a C++ name, one with a
// plain one. Out of line and used, so that both keep their own symbols; their volatile steps
// keep a few dozen bytes of code in an optimised build too, where the tests' offsets must still
// lie inside them.
namespace zircrs_symbolication_test {
__attribute__((noinline)) int symbolicationTarget(int value) {
  volatile int result = value;
  result = result * 3 + 1;
  result = result * 3 + 1;
  return result;
}
}  // namespace zircrs_symbolication_test

extern "C" __attribute__((noinline)) int zircrs_symbolication_plain_target(int value) {
  volatile int result = value;
  result = result * 5 + 2;
  result = result * 5 + 2;
  return result;
}

// Assembly without ".size", as hand-written code often is: its symbol has size 0, and the bytes
// past its first are named from it up to the next symbol.
extern "C" void zircrs_symbolication_unsized_target();
asm(R"(
  .pushsection .text
  .globl zircrs_symbolication_unsized_target
  .type zircrs_symbolication_unsized_target, @function
zircrs_symbolication_unsized_target:
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  nop
  ret
  .popsection
)");

namespace zircrs_symbolication_test {

namespace fs = std::filesystem;

using crash_test::imageHolding;
using crash_test::kOldBase;
using crash_test::LoadedImage;
using crash_test::oldAddress;
using crash_test::writeLoad;

// A thread as the capture records it: its registers (here only the PC and the code segment
// selector, none for a thread recorded without them) and its stack.
struct RecordedThread {
  std::vector<std::uint64_t> stacktrace;
  std::optional<std::uint64_t> rip = std::nullopt;
  std::uint64_t cs = 0;
};

// A code segment selector as the kernel saves it in a signal's machine context.
constexpr std::uint64_t kUserCodeSegment = 0x33;

void writeThreads(const fs::path& path, const std::vector<RecordedThread>& threads) {
  ZIRCRSFile file{};
  ASSERT_TRUE(ZIRCRSFileInitWithPath(&file, path.c_str(), false));
  ZIRCRSFileBeginSection(&file, "threads");
  ZIRCRSFileBeginArray(&file);
  for (const auto& thread : threads) {
    ZIRCRSFileBeginObject(&file);
    if (thread.rip) {
      ZIRCRSFileWriteKey(&file, "registers");
      ZIRCRSFileBeginObject(&file);
      ZIRCRSFileWriteKeyUnsigned(&file, "rip", *thread.rip);
      ZIRCRSFileWriteKeyUnsigned(&file, "cs", thread.cs);
      ZIRCRSFileEndObject(&file);
    }
    ZIRCRSFileWriteKey(&file, "stacktrace");
    ZIRCRSFileBeginArray(&file);
    for (std::uint64_t address : thread.stacktrace) ZIRCRSFileAppendUnsigned(&file, address);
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
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A build id as the capture writes it in the binary-images record.
std::string uuidText(const std::uint8_t* buildID, std::size_t length) {
  ZIRCRSELFImage image{};
  image.buildIDLength = std::min(length, ZIRCRSELFBuildIDCapacity);
  std::memcpy(image.buildID, buildID, image.buildIDLength);
  char text[33];
  ZIRCRSELFBuildIDUUIDString(&image, text);
  return text;
}

std::optional<std::string> textOf(const platform::Value& value) {
  return value.asString() ? std::optional(*value.asString()) : std::nullopt;
}

class ZIRCRSSymbolicationTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(reportPath_);
    image_ = imageHolding(reinterpret_cast<const void*>(&symbolicationTarget));
    ASSERT_EQ(std::strlen(image_.details.uuidString), 32u) << "the test program has no build id";
  }

  // The earlier run's images: this program at kOldBase under another path, and an image whose
  // build id is loaded nowhere now.
  void writeBinaryImages() {
    ZIRCRSFile file{};
    ASSERT_TRUE(
        ZIRCRSFileInitWithPath(&file, (reportPath_ / kZIRCRSBinaryImagesFile).c_str(), false));
    writeLoad(&file, "ffffffffffffffffffffffffffffffff", 0x1000, 0x1000, "/old/libgone.so");
    writeLoad(&file, image_.details.uuidString, kOldBase, image_.details.node.size,
              "/old/place/crash_tests");
    ZIRCRSFileClose(&file);
  }

  std::shared_ptr<ZIRCRSSymbolResolver> loadedResolver() {
    writeBinaryImages();
    auto resolver = std::make_shared<ZIRCRSSymbolResolver>();
    EXPECT_TRUE(resolver->loadBinaryImagesFromFile(reportPath_ / kZIRCRSBinaryImagesFile));
    return resolver;
  }

  fs::path reportPath_ = home_.path() / "report";
  LoadedImage image_{};
};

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
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x20ff), &resolver.binaryImages()[0]);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x2100), nullptr);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x4010), nullptr);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x3010), nullptr);

  EXPECT_FALSE(resolver.loadBinaryImagesFromFile(""));
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile(reportPath_ / "absent.clsrecord"));
}

TEST_F(ZIRCRSSymbolicationTest, ResolvesThisProgramsFramesMovedFromAnotherBase) {
  auto resolver = loadedResolver();
  const auto* target = reinterpret_cast<const char*>(&symbolicationTarget);

  std::optional<ZIRStackFrame> frame = resolver->frameForAddress(oldAddress(image_, target + 5));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->symbol(), "_ZN25zircrs_symbolication_test19symbolicationTargetEi");
  EXPECT_EQ(frame->rawSymbol(), frame->symbol());
  EXPECT_EQ(frame->offset(), 5u);
  EXPECT_EQ(frame->library(), "crash_tests");

  // Where a thread stopped is named as it is, even at a function's very first byte.
  std::optional<ZIRStackFrame> stop =
      resolver->frameForAddress(oldAddress(image_, target), ZIRCRSFrameAddressKind::stopPC);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->symbol(), frame->symbol());
  EXPECT_EQ(stop->offset(), 0u);

  // A few bytes into a function whose symbol has no size.
  const auto* unsized = reinterpret_cast<const char*>(&zircrs_symbolication_unsized_target);
  std::optional<ZIRStackFrame> inside = resolver->frameForAddress(oldAddress(image_, unsized + 5));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->symbol(), "zircrs_symbolication_unsized_target");
  EXPECT_EQ(inside->offset(), 5u);

  EXPECT_FALSE(resolver->frameForAddress(0));
  EXPECT_FALSE(resolver->frameForAddress(0x1800)) << "an image not loaded now";
  EXPECT_FALSE(resolver->frameForAddress(0x10)) << "in no image";
}

TEST_F(ZIRCRSSymbolicationTest, ReportsCrashFilesGetSymbolicatedFramesBeside) {
  const auto* target = reinterpret_cast<const char*>(&symbolicationTarget);
  const auto* plain = reinterpret_cast<const char*>(&zircrs_symbolication_plain_target);
  writeBinaryImages();
  writeThreads(reportPath_ / "signal.clsrecord",
               {{{oldAddress(image_, target + 7), 0x10, oldAddress(image_, plain + 3)}}, {}});
  // A crash file without threads is left alone.
  { std::ofstream(reportPath_ / "exception.clsrecord") << "{\"exception\":{\"name\":\"x\"}}\n"; }
  auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(reportPath_),
                                                   std::optional<std::string>("abc"));
  ASSERT_TRUE(report);
  auto operation = std::make_shared<ZIRCRSProcessReportOperation>(
      report, std::make_shared<ZIRCRSSymbolResolver>());
  operation->start();

  EXPECT_EQ(readText(reportPath_ / "signal.clsrecord.symbolicated"),
            "{\"threads\":[[{\"symbol\":\"zircrs_symbolication_test::symbolicationTarget(int)\","
            "\"raw_symbol\":\"_ZN25zircrs_symbolication_test19symbolicationTargetEi\","
            "\"offset\":7,\"library\":\"crash_tests\"},"
            "{\"symbol\":null,\"raw_symbol\":null,\"offset\":0,\"library\":null},"
            "{\"symbol\":\"zircrs_symbolication_plain_target\",\"offset\":3,"
            "\"library\":\"crash_tests\"}],[]]}\n");
  EXPECT_FALSE(fs::exists(reportPath_ / "exception.clsrecord.symbolicated"));
  EXPECT_FALSE(fs::exists(reportPath_ / "custom_fatal.clsrecord.symbolicated"));
}

TEST_F(ZIRCRSSymbolicationTest, NoImagesRecordMeansNoSymbolicatedFiles) {
  writeThreads(reportPath_ / "signal.clsrecord", {{{0x1234}}});
  auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(reportPath_),
                                                   std::optional<std::string>("abc"));
  std::make_shared<ZIRCRSProcessReportOperation>(report, std::make_shared<ZIRCRSSymbolResolver>())
      ->start();
  EXPECT_FALSE(fs::exists(reportPath_ / "signal.clsrecord.symbolicated"));
}

// The terminate handler names an exception's type as the runtime mangles it; processing the
// report puts the readable name in its place and leaves every other byte of the file alone.
TEST_F(ZIRCRSSymbolicationTest, ProcessingNamesTheUncaughtExceptionsTypeReadably) {
  const auto hex = [](const std::string& text) { return platform::hex::encode(text); };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.recorded);
    {
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          << recordLine(c.type, c.recorded) << tail;
    }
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

// A small ELF file: header, program headers (one loadable segment mapping the whole file at
// loadAddress and, with a build id, a note segment holding it), the note, a symbol table
// (".symtab" or ".dynsym") and its string table with the given symbols, and the section headers
// (a null one, the symbol table, the string table and a code section spanning kTinyCodeStart to
// kTinyCodeEnd, where the symbols lie unless they say otherwise).
constexpr std::uint16_t kTinyCodeSection = 3;
constexpr std::uint64_t kTinyCodeStart = 0x1000;
constexpr std::uint64_t kTinyCodeEnd = 0x3000;

struct TinySymbol {
  const char* name;
  std::uint64_t value;
  std::uint64_t size;
  unsigned char type;
  std::uint16_t section = kTinyCodeSection;
};

std::vector<char> tinyElf(const std::vector<TinySymbol>& symbols, std::uint32_t tableType,
                          const std::vector<std::uint8_t>& buildID = {},
                          std::uint64_t loadAddress = 0) {
  std::string names(1, '\0');
  std::vector<Elf64_Sym> table(1);
  for (const TinySymbol& symbol : symbols) {
    Elf64_Sym entry{};
    entry.st_name = static_cast<Elf64_Word>(names.size());
    entry.st_info = ELF64_ST_INFO(STB_GLOBAL, symbol.type);
    entry.st_shndx = symbol.section;
    entry.st_value = symbol.value;
    entry.st_size = symbol.size;
    names += symbol.name;
    names += '\0';
    table.push_back(entry);
  }
  std::vector<char> note;
  if (!buildID.empty()) {
    const Elf64_Nhdr header{4, static_cast<Elf64_Word>(buildID.size()), NT_GNU_BUILD_ID};
    note.resize(sizeof header + 4 + ((buildID.size() + 3) & ~std::size_t{3}));
    std::memcpy(note.data(), &header, sizeof header);
    std::memcpy(note.data() + sizeof header, "GNU", 4);
    std::memcpy(note.data() + sizeof header + 4, buildID.data(), buildID.size());
  }
  const std::size_t programCount = note.empty() ? 1 : 2;
  const std::size_t noteOffset = sizeof(Elf64_Ehdr) + programCount * sizeof(Elf64_Phdr);
  const std::size_t symbolsOffset = noteOffset + note.size();
  const std::size_t namesOffset = symbolsOffset + table.size() * sizeof(Elf64_Sym);
  const std::size_t sectionsOffset = (namesOffset + names.size() + 7) & ~std::size_t{7};
  const std::size_t fileSize = sectionsOffset + 4 * sizeof(Elf64_Shdr);
  Elf64_Phdr programs[2]{};
  programs[0].p_type = PT_LOAD;
  programs[0].p_flags = PF_R | PF_X;
  programs[0].p_vaddr = loadAddress;
  programs[0].p_filesz = programs[0].p_memsz = fileSize;
  programs[1].p_type = PT_NOTE;
  programs[1].p_offset = noteOffset;
  programs[1].p_vaddr = loadAddress + noteOffset;
  programs[1].p_filesz = programs[1].p_memsz = note.size();
  programs[1].p_align = 4;
  Elf64_Shdr sections[4]{};
  sections[1].sh_type = tableType;
  sections[1].sh_offset = symbolsOffset;
  sections[1].sh_size = table.size() * sizeof(Elf64_Sym);
  sections[1].sh_entsize = sizeof(Elf64_Sym);
  sections[1].sh_link = 2;
  sections[2].sh_type = SHT_STRTAB;
  sections[2].sh_offset = namesOffset;
  sections[2].sh_size = names.size();
  sections[kTinyCodeSection].sh_type = SHT_PROGBITS;
  sections[kTinyCodeSection].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  sections[kTinyCodeSection].sh_addr = kTinyCodeStart;
  sections[kTinyCodeSection].sh_size = kTinyCodeEnd - kTinyCodeStart;
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(programCount);
  header.e_shoff = sectionsOffset;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 4;
  std::vector<char> bytes(fileSize);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, programs, programCount * sizeof(Elf64_Phdr));
  std::memcpy(bytes.data() + noteOffset, note.data(), note.size());
  std::memcpy(bytes.data() + symbolsOffset, table.data(), table.size() * sizeof(Elf64_Sym));
  std::memcpy(bytes.data() + namesOffset, names.data(), names.size());
  std::memcpy(bytes.data() + sectionsOffset, sections, sizeof sections);
  return bytes;
}

Elf64_Shdr* tinySection(std::vector<char>& bytes, int index) {
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return reinterpret_cast<Elf64_Shdr*>(bytes.data() + header.e_shoff) + index;
}

Elf64_Phdr* tinyProgram(std::vector<char>& bytes, int index) {
  return reinterpret_cast<Elf64_Phdr*>(bytes.data() + sizeof(Elf64_Ehdr)) + index;
}

// The name of the symbol answering each address, empty for none.
std::vector<std::string> tinyNames(const std::vector<char>& bytes,
                                   const std::vector<std::uint64_t>& addresses) {
  std::optional<ZIRCRSELFSymbolAnswers> answers =
      ZIRCRSELFSymbolsForAddressesFromBytes(bytes.data(), bytes.size(), addresses);
  EXPECT_TRUE(answers);
  std::vector<std::string> names;
  for (const std::optional<ZIRCRSELFSymbol>& answer : answers.value_or(ZIRCRSELFSymbolAnswers{})) {
    names.push_back(answer ? answer->name : "");
  }
  return names;
}

// A sized symbol holds its extent, the nearest one below the address winning; one of size 0 (a
// start file's helper, assembly without ".size", or without ".type" in code) holds what no sized
// symbol does up to the next symbol's start, within its section, as a debugger names it.
TEST(ZIRCRSELFSymbolsTest, EachAddressIsNamedByTheSymbolHoldingIt) {
  const std::vector<TinySymbol> symbols = {
      {"later", 0x2000, 0x10, STT_FUNC},
      {"data", 0x1500, 0x100, STT_OBJECT},
      {"outer", 0x1000, 0x100, STT_FUNC},
      {"label", 0x1040, 0, STT_FUNC},
      {"frame_dummy", 0x1800, 0, STT_FUNC},
      {"assembly", 0x1900, 0, STT_NOTYPE},
      {"sized", 0x2800, 0x10, STT_FUNC},
      {"alias", 0x2800, 0, STT_FUNC},
      {"last", 0x2f00, 0, STT_FUNC},
      {"not_code", 0x2f80, 0, STT_NOTYPE, 1},
      {"absolute", 0x5000, 0, STT_FUNC, SHN_ABS},
  };
  const struct {
    std::uint64_t address;
    const char* name;
  } lookups[] = {
      {0x0fff, ""},
      {0x1000, "outer"},
      {0x1040, "outer"},  // inside a sized symbol, a label does not name it
      {0x10ff, "outer"},
      {0x1100, "label"},  // past outer, nothing sized: the label reaches on
      {0x1800, "frame_dummy"},
      {0x1805, "frame_dummy"},
      {0x18ff, "frame_dummy"},
      {0x1900, "assembly"},
      {0x1fff, "assembly"},
      {0x2000, "later"},
      {0x200f, "later"},
      {0x2010, ""},  // past a sized symbol: padding
      {0x2800, "sized"},
      {0x2810, ""},  // the other name of a sized symbol reaches no further than it
      {0x2f00, "last"},
      {0x2f90, "last"},  // a symbol outside code is no function
      {0x2fff, "last"},
      {0x3000, ""},  // past the end of its section
      {0x5000, "absolute"},
      {0x5001, ""},  // no section to reach into: its first byte only
  };
  std::vector<std::uint64_t> addresses;
  for (const auto& lookup : lookups) {
    addresses.push_back(lookup.address);
  }
  // In any order, and more than once.
  addresses.push_back(0x1805);
  for (std::uint32_t tableType : {std::uint32_t{SHT_SYMTAB}, std::uint32_t{SHT_DYNSYM}}) {
    const std::vector<std::string> names = tinyNames(tinyElf(symbols, tableType), addresses);
    ASSERT_EQ(names.size(), addresses.size());
    for (std::size_t index = 0; index < std::size(lookups); ++index) {
      EXPECT_EQ(names[index], lookups[index].name) << std::hex << lookups[index].address;
    }
    EXPECT_EQ(names.back(), "frame_dummy");
  }
  const std::vector<char> bytes = tinyElf(symbols, SHT_SYMTAB);
  auto answers =
      ZIRCRSELFSymbolsForAddressesFromBytes(bytes.data(), bytes.size(), {0x1805, 0x10ff});
  ASSERT_TRUE(answers && (*answers)[0] && (*answers)[1]);
  EXPECT_EQ((*answers)[0]->start, 0x1800u);
  EXPECT_EQ((*answers)[0]->size, 0u);
  EXPECT_EQ((*answers)[1]->start, 0x1000u);
  EXPECT_EQ((*answers)[1]->size, 0x100u);
}

// The look-up of where each symbol falls among the addresses asked for is split by the span of
// those addresses; addresses from near 0 to the top of the address space, against symbols spread
// over all of it, are each named as a plain search names them.
TEST(ZIRCRSELFSymbolsTest, AddressesSpreadOverTheWholeAddressSpaceAreEachNamed) {
  constexpr unsigned kSlotBits = 52;  // 4096 symbols, one in each slot
  constexpr std::uint64_t kSize = std::uint64_t{1} << 51;
  std::mt19937_64 draw(91);
  std::vector<std::string> names;
  std::vector<std::uint64_t> starts;
  for (std::uint64_t slot = 0; slot < (std::uint64_t{1} << (64 - kSlotBits)); ++slot) {
    starts.push_back((slot << kSlotBits) + 1 + draw() % (std::uint64_t{1} << 40));
    names.push_back("f" + std::to_string(slot));
  }
  std::vector<TinySymbol> symbols;
  for (std::size_t index = 0; index < starts.size(); ++index) {
    symbols.push_back({names[index].c_str(), starts[index], kSize, STT_FUNC});
  }
  std::vector<std::uint64_t> addresses = {1, UINT64_MAX, starts.front(), starts.back() + kSize - 1,
                                          starts.back() + kSize};
  for (int count = 0; count < 2000; ++count) addresses.push_back(draw());
  for (int count = 0; count < 200; ++count) {
    const std::uint64_t start = starts[draw() % starts.size()];
    addresses.insert(addresses.end(), {start - 1, start, start + kSize - 1, start + kSize});
  }
  const std::vector<std::string> named = tinyNames(tinyElf(symbols, SHT_SYMTAB), addresses);
  ASSERT_EQ(named.size(), addresses.size());
  for (std::size_t index = 0; index < addresses.size(); ++index) {
    const std::uint64_t address = addresses[index];
    const std::size_t slot = static_cast<std::size_t>(address >> kSlotBits);
    const bool held = address >= starts[slot] && address - starts[slot] < kSize;
    EXPECT_EQ(named[index], held ? names[slot] : "") << std::hex << address;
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
    EXPECT_FALSE(ZIRCRSELFSymbolsForAddressesFromBytes(bytes.data(), bytes.size(), {0x1000}))
        << c.what;
  }
}

TEST(ZIRCRSELFSymbolsTest, NamesOutsideOrUnendedAreSkipped) {
  std::vector<char> bytes =
      tinyElf({{"first", 0x1000, 0x10, STT_FUNC}, {"last", 0x2000, 0x10, STT_FUNC}}, SHT_SYMTAB);
  // The string table loses its final NUL: "last" no longer ends inside it.
  tinySection(bytes, 2)->sh_size -= 1;
  EXPECT_EQ(tinyNames(bytes, {0x1004, 0x2004}), (std::vector<std::string>{"first", ""}));
}

// ---- Image identity and image files ----------------------------------------------------------

const std::vector<std::uint8_t> kSHA1BuildID = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr const char* kSHA1BuildIDUUID = "0102030405060708090a0b0c0d0e0f10";

void spoilHeader(std::vector<char>& bytes, void (*spoil)(Elf64_Ehdr&)) {
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  spoil(header);
  std::memcpy(bytes.data(), &header, sizeof header);
}

TEST(ZIRCRSELFSymbolsTest, IdentityIsTheBuildIDAndTheHeadersAddress) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> buildID;
    std::uint64_t loadAddress;
    const char* uuid;
  } cases[] = {
      {"a 20-byte id, cut to 16", kSHA1BuildID, 0, kSHA1BuildIDUUID},
      {"a short id, padded, in a program at a fixed address",
       {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3},
       0x400000,
       "deadbeef000102030000000000000000"},
      {"no id", {}, 0, ""},
  };
  for (const Case& c : cases) {
    const std::vector<char> bytes = tinyElf({{"f", c.loadAddress + 0x100, 0x10, STT_FUNC}},
                                            SHT_SYMTAB, c.buildID, c.loadAddress);
    auto identity = ZIRCRSELFReadImageIdentityFromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(identity) << c.what;
    EXPECT_EQ(identity->uuid, c.uuid) << c.what;
    EXPECT_EQ(identity->headerAddress, c.loadAddress) << c.what;
  }
}

TEST(ZIRCRSELFSymbolsTest, BrokenProgramHeadersGiveNoIdentityOrNoBuildID) {
  const std::vector<char> good = tinyElf({{"f", 0x100, 0x10, STT_FUNC}}, SHT_SYMTAB, kSHA1BuildID);
  struct Case {
    const char* what;
    void (*spoil)(std::vector<char>&);
    // Whether an identity, without a build id, is still read.
    bool identified;
  } cases[] = {
      {"program headers past the end",
       [](std::vector<char>& b) { spoilHeader(b, [](Elf64_Ehdr& h) { h.e_phoff = ~0ull - 8; }); },
       false},
      {"odd program header size",
       [](std::vector<char>& b) { spoilHeader(b, [](Elf64_Ehdr& h) { h.e_phentsize = 40; }); },
       false},
      {"no program headers",
       [](std::vector<char>& b) { spoilHeader(b, [](Elf64_Ehdr& h) { h.e_phnum = 0; }); }, false},
      {"no loadable segment", [](std::vector<char>& b) { tinyProgram(b, 0)->p_type = PT_NULL; },
       false},
      {"other class", [](std::vector<char>& b) { b[EI_CLASS] = ELFCLASS32; }, false},
      {"note past the end",
       [](std::vector<char>& b) { tinyProgram(b, 1)->p_offset = b.size() - 8; }, true},
      {"note longer than its segment",
       [](std::vector<char>& b) {
         const Elf64_Word huge = 0x10000;
         std::memcpy(b.data() + tinyProgram(b, 1)->p_offset + 4, &huge, sizeof huge);
       },
       true},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes = good;
    c.spoil(bytes);
    auto identity = ZIRCRSELFReadImageIdentityFromBytes(bytes.data(), bytes.size());
    EXPECT_EQ(identity.has_value(), c.identified) << c.what;
    if (identity) {
      EXPECT_EQ(identity->uuid, "") << c.what;
    }
  }
}

TEST_F(ZIRCRSSymbolicationTest, ImageFilesAreReadOnlyForTheRecordedBuild) {
  const fs::path path = home_.path() / "libtiny.so";
  writeBytes(path, tinyElf({{"f", 0x401000, 0x10, STT_FUNC}}, SHT_SYMTAB, kSHA1BuildID, 0x400000));
  std::uint64_t budget = 1 << 20;
  // Offsets from the header, which the file places at 0x400000.
  auto image = ZIRCRSELFReadImageFile(path, kSHA1BuildIDUUID, {0x1004, 0x1010}, &budget);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->identity.headerAddress, 0x400000u);
  ASSERT_EQ(image->symbols.size(), 2u);
  ASSERT_TRUE(image->symbols[0]);
  EXPECT_EQ(image->symbols[0]->name, "f");
  EXPECT_EQ(image->symbols[0]->start, 0x401000u);
  EXPECT_FALSE(image->symbols[1]);
  EXPECT_LT(budget, std::uint64_t{1} << 20) << "every byte read counts";

  std::vector<char> noSymbols = tinyElf({{"f", 0x1000, 0x10, STT_FUNC}}, SHT_SYMTAB, kSHA1BuildID);
  tinySection(noSymbols, 1)->sh_size = ~0ull;
  writeBytes(home_.path() / "nosymbols.so", noSymbols);
  { std::ofstream(home_.path() / "garbage.so") << "not an image at all"; }
  ASSERT_EQ(::mkfifo((home_.path() / "pipe.so").c_str(), 0600), 0);
  fs::create_directory(home_.path() / "folder.so");
  struct Case {
    const char* what;
    fs::path path;
    std::string uuid;
    std::uint64_t budget;
  } refused[] = {
      {"another build", path, "ffffffffffffffffffffffffffffffff", 1 << 20},
      {"no build id to check against", path, "", 1 << 20},
      // The header, program headers and note take 212 bytes; the section headers no longer fit.
      {"the budget spent before the symbols", path, kSHA1BuildIDUUID, 300},
      {"the recorded build without readable symbols", home_.path() / "nosymbols.so",
       kSHA1BuildIDUUID, 1 << 20},
      {"no file", home_.path() / "gone.so", kSHA1BuildIDUUID, 1 << 20},
      {"not ELF", home_.path() / "garbage.so", kSHA1BuildIDUUID, 1 << 20},
      {"a pipe, which must not be waited on", home_.path() / "pipe.so", kSHA1BuildIDUUID, 1 << 20},
      {"a folder", home_.path() / "folder.so", kSHA1BuildIDUUID, 1 << 20},
  };
  for (Case& c : refused) {
    EXPECT_FALSE(ZIRCRSELFReadImageFile(c.path, c.uuid, {0x1004}, &c.budget)) << c.what;
  }
}

// Where the earlier run loaded the small image files of the tests below.
constexpr std::uint64_t kTinyBase = 0x5000'0000;

// libtiny.so in the folder, with the symbols, recorded in the report's binary-images record as
// the earlier run's one image, loaded at kTinyBase.
fs::path writeTinyImageRecord(const fs::path& folder, const fs::path& reportPath,
                              const std::vector<TinySymbol>& symbols) {
  const fs::path image = folder / "libtiny.so";
  writeBytes(image, tinyElf(symbols, SHT_SYMTAB, kSHA1BuildID));
  ZIRCRSFile file{};
  EXPECT_TRUE(ZIRCRSFileInitWithPath(&file, (reportPath / kZIRCRSBinaryImagesFile).c_str(), false));
  writeLoad(&file, kSHA1BuildIDUUID, kTinyBase, 0x2000, image.c_str());
  ZIRCRSFileClose(&file);
  return image;
}

// A thread's first frame is where it stopped when the capture took it from a machine context the
// kernel saved; any other frame is a return address. "caller" ends exactly where "callee" begins,
// as after a call that never returns; "ender" ends with such a call too, but padding follows it
// before "next".
TEST_F(ZIRCRSSymbolicationTest, StopsAreNamedAsTheyAreAndReturnAddressesAsTheCallBefore) {
  writeTinyImageRecord(home_.path(), reportPath_,
                       {{"caller", 0x1000, 0x20, STT_FUNC},
                        {"callee", 0x1020, 0x10, STT_FUNC},
                        {"ender", 0x1040, 0x1c, STT_FUNC},
                        {"next", 0x1060, 0x10, STT_FUNC}});
  const std::uint64_t atCallee = kTinyBase + 0x1020;
  const std::uint64_t pastEnder = kTinyBase + 0x105c;
  writeThreads(reportPath_ / "signal.clsrecord",
               {
                   // Stopped by a signal at callee's first byte, called from caller's end.
                   {{atCallee, atCallee}, atCallee, kUserCodeSegment},
                   // The recording thread's own state: its PC is where it returns to.
                   {{atCallee}, atCallee, 0},
                   // A first frame that is not the thread's PC.
                   {{atCallee}, atCallee + 1, kUserCodeSegment},
                   // No registers recorded.
                   {{atCallee}},
                   // Called from the very end of ender, past which the padding holds no symbol.
                   {{atCallee, pastEnder}, atCallee, kUserCodeSegment},
                   // Stopped in that padding: nothing is named there.
                   {{pastEnder}, pastEnder, kUserCodeSegment},
               });
  auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(reportPath_),
                                                   std::optional<std::string>("abc"));
  std::make_shared<ZIRCRSProcessReportOperation>(report, std::make_shared<ZIRCRSSymbolResolver>())
      ->start();

  const std::string callee = "{\"symbol\":\"callee\",\"offset\":0,\"library\":\"libtiny.so\"}";
  const std::string caller = "{\"symbol\":\"caller\",\"offset\":30,\"library\":\"libtiny.so\"}";
  const std::string ender = "{\"symbol\":\"ender\",\"offset\":27,\"library\":\"libtiny.so\"}";
  const std::string unnamed = "{\"symbol\":null,\"raw_symbol\":null,\"offset\":0,\"library\":null}";
  EXPECT_EQ(readText(reportPath_ / "signal.clsrecord.symbolicated"),
            "{\"threads\":[[" + callee + "," + caller + "],[" + caller + "],[" + caller + "],[" +
                callee + "],[" + callee + "," + ender + "],[" + unnamed + "]]}\n");
}

// The addresses of a report's frames are told before any is named, and each image file is read
// once for all of them: naming the frames afterwards needs the file no more.
TEST_F(ZIRCRSSymbolicationTest, PreparedAddressesAreNamedWithoutReadingTheFileAgain) {
  const fs::path image =
      writeTinyImageRecord(home_.path(), reportPath_,
                           {{"first", 0x1000, 0x20, STT_FUNC}, {"second", 0x1020, 0x20, STT_FUNC}});
  ZIRCRSSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(reportPath_ / kZIRCRSBinaryImagesFile));
  resolver.prepareAddresses({kTinyBase + 0x1004, kTinyBase + 0x1024, kTinyBase + 0x1020});
  fs::remove(image);

  const struct {
    std::uint64_t address;
    ZIRCRSFrameAddressKind kind;
    const char* symbol;
    std::uint64_t offset;
  } frames[] = {
      {kTinyBase + 0x1004, ZIRCRSFrameAddressKind::returnAddress, "first", 4},
      {kTinyBase + 0x1024, ZIRCRSFrameAddressKind::returnAddress, "second", 4},
      {kTinyBase + 0x1020, ZIRCRSFrameAddressKind::stopPC, "second", 0},
      // At a start, a return address is the call before: told with it.
      {kTinyBase + 0x1020, ZIRCRSFrameAddressKind::returnAddress, "first", 30},
  };
  for (const auto& expected : frames) {
    std::optional<ZIRStackFrame> frame = resolver.frameForAddress(expected.address, expected.kind);
    ASSERT_TRUE(frame) << std::hex << expected.address;
    EXPECT_EQ(frame->symbol(), expected.symbol);
    EXPECT_EQ(frame->offset(), expected.offset);
  }
  EXPECT_FALSE(resolver.frameForAddress(kTinyBase + 0x1008)) << "not told, and the file is gone";
}

// The launch's later reports take what an image file answered an earlier one, as long as the
// file is the version that answered: the same bytes under other names, put back with the same
// size and modification time, still give the first names; a file changed since is read again.
TEST_F(ZIRCRSSymbolicationTest, LaterReportsOfTheLaunchTakeWhatTheSameFileAnswered) {
  const fs::path image =
      writeTinyImageRecord(home_.path(), reportPath_, {{"first", 0x1000, 0x20, STT_FUNC}});
  const auto nameAt = [&](std::uint64_t address) {
    ZIRCRSSymbolResolver resolver;
    EXPECT_TRUE(resolver.loadBinaryImagesFromFile(reportPath_ / kZIRCRSBinaryImagesFile));
    resolver.prepareAddresses({address});
    const std::optional<ZIRStackFrame> frame = resolver.frameForAddress(address);
    return frame ? frame->symbol() : std::nullopt;
  };
  ASSERT_EQ(nameAt(kTinyBase + 0x1004), "first");
  const fs::file_time_type answered = fs::last_write_time(image);

  const struct {
    const char* what;
    bool sameVersion;
    std::uint64_t address;
    const char* named;
  } steps[] = {
      {"the version that answered, for an address it answered", true, kTinyBase + 0x1004, "first"},
      {"the version that answered, for an address it did not", true, kTinyBase + 0x1008, "other"},
      {"a version changed since", false, kTinyBase + 0x1004, "other"},
  };
  for (const auto& step : steps) {
    writeBytes(image, tinyElf({{"other", 0x1000, 0x20, STT_FUNC}}, SHT_SYMTAB, kSHA1BuildID));
    fs::last_write_time(image, step.sameVersion ? answered : answered + std::chrono::seconds(1));
    EXPECT_EQ(nameAt(step.address), step.named) << step.what;
  }
}

// libzircrs_unloaded_image_fixture.so lies beside this program, which never loads it.
TEST_F(ZIRCRSSymbolicationTest, LibrariesThisLaunchDidNotLoadAreNamedFromTheirRecordedFiles) {
  const fs::path library =
      fs::read_symlink("/proc/self/exe").parent_path() / "libzircrs_unloaded_image_fixture.so";
  ASSERT_TRUE(fs::is_regular_file(library)) << library;
  ASSERT_EQ(dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "loaded after all";
  // Its build id as the capture writes it, and its function where the file places it (a shared
  // object's header lies at its address 0, so that is also the function's offset in the image).
  const std::string bytes = readText(library);
  const std::uint8_t* buildID = nullptr;
  std::size_t length = 0;
  ASSERT_TRUE(ZIRCRSELFFileFindBuildID(bytes.data(), bytes.size(), &buildID, &length));
  const std::string uuid = uuidText(buildID, length);
  constexpr const char* kMangled = "_ZN29zircrs_unloaded_image_fixture13knownFunctionEi";
  // The function found by asking what names each address of the small file.
  std::vector<std::uint64_t> everyAddress(bytes.size());
  std::iota(everyAddress.begin(), everyAddress.end(), 0);
  auto symbols = ZIRCRSELFSymbolsForAddressesFromBytes(bytes.data(), bytes.size(), everyAddress);
  ASSERT_TRUE(symbols);
  auto known = std::find_if(symbols->begin(), symbols->end(),
                            [&](const std::optional<ZIRCRSELFSymbol>& symbol) {
                              return symbol && symbol->name == kMangled;
                            });
  ASSERT_NE(known, symbols->end());
  ASSERT_GT((*known)->size, 1u);

  std::string otherBuild = uuid;
  otherBuild[0] = otherBuild[0] == '0' ? '1' : '0';
  { std::ofstream(home_.path() / "garbage.so") << "not an image at all"; }
  ASSERT_EQ(::mkfifo((home_.path() / "pipe.so").c_str(), 0600), 0);
  struct Image {
    const char* what;
    fs::path path;
    std::string uuid;
    bool named;
  } images[] = {
      {"the recorded build", library, uuid, true},
      {"another build", library, otherBuild, false},
      {"no build id recorded", library, "", false},
      {"no file", home_.path() / "gone.so", uuid, false},
      {"not ELF", home_.path() / "garbage.so", uuid, false},
      {"a pipe", home_.path() / "pipe.so", uuid, false},
  };
  constexpr std::uint64_t kFirstBase = 0x6000'0000'0000ull;
  constexpr std::uint64_t kSpacing = 0x1000'0000ull;
  ZIRCRSFile file{};
  ASSERT_TRUE(
      ZIRCRSFileInitWithPath(&file, (reportPath_ / kZIRCRSBinaryImagesFile).c_str(), false));
  writeLoad(&file, image_.details.uuidString, kOldBase, image_.details.node.size,
            "/old/place/crash_tests");
  RecordedThread thread{
      {oldAddress(image_, reinterpret_cast<const char*>(&symbolicationTarget) + 7)}};
  for (std::size_t i = 0; i < std::size(images); ++i) {
    const std::uint64_t base = kFirstBase + i * kSpacing;
    writeLoad(&file, images[i].uuid.c_str(), base, bytes.size(), images[i].path.c_str());
    thread.stacktrace.push_back(base + (*known)->start + 1);
  }
  ZIRCRSFileClose(&file);
  writeThreads(reportPath_ / "signal.clsrecord", {thread});
  auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(reportPath_),
                                                   std::optional<std::string>("abc"));
  std::make_shared<ZIRCRSProcessReportOperation>(report, std::make_shared<ZIRCRSSymbolResolver>())
      ->start();

  auto written =
      ZIRCRSFileReadSections((reportPath_ / "signal.clsrecord.symbolicated").c_str(), false);
  ASSERT_TRUE(written && written->size() == 1);
  const platform::Array* threads = written->front()["threads"].asArray();
  ASSERT_TRUE(threads && threads->size() == 1);
  const platform::Array* frames = (*threads)[0].asArray();
  ASSERT_TRUE(frames && frames->size() == 1 + std::size(images));
  EXPECT_EQ(textOf((*frames)[0]["symbol"]), "zircrs_symbolication_test::symbolicationTarget(int)");
  for (std::size_t i = 0; i < std::size(images); ++i) {
    const platform::Value& frame = (*frames)[i + 1];
    if (images[i].named) {
      EXPECT_EQ(textOf(frame["symbol"]), "zircrs_unloaded_image_fixture::knownFunction(int)");
      EXPECT_EQ(textOf(frame["raw_symbol"]), kMangled);
      EXPECT_EQ(frame["offset"].asUInt(), 1u);
      EXPECT_EQ(textOf(frame["library"]), "libzircrs_unloaded_image_fixture.so");
    } else {
      EXPECT_TRUE(frame["symbol"].isNull()) << images[i].what;
      EXPECT_TRUE(frame["library"].isNull()) << images[i].what;
    }
  }
}

}  // namespace zircrs_symbolication_test
