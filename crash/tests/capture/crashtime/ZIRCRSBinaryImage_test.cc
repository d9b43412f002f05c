// The binary images: the "executable" section of the metadata record (its exact line, with the
// running architecture, the identity read from the program's own file, and the place and extent
// of the loaded program); an image's details read from its headers; the live table and the log
// lines of load and unload events in a context of the test's own; the look-up by UUID.
#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSBinaryImageLoader.h"
#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSMachO.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/tests/build_id_text.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "platform/json.h"
#include "platform/plist.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_binary_image_test {

// Zero-filled, so it lies in the last segment the loader maps: the extent must reach it.
int lateInTheImage;

// Sizes the buffer from the file's length and fills it with a single read, so the returned bytes
// are exactly what the file held at that moment.
std::string readWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The build id as the program's file carries it, as the section's 32 digits.
std::string uuidOfTheProgramsFile() {
  // The identity is read from the program's file on disk rather than from memory, so the section's
  // uuid is checked against a separate source; an empty answer means no build id, which the
  // callers' 32-digit size check then reports.
  const std::string file = readWhole("/proc/self/exe");
  const std::uint8_t* id = nullptr;
  std::size_t length = 0;
  if (!ZIRCRSELFFileFindBuildID(file.data(), file.size(), &id, &length)) return "";
  return crash_test::buildIDText(id, length);
}

// The two false arguments of ZIRCRSFileInitWithPathMode are passed as they stand; the file is
// closed before it is read back so every byte written has reached it.
TEST(ZIRCRSBinaryImageTest, ExecutableSectionDescribesTheRunningProgram) {
  testing_support::TemporaryHome home;
  const std::string path = (home.path() / "metadata.clsrecord").string();
  ZIRCRSFile file;
  ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, false));
  EXPECT_TRUE(ZIRCRSBinaryImageRecordMainExecutable(&file));
  ASSERT_TRUE(ZIRCRSFileClose(&file));

  const std::string uuid = uuidOfTheProgramsFile();
  ASSERT_EQ(uuid.size(), 32u) << "the program was linked without a build id";
  Dl_info info{};
  // dladdr of a function defined in this test program yields the load base of the image holding
  // it, which is the main executable the section must describe.
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&readWhole), &info), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
#if defined(__x86_64__)
  const std::string architecture = "x86_64";
#elif defined(__aarch64__)
  const std::string architecture = "arm64";
#else
  const std::string architecture = "unknown";
#endif

  const std::string line = readWhole(path);
  // The whole file must match: one section line ending in a newline, with the base compared
  // exactly and only the size captured, because the extent is not known in advance and is checked
  // afterwards by the position of lateInTheImage.
  const std::regex layout("\\{\"executable\":\\{\"architecture\":\"" + architecture +
                          "\",\"uuid\":\"" + uuid + "\",\"base\":" + std::to_string(base) +
                          ",\"size\":([0-9]+),\"encrypted\":false,\"minimum_sdk_version\":"
                          "\"0\\.0\\.0\",\"built_sdk_version\":\"0\\.0\\.0\"\\}\\}\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
  const std::uint64_t size = std::stoull(match[1].str());
  EXPECT_GT(reinterpret_cast<std::uintptr_t>(&lateInTheImage), base);
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(&lateInTheImage), base + size);

  // The line must also read back as exactly one section through the same reader a later launch
  // uses.
  const auto sections = ZIRCRSFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections.has_value());
  EXPECT_EQ(sections->size(), 1u) << "one line the next launch reads back";
}

// ---- An image's details from its headers --------------------------------------------------

// A loaded image laid out in a buffer: the buffer's first byte is at `base`, where the ELF header
// lies; the image was linked at 0, so its load bias is `base` too.
class SyntheticImage {
 public:
  // The buffer stands for memory at this address; since the image is linked at 0, each buffer
  // offset equals a p_vaddr and address minus base is the offset to read.
  static constexpr std::uintptr_t base = 0x7f0000400000;

  // The image starts as 0x4000 zero bytes with a 64-bit little-endian ET_DYN header; e_phoff
  // points just past the header and e_phnum starts at 0, so program headers are appended one after
  // another.
  SyntheticImage() : bytes_(0x4000, 0) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_type = ET_DYN;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    put(0, header);
  }

  // Appends a program header; returns its index.
  std::size_t addProgram(Elf64_Word type, Elf64_Word flags, Elf64_Addr vaddr, Elf64_Xword size,
                         Elf64_Xword align = 8) {
    // p_offset equals p_vaddr because the buffer is laid out as the loaded image, with file
    // offsets and addresses alike.
    Elf64_Phdr program{};
    program.p_type = type;
    program.p_flags = flags;
    program.p_offset = vaddr;
    program.p_vaddr = vaddr;
    program.p_filesz = size;
    program.p_memsz = size;
    program.p_align = align;
    auto header = get<Elf64_Ehdr>(0);
    // Each new header lands at e_phoff + e_phnum * 56: the first at 64, the second at 120. The
    // count is bumped and the ELF header written back, so later calls append after it.
    put(header.e_phoff + header.e_phnum * sizeof program, program);
    ++header.e_phnum;
    put(0, header);
    return header.e_phnum - 1;
  }
  // A GNU build-id note at the address, in a note segment of its own.
  void addBuildID(Elf64_Addr vaddr, const std::vector<std::uint8_t>& id) {
    // The note's three words are namesz 4 ("GNU" plus its NUL), descsz and type; the name starts
    // at +12 and the id at +16. The segment's size rounds the id up to 4 bytes: a 20-byte id gives
    // 36, a 2-byte id gives 20.
    const std::uint32_t sizes[3] = {4, static_cast<std::uint32_t>(id.size()), NT_GNU_BUILD_ID};
    std::memcpy(bytes_.data() + vaddr, sizes, sizeof sizes);
    std::memcpy(bytes_.data() + vaddr + 12, "GNU", 4);
    std::memcpy(bytes_.data() + vaddr + 16, id.data(), id.size());
    addProgram(PT_NOTE, PF_R, vaddr, 16 + ((id.size() + 3) & ~std::size_t{3}), 4);
  }
  // get and put copy through memcpy, so a header can be read or written at any offset whatever its
  // alignment.
  template <typename T> T get(std::size_t at) const {
    T value;
    std::memcpy(&value, bytes_.data() + at, sizeof value);
    return value;
  }
  template <typename T> void put(std::size_t at, const T& value) {
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }

  // Builds a details record whose slice points at base and whose slide is base, then fills it
  // through the reader callback; the optional counter reports how many reads the fill-in made.
  ZIRCRSBinaryImageDetails details(std::size_t* reads = nullptr) const {
    ZIRCRSBinaryImageDetails details;
    std::memset(&details, 0, sizeof details);
    details.slice = ZIRCRSMachOSliceFromHeader(reinterpret_cast<const void*>(base));
    details.vmaddrSlide = static_cast<std::intptr_t>(base);
    Reading reading{this, 0};
    ZIRCRSBinaryImageFillInImageDetailsFrom(&details, {&SyntheticImage::read, &reading});
    if (reads != nullptr) *reads = reading.count;
    return details;
  }

 private:
  struct Reading {
    const SyntheticImage* image;
    std::size_t count;
  };
  // The context is the Reading passed by details(); each call counts itself. The check compares
  // length with the bytes left after the offset instead of adding address and length, so no sum
  // can overflow. For example, address base + 0x3ff8 with length 16 leaves 8 bytes and fails.
  static bool read(const void* context, std::uintptr_t address, void* destination,
                   std::size_t length) {
    auto* reading = static_cast<Reading*>(const_cast<void*>(context));
    ++reading->count;
    const std::vector<std::uint8_t>& bytes = reading->image->bytes_;
    if (address < base || address - base > bytes.size() ||
        length > bytes.size() - (address - base)) {
      return false;
    }
    std::memcpy(destination, bytes.data() + (address - base), length);
    return true;
  }

  std::vector<std::uint8_t> bytes_;
};

// The extent runs from the header to the end of the executable segment, 0x1000 + 0x1234 = 0x2234;
// the writable segment at 0x3000 lies past it and is not counted. The eh_frame address comes from
// PT_GNU_EH_FRAME plus the bias, and the 20-byte id yields 32 digits.
TEST(ZIRCRSBinaryImageTest, DetailsComeFromTheProgramHeadersAndTheBuildIDNote) {
  SyntheticImage image;
  image.addProgram(PT_LOAD, PF_R, 0, 0x800);
  image.addProgram(PT_LOAD, PF_R | PF_X, 0x1000, 0x1234);
  image.addProgram(PT_LOAD, PF_R | PF_W, 0x3000, 0x900);  // data: beyond the code's extent
  image.addProgram(PT_GNU_EH_FRAME, PF_R, 0x2400, 0x40);
  image.addBuildID(0x200, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
                           0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0xaa, 0xbb, 0xcc, 0xdd});

  const ZIRCRSBinaryImageDetails details = image.details();
  EXPECT_EQ(details.node.baseAddress, SyntheticImage::base);
  EXPECT_EQ(details.node.size, 0x1000u + 0x1234u) << "from the header to the end of the code";
  EXPECT_EQ(details.node.ehFrame, SyntheticImage::base + 0x2400);
  EXPECT_EQ(details.node.unwindInfo, 0u);
  EXPECT_EQ(details.node.crashInfo, 0u);
  EXPECT_STREQ(details.uuidString, "0123456789abcdeffedcba9876543210") << "the first 16 bytes";
  EXPECT_FALSE(details.encrypted);
  EXPECT_EQ(details.minSDK.major + details.minSDK.minor + details.builtSDK.major, 0u);
}

TEST(ZIRCRSBinaryImageTest, DamagedOrForeignHeadersFillNothingOrStopEarly) {
  {
    SyntheticImage image;
    image.addProgram(PT_LOAD, PF_R | PF_X, 0, 0x100);
    // A 2-byte id is written as its 4 digits followed by zero digits up to 32.
    image.addBuildID(0x200, {0xab, 0xcd});
    const ZIRCRSBinaryImageDetails details = image.details();
    EXPECT_STREQ(details.uuidString, "abcd0000000000000000000000000000") << "short id padded";
  }
  {
    SyntheticImage image;
    image.addProgram(PT_LOAD, PF_R | PF_X, 0, 0x100);
    EXPECT_STREQ(image.details().uuidString, "") << "no build id";
  }
  // Each pass corrupts one header field: a wrong magic byte, a 32-bit class, or an entry size of 8
  // instead of 56. With any of them the fill-in sets neither base nor size.
  for (const char* damage : {"magic", "class", "entry size"}) {
    SyntheticImage image;
    image.addProgram(PT_LOAD, PF_R | PF_X, 0, 0x100);
    auto header = image.get<Elf64_Ehdr>(0);
    if (std::strcmp(damage, "magic") == 0) header.e_ident[EI_MAG1] = 'X';
    if (std::strcmp(damage, "class") == 0) header.e_ident[EI_CLASS] = ELFCLASS32;
    if (std::strcmp(damage, "entry size") == 0) header.e_phentsize = 8;
    image.put(0, header);
    const ZIRCRSBinaryImageDetails details = image.details();
    EXPECT_EQ(details.node.baseAddress, 0u) << damage;
    EXPECT_EQ(details.node.size, 0u) << damage;
  }
  {
    // 65535 program headers claimed, nearly all of them readable (zeroes): the walk is bounded.
    SyntheticImage image;
    auto header = image.get<Elf64_Ehdr>(0);
    header.e_phnum = 0xffff;
    image.put(0, header);
    std::size_t reads = 0;
    image.details(&reads);
    EXPECT_LE(reads, 1u + 256u);
  }
  {
    // Headers that lie past the image's readable bytes end the walk without harm.
    SyntheticImage image;
    auto header = image.get<Elf64_Ehdr>(0);
    // e_phoff near UINT64_MAX puts the table past any readable byte, where the reader refuses; the
    // base is still set, but the size stays 0.
    header.e_phoff = UINT64_MAX - 8;
    header.e_phnum = 3;
    image.put(0, header);
    const ZIRCRSBinaryImageDetails details = image.details();
    EXPECT_EQ(details.node.baseAddress, SyntheticImage::base);
    EXPECT_EQ(details.node.size, 0u);
  }
  // A slice whose header address lies within the first page leaves baseAddress at 0.
  ZIRCRSBinaryImageDetails below{};
  below.slice = ZIRCRSMachOSliceFromHeader(reinterpret_cast<const void*>(4095));
  ZIRCRSBinaryImageFillInImageDetails(&below);
  EXPECT_EQ(below.node.baseAddress, 0u);
}

// Section look-up by segment and section name does not succeed for the loaded ELF program; the
// outputs, preset to 1, must all come back as 0, and a null slice is refused as well.
TEST(ZIRCRSBinaryImageTest, SectionsCannotBeFoundByNameInALoadedELFImage) {
  const ZIRCRSMachOSliceRecord slice = ZIRCRSMachOMainExecutableSlice();
  std::uintptr_t address = 1;
  std::uint64_t size = 1;
  std::uint64_t offset = 1;
  EXPECT_FALSE(
      ZIRCRSBinaryImageFindSection(&slice, "__TEXT", "__eh_frame", &address, &size, &offset));
  EXPECT_EQ(address + size + offset, 0u);
  EXPECT_FALSE(
      ZIRCRSBinaryImageFindSection(nullptr, "__TEXT", "__eh_frame", &address, &size, &offset));
}

// ---- The live table and its log -----------------------------------------------------------

// An initialised capture context of the test's own, with its diagnostic log and binary-image log
// in a folder of the test and an empty table; the context that was there before comes back
// after.
class BinaryImageContextScope {
 public:
  // The global context is saved by value and restored in the destructor. The read-only context
  // points at the two path strings, which live as long as the scope. A binary-image file
  // descriptor of -1 marks the log as not yet open, so the first event opens it at imagesPath_.
  explicit BinaryImageContextScope(const std::filesystem::path& folder)
      : logPath_((folder / "sdk.log").string()),
        imagesPath_((folder / "binary_images.clsrecord").string()), saved_(_zircrs_context),
        writable_(std::make_unique<ZIRCRSWritableContext>()) {
    readonly_.initialized = true;
    readonly_.logPath = logPath_.c_str();
    readonly_.binaryImagePath = imagesPath_.c_str();
    writable_->internalLogging = {-1, 1};
    writable_->binaryImage.file.fd = -1;
    _zircrs_context.readonly = &readonly_;
    _zircrs_context.writable = writable_.get();
  }
  ~BinaryImageContextScope() {
    // The global context is restored before the descriptors are closed, so no use of the global
    // context during teardown reaches this scope's context.
    _zircrs_context = saved_;
    if (writable_->internalLogging.logFd >= 0) ::close(writable_->internalLogging.logFd);
    if (ZIRCRSFileIsOpen(&writable_->binaryImage.file))
      ZIRCRSFileClose(&writable_->binaryImage.file);
  }
  BinaryImageContextScope(const BinaryImageContextScope&) = delete;
  BinaryImageContextScope& operator=(const BinaryImageContextScope&) = delete;

  ZIRCRSReadOnlyContext& readonly() { return readonly_; }
  ZIRCRSFile* imagesLog() { return &writable_->binaryImage.file; }
  const ZIRCRSBinaryImageNode& node(std::size_t slot) const {
    return writable_->binaryImage.nodes[slot];
  }
  std::string diagnosticLog() const { return readWholeOrEmpty(logPath_); }
  std::vector<std::string> imageLines() const {
    std::vector<std::string> lines;
    std::istringstream text(readWholeOrEmpty(imagesPath_));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Both files appear only once something is written to them, so a missing file reads as empty.
  static std::string readWholeOrEmpty(const std::string& path) {
    return std::filesystem::exists(path) ? readWhole(path) : "";
  }

  std::string logPath_;
  std::string imagesPath_;
  ZIRCRSContext saved_;
  ZIRCRSReadOnlyContext readonly_{};
  std::unique_ptr<ZIRCRSWritableContext> writable_;
};

// 32 hex digits; the memcpy below copies sizeof, which includes the terminating NUL.
constexpr char kSyntheticUUID[] = "00112233445566778899aabbccddeeff";

std::unique_ptr<ZIRCRSBinaryImageChange> syntheticChange(bool load, std::uintptr_t base,
                                                         std::uint64_t size,
                                                         std::optional<std::string> path) {
  auto change = std::make_unique<ZIRCRSBinaryImageChange>();
  std::memcpy(change->details.uuidString, kSyntheticUUID, sizeof kSyntheticUUID);
  // The third field is the eh_frame address, base + 0x100, as the look-up test checks; the last
  // two stay 0.
  change->details.node = {base, size, base + 0x100, 0, 0};
  change->load = load;
  change->path = std::move(path);
  return change;
}

// Builds the exact line the log should hold; bundleFields goes between path and uuid and brings
// its own trailing comma, so an empty value adds nothing.
std::string imageLine(const char* section, const std::string& path, std::uintptr_t base,
                      std::uint64_t size, const std::string& bundleFields = "") {
  return std::string("{\"") + section + "\":{\"path\":\"" + path + "\"," + bundleFields +
         "\"uuid\":\"" + kSyntheticUUID + "\",\"base\":" + std::to_string(base) +
         ",\"size\":" + std::to_string(size) + "}}";
}

class ZIRCRSBinaryImageTableTest : public testing_support::TemporaryHomeTest {
 protected:
  BinaryImageContextScope context_{home_.path()};
};

// Slots fill in load order: libfirst takes 0 and libnext takes 1. base + 0x2fff is the last byte
// of the 0x3000 extent and base + 0x3000 the first byte past it. A null output is refused.
TEST_F(ZIRCRSBinaryImageTableTest, AddressInAnImageFindsItUntilItIsUnloaded) {
  const std::uintptr_t base = 0x7f0000100000;
  ZIRCRSBinaryImageStoreNode(syntheticChange(true, base, 0x3000, "/usr/lib/libfirst.so"));
  ZIRCRSBinaryImageStoreNode(syntheticChange(true, base + 0x10000, 0x1000, "/usr/lib/libnext.so"));

  ZIRCRSBinaryImageNode found{};
  ASSERT_TRUE(ZIRCRSBinaryImageSafeFindImageForAddress(base + 0x2fff, &found));
  EXPECT_EQ(found.baseAddress, base);
  EXPECT_EQ(found.size, 0x3000u);
  EXPECT_EQ(found.ehFrame, base + 0x100);
  EXPECT_FALSE(ZIRCRSBinaryImageSafeHasUnwindInfo(&found));
  ASSERT_TRUE(ZIRCRSBinaryImageSafeFindImageForAddress(base + 0x10000, &found));
  EXPECT_EQ(found.baseAddress, base + 0x10000);
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(base + 0x3000, &found)) << "just past";
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(base - 1, &found));
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(0, &found));
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(base, nullptr));

  // The unloaded image keeps its slot, with no extent and no tables; the next load never
  // takes that slot.
  ZIRCRSBinaryImageStoreNode(syntheticChange(false, base, 0x3000, "/usr/lib/libfirst.so"));
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(base + 0x10, &found));
  EXPECT_EQ(context_.node(0).baseAddress, base);
  EXPECT_EQ(context_.node(0).size, 0u);
  EXPECT_EQ(context_.node(0).ehFrame, 0u);
  // The reload of the same address takes slot 2, after both earlier slots.
  ZIRCRSBinaryImageStoreNode(syntheticChange(true, base, 0x3000, "/usr/lib/libagain.so"));
  EXPECT_EQ(context_.node(2).baseAddress, base);
  ASSERT_TRUE(ZIRCRSBinaryImageSafeFindImageForAddress(base + 0x10, &found));
  // Its unload empties its own slot, not the old one at the same address.
  ZIRCRSBinaryImageStoreNode(syntheticChange(false, base, 0x3000, "/usr/lib/libagain.so"));
  EXPECT_EQ(context_.node(2).size, 0u);
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(base + 0x10, &found));

  // An unload of an image never loaded finds no slot.
  ZIRCRSBinaryImageStoreNode(syntheticChange(false, 0x5000, 0x10, "/usr/lib/libnever.so"));
  // The unmatched unload is reported in hex in the diagnostic log, yet it still appears as a line
  // in the image log below.
  EXPECT_NE(context_.diagnosticLog().find("Error: Unable to track a unloaded node 0x5000\n"),
            std::string::npos)
      << context_.diagnosticLog();

  // Every event, tracked in the table or not, becomes one line in the order it came.
  EXPECT_EQ(context_.imageLines(),
            (std::vector<std::string>{
                imageLine("load", "/usr/lib/libfirst.so", base, 0x3000),
                imageLine("load", "/usr/lib/libnext.so", base + 0x10000, 0x1000),
                imageLine("unload", "/usr/lib/libfirst.so", base, 0x3000),
                imageLine("load", "/usr/lib/libagain.so", base, 0x3000),
                imageLine("unload", "/usr/lib/libagain.so", base, 0x3000),
                imageLine("unload", "/usr/lib/libnever.so", 0x5000, 0x10),
            }));

  // With the context marked uninitialised, even an address inside a tracked image is not found.
  context_.readonly().initialized = false;
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(base + 0x10000, &found))
      << "nothing is looked up before the context is set up";
}

// The crash-time walk also runs for an on-demand record, after which the process goes on: an
// image it put in the table, reported by the queue's next scan, keeps its one slot, and its
// unload then leaves nothing behind that a later image at the same place could be taken for.
TEST_F(ZIRCRSBinaryImageTableTest, ALoadTheCrashTimeWalkTrackedAlreadyTakesNoSecondSlot) {
  // Counts the slots whose base matches, over the whole table, so a second slot taken by the same
  // image would show up as 2.
  const auto slotsHolding = [&](std::uintptr_t base) {
    int count = 0;
    for (std::size_t i = 0; i < kZIRCRSBinaryImageNodeCount; ++i) {
      if (context_.node(i).baseAddress == base) ++count;
    }
    return count;
  };
  // The crash-time walk fills the table starting at slot 0, and the test reads that first walked
  // image from there.
  ASSERT_GT(ZIRCRSBinaryImageRecordCrashTimeImages(), 0u);
  const ZIRCRSBinaryImageNode walked = context_.node(0);
  ASSERT_GT(walked.size, 0u);

  // The reported load carries the walked node itself, so it matches the slot the walk already
  // filled instead of taking a new one.
  auto load = syntheticChange(true, walked.baseAddress, walked.size, "/usr/lib/libwalked.so");
  load->details.node = walked;
  ZIRCRSBinaryImageStoreNode(std::move(load));
  EXPECT_EQ(slotsHolding(walked.baseAddress), 1);

  ZIRCRSBinaryImageStoreNode(
      syntheticChange(false, walked.baseAddress, walked.size, "/usr/lib/libwalked.so"));
  ZIRCRSBinaryImageNode found{};
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(walked.baseAddress, &found));
}

// A crash may stop the queue's thread inside a line; the crash-time walk then appends its own
// lines to the log through a descriptor of its own, and the queue's thread may go on before the
// process ends. Every line of the log still reads back: the queue's is there whole, after the
// walk's, none of which lands inside it.
TEST_F(ZIRCRSBinaryImageTableTest, ALineTheQueueIsStoppedInsideStaysWholeAroundTheWalksLines) {
  bool didOpen = false;
  // The log is opened first, so the partial line below goes to the queue's own descriptor.
  ASSERT_TRUE(ZIRCRSBinaryImageOpenIfNeeded(&didOpen));
  const std::uintptr_t base = 0x7f0000100000;
  const auto stopped = syntheticChange(true, base, 0x3000, "/usr/lib/libstopped.so");
  // What ZIRCRSBinaryImageWriteEvent writes of the line before the crash stops its thread...
  ZIRCRSFile* log = context_.imagesLog();
  // Only the section, the object and the path are written before the walk runs; the rest of the
  // line follows it.
  ZIRCRSFileBeginSection(log, "load");
  ZIRCRSFileBeginObject(log);
  ZIRCRSFileWriteKeyString(log, "path", stopped->path->c_str());
  const std::size_t walked = ZIRCRSBinaryImageRecordCrashTimeImages();
  ASSERT_GT(walked, 0u);
  // ...and the rest, once it goes on.
  ZIRCRSBinaryImageRecordDetails(log, &stopped->details);
  ZIRCRSFileEndObject(log);
  ZIRCRSFileEndSection(log);
  ZIRCRSFileFlush(log);

  const std::vector<std::string> lines = context_.imageLines();
  // The walk's lines all come first, one per walked image, each valid JSON with a numeric load
  // base; only after them comes the queue's line, whole and intact.
  ASSERT_EQ(lines.size(), walked + 1) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < walked; ++i) {
    const std::optional<platform::Value> line = platform::json::parse(lines[i]);
    ASSERT_TRUE(line.has_value()) << lines[i];
    EXPECT_TRUE((*line)["load"]["base"].asUInt().has_value()) << lines[i];
  }
  EXPECT_EQ(lines.back(), imageLine("load", "/usr/lib/libstopped.so", base, 0x3000));
}

// 1025 loads at bases 0x10000 apart: slots hold the first 1024 (indices 0 through 1023), and the
// one with index 1024 only draws a single warning.
TEST_F(ZIRCRSBinaryImageTableTest, The1025thImageIsNotTrackedButStillLogged) {
  const std::uintptr_t first = 0x7f0000000000;
  auto baseOf = [&](std::size_t i) { return first + i * 0x10000; };
  for (std::size_t i = 0; i < 1025; ++i) {
    ZIRCRSBinaryImageStoreNode(
        syntheticChange(true, baseOf(i), 0x1000, "/usr/lib/lib" + std::to_string(i) + ".so"));
  }

  ZIRCRSBinaryImageNode found{};
  ASSERT_TRUE(ZIRCRSBinaryImageSafeFindImageForAddress(baseOf(1023) + 1, &found));
  EXPECT_EQ(found.baseAddress, baseOf(1023));
  EXPECT_FALSE(ZIRCRSBinaryImageSafeFindImageForAddress(baseOf(1024) + 1, &found));

  const std::string log = context_.diagnosticLog();
  // Exactly one warning matches, and it names the untracked base in lower-case hex, with no
  // leading zeros, ending the line.
  const std::regex untracked("WARN  \\[\\w+:\\d+\\] Error: Unable to track a loaded node 0x");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), untracked),
                          std::sregex_iterator()),
            1)
      << log;
  std::ostringstream expectedBase;
  expectedBase << std::hex << baseOf(1024);
  EXPECT_NE(log.find("loaded node 0x" + expectedBase.str() + "\n"), std::string::npos) << log;

  // The untracked image is still written to the log, as its last line.
  const std::vector<std::string> lines = context_.imageLines();
  ASSERT_EQ(lines.size(), 1025u);
  EXPECT_EQ(lines.back(), imageLine("load", "/usr/lib/lib1024.so", baseOf(1024), 0x1000));
}

TEST_F(ZIRCRSBinaryImageTableTest, FrameworkImagesOutsideTheSystemCarryTheirBundlesFields) {
  const std::filesystem::path apps = home_.path() / "Applications";
  // Writes Info.plist at the framework bundle's root and returns the image path under Versions/A,
  // where the bundle fields are looked up.
  const auto makeFramework = [&](const std::string& name, platform::Dictionary info) {
    const std::filesystem::path bundle =
        apps / "Vilmo.app/Contents/Frameworks" / (name + ".framework");
    std::filesystem::create_directories(bundle / "Versions/A");
    EXPECT_TRUE(platform::plist::writeFile(platform::Value(std::move(info)),
                                           (bundle / "Info.plist").string(),
                                           platform::plist::Format::XML));
    return (bundle / "Versions/A" / name).string();
  };
  platform::Dictionary full;
  full.set("CFBundleIdentifier", "com.example.Kit");
  full.set("CFBundleVersion", "412");
  full.set("CFBundleShortVersionString", "4.1.2");
  const std::string kit = makeFramework("Kit", full);
  platform::Dictionary partial;
  partial.set("CFBundleIdentifier", "");
  partial.set("CFBundleVersion", "7");
  const std::string bare = makeFramework("Bare", partial);
  const std::string missing =
      (apps / "Vilmo.app/Contents/Frameworks/Gone.framework/Versions/A/Gone").string();

  struct Case {
    std::string path;
    std::string fields;
  };
  // Kit carries all three fields. Bare's empty identifier is dropped and only its version kept.
  // Gone has no bundle on disk. A path under /System and a plain library path get no fields.
  const Case cases[] = {
      {kit, "\"bundle_id\":\"com.example.Kit\",\"build_version\":\"412\","
            "\"display_version\":\"4.1.2\","},
      // Empty or absent fields are left out.
      {bare, "\"build_version\":\"7\","},
      {missing, ""},
      {"/System/Library/Frameworks/Kit.framework/Versions/A/Kit", ""},
      {"/usr/lib/x86_64-linux-gnu/libz.so.1", ""},
  };
  std::uintptr_t base = 0x7f0000000000;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // The bases run from first + 0x10000 to first + 0x50000, so base - 0x40000 after the loop is
    // Kit's base, the first case's.
    base += 0x10000;
    ZIRCRSBinaryImageStoreNode(syntheticChange(true, base, 0x1000, c.path));
    expected.push_back(imageLine("load", c.path, base, 0x1000, c.fields));
  }
  // Unloads never carry them.
  ZIRCRSBinaryImageStoreNode(syntheticChange(false, base - 0x40000, 0x1000, kit));
  expected.push_back(imageLine("unload", kit, base - 0x40000, 0x1000));
  EXPECT_EQ(context_.imageLines(), expected);
}

TEST_F(ZIRCRSBinaryImageTableTest, VdsoHasANullPathAndTheLogStaysOpenWhileTheCallerKeepsIt) {
  // An image with no path, such as the vDSO, writes "path":null; its base 0x7fff00000000 is
  // 140733193388032 in the decimal the line uses.
  auto vdso = syntheticChange(true, 0x7fff00000000, 0x1000, std::nullopt);
  bool didOpen = false;
  // didOpen is true only on the call that actually opens the log; the later call finds it already
  // open, and a null didOpen is refused.
  ASSERT_TRUE(ZIRCRSBinaryImageOpenIfNeeded(&didOpen));
  EXPECT_TRUE(didOpen);
  ZIRCRSBinaryImageStoreNode(std::move(vdso));
  ASSERT_TRUE(ZIRCRSBinaryImageOpenIfNeeded(&didOpen)) << "still open after the event";
  EXPECT_FALSE(didOpen);
  EXPECT_FALSE(ZIRCRSBinaryImageOpenIfNeeded(nullptr));
  EXPECT_EQ(context_.imageLines(),
            (std::vector<std::string>{"{\"load\":{\"path\":null,\"uuid\":\"" +
                                      std::string(kSyntheticUUID) +
                                      "\",\"base\":140733193388032,\"size\":4096}}"}));
}

// ---- The look-up by UUID ------------------------------------------------------------------

TEST(ZIRCRSBinaryImageTest, ImageIsFoundByItsUUIDAmongTheLoadedOnes) {
  testing_support::TemporaryHome home;
  crash_test_support::DiagnosticLogScope log(home.path());
  const std::string uuid = uuidOfTheProgramsFile();
  ASSERT_EQ(uuid.size(), 32u);
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&readWhole), &info), 0);

  ZIRCRSBinaryImageDetails details{};
  // The look-up walks the loaded images for this program's own identity; the details must give the
  // same base as dladdr and an extent that reaches past the test's code.
  ASSERT_TRUE(ZIRCRSBinaryImageFindImageForUUID(uuid.c_str(), &details));
  EXPECT_EQ(details.uuidString, uuid);
  EXPECT_EQ(details.node.baseAddress, reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  EXPECT_GT(details.node.baseAddress + details.node.size,
            reinterpret_cast<std::uintptr_t>(&readWhole))
      << "the program's code lies within the extent";

  // An unknown UUID is simply not found, while the null UUID and the null output each log "null
  // input", making two lines in all.
  EXPECT_FALSE(ZIRCRSBinaryImageFindImageForUUID("ffffffffffffffffffffffffffffffff", &details));
  EXPECT_FALSE(ZIRCRSBinaryImageFindImageForUUID(nullptr, &details));
  EXPECT_FALSE(ZIRCRSBinaryImageFindImageForUUID(uuid.c_str(), nullptr));
  const std::regex nullInput("WARN  \\[\\w+:\\d+\\] null input\n");
  const std::string contents = log.contents();
  EXPECT_EQ(std::distance(std::sregex_iterator(contents.begin(), contents.end(), nullInput),
                          std::sregex_iterator()),
            2)
      << contents;
}

}  // namespace zircrs_binary_image_test
