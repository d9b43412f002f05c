// The Mach-O reader: fat and thin files built by a real linker (fixtures/macho, made by
// tools/make-macho-fixtures.sh), the architecture names, the decoded load commands, the classes
// over them, and hostile bytes that must be refused without a read past their end (the buffers
// are exactly as long as their bytes, so AddressSanitizer sees any such read).
#include "crash/capture/ZIRCRSMachO.h"

#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/plist.h"
#include "tests/support/temp_home.h"

namespace zircrs_macho_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

const fs::path kFixtures = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho";

// The UUIDs the linker wrote, as its own dump tool shows them with dashes and upper case.
constexpr const char* kX86UUID = "4c4c444755553144a1c10388c3ec5abe";    // 4C4C4447-5555-3144-...
constexpr const char* kArm64UUID = "4c4c44c955553144a1d30b6c0692d5ab";  // 4C4C44C9-5555-3144-...
constexpr const char* kThinUUID = "4c4c446d55553144a13283d8693104ca";   // 4C4C446D-5555-3144-...
// SHA-1 of kArm64UUID followed by kX86UUID (python3's hashlib).
constexpr const char* kFatInstanceIdentifier = "76ba13cec0dcb0c4b4aa63560c0b3d487788fe31";

constexpr std::int32_t kX86_64 = 0x01000007;
constexpr std::int32_t kArm64 = 0x0100000C;

std::string versionText(const ZIRCRSMachOVersion& version) {
  return ZIRCRSMachOVersionString(&version).value_or("none");
}

// A thin 64-bit slice put together word by word.
class SliceBytes {
 public:
  explicit SliceBytes(std::uint32_t commandCount, std::uint32_t commandBytes) {
    for (std::uint32_t word :
         {0xFEEDFACFu, 0x01000007u, 3u, 2u, commandCount, commandBytes, 0u, 0u})
      append(word);
  }
  SliceBytes& append(std::uint32_t word) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&word);
    bytes_.insert(bytes_.end(), bytes, bytes + 4);
    return *this;
  }
  SliceBytes& command(std::uint32_t type, std::uint32_t size, std::uint32_t payloadWords) {
    append(type).append(size);
    for (std::uint32_t i = 0; i < payloadWords; ++i) append(0x11111111u * (i + 1));
    return *this;
  }
  SliceBytes& text(const char* text, std::size_t length) {
    bytes_.insert(bytes_.end(), text, text + length);
    return *this;
  }
  // An exact copy: no spare capacity after the bytes, where a read past them would go unseen.
  std::vector<std::uint8_t> take() const { return {bytes_.begin(), bytes_.end()}; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The commands a walk over exactly these bytes delivers: (type, size).
std::vector<std::pair<std::uint32_t, std::uint32_t>> walk(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  ZIRCRSMachOForEachSliceAt(bytes.data(), bytes.size(), [&](ZIRCRSMachOSliceRecord* slice) {
    ZIRCRSMachOSliceForEachLoadCommand(slice, [&](std::uint32_t type, std::uint32_t size,
                                                  const void*) { seen.emplace_back(type, size); });
  });
  return seen;
}

class ZIRCRSMachOFileTest : public ::testing::Test {
 protected:
  void TearDown() override { ZIRCRSMachOFileClose(&file_); }

  ZIRCRSMachOFile file_{-1, 0, nullptr};
  testing_support::TemporaryHome home_;
};

TEST_F(ZIRCRSMachOFileTest, FatFileGivesEachEntrysSliceWithItsBigEndianFields) {
  // The tiny-fat fixture holds two slices, x86_64 then arm64, each behind a big-endian fat entry.
  ASSERT_TRUE(ZIRCRSMachOFileOpen(&file_, (kFixtures / "tiny-fat").c_str()));
  std::vector<ZIRCRSMachOSliceRecord> slices;
  ZIRCRSMachOFileForEachSlice(&file_,
                              [&](ZIRCRSMachOSliceRecord* slice) { slices.push_back(*slice); });
  // Both fat entries lie within the file, so both slices are delivered, in the order the entries
  // are stored.
  ASSERT_EQ(slices.size(), 2u);
  const auto* base = static_cast<const std::uint8_t*>(file_.mappedFile);
  // The entries as the file stores them: 01000007 80000003 00001000 00002078 and
  // 0100000c 00000000 00004000 000041a0.
  EXPECT_EQ(static_cast<const std::uint8_t*>(slices[0].startAddress) - base, 0x1000);
  EXPECT_EQ(slices[0].cputype, kX86_64);
  // The subtype keeps its high capability bit exactly as stored. Only the architecture name lookup
  // ignores that bit.
  EXPECT_EQ(static_cast<std::uint32_t>(slices[0].cpusubtype), 0x80000003u);
  EXPECT_EQ(slices[0].size, 0x2078u);
  EXPECT_EQ(static_cast<const std::uint8_t*>(slices[1].startAddress) - base, 0x4000);
  EXPECT_EQ(slices[1].cputype, kArm64);
  EXPECT_EQ(slices[1].cpusubtype, 0);
  EXPECT_EQ(slices[1].size, 0x41a0u);
  EXPECT_STREQ(ZIRCRSMachOSliceArchName(&slices[0]), "x86_64");
  EXPECT_STREQ(ZIRCRSMachOSliceArchName(&slices[1]), "arm64");
  // The record only needs its CPU type to answer this, so the copy made in the callback is enough.
  EXPECT_TRUE(ZIRCRSMachOSliceHas64BitABI(&slices[0]));

  // Each slice's own header starts its load commands, and its UUID is read from them.
  std::vector<std::string> uuids;
  // The records were copied out of the callback, but they still point into file_'s mapping. That
  // mapping stays open until TearDown.
  for (ZIRCRSMachOSliceRecord& slice : slices) {
    ZIRCRSMachOSliceForEachLoadCommand(
        &slice, [&](std::uint32_t type, std::uint32_t size, const void* command) {
          if (type == ZIRCRSMachOCommandUUID) {
            EXPECT_EQ(size, 24u);
            // A UUID command is 24 bytes: an 8-byte command header and 16 UUID bytes. The bytes
            // become 32 lowercase hex digits.
            uuids.push_back(ZIRCRSMachOUUIDString(ZIRCRSMachOUUIDBytes(command)));
          }
        });
  }
  // The UUIDs follow slice order, so the x86_64 one comes first.
  EXPECT_THAT(uuids, ElementsAre(kX86UUID, kArm64UUID));
}

TEST_F(ZIRCRSMachOFileTest, ThinFileDecodesVersionLibraryAndUUID) {
  ASSERT_TRUE(ZIRCRSMachOFileOpen(&file_, (kFixtures / "tiny-x86_64").c_str()));
  int sliceCount = 0;
  std::vector<std::string> libraries;
  std::string minimum, sdk, uuid;
  // The flag starts true so that a fixture with no encryption command leaves it untouched. The
  // final check relies on that.
  bool encrypted = true;
  ZIRCRSMachOFileForEachSlice(&file_, [&](ZIRCRSMachOSliceRecord* slice) {
    ++sliceCount;
    // A thin file's only slice begins at the very start of the mapping.
    EXPECT_EQ(slice->startAddress, file_.mappedFile);
    EXPECT_EQ(slice->cputype, kX86_64);
    std::uint32_t count = 0;
    std::uint64_t bytes = 0;
    // Returns the start of the load commands and fills in their count and total byte size. It is
    // non-null here because the header is well formed.
    EXPECT_NE(ZIRCRSMachOSliceLoadCommands(slice, &count, &bytes), nullptr);
    EXPECT_EQ(count, 14u);  // the linker's dump lists fourteen
    ZIRCRSMachOSliceForEachLoadCommand(
        slice, [&](std::uint32_t type, std::uint32_t, const void* command) {
          if (type == ZIRCRSMachOCommandVersionMinMacOS) {
            minimum = versionText(ZIRCRSMachOMinOSVersion(command));
            sdk = versionText(ZIRCRSMachOSDKVersion(command));
          } else if (type == ZIRCRSMachOCommandLoadDylib) {
            // The name is read at the offset the dylib command itself gives. The fixture links
            // exactly one library.
            libraries.emplace_back(ZIRCRSMachODylibName(command));
          } else if (type == ZIRCRSMachOCommandUUID) {
            uuid = ZIRCRSMachOUUIDString(ZIRCRSMachOUUIDBytes(command));
          } else if (type == ZIRCRSMachOCommandEncryptionInfo64) {
            encrypted = ZIRCRSMachOIsEncrypted(command);
          }
        });
  });
  EXPECT_EQ(sliceCount, 1);
  EXPECT_EQ(minimum, "10.13.0");
  EXPECT_EQ(sdk, "10.15.0");
  EXPECT_THAT(libraries, ElementsAre("/usr/lib/libtiny.dylib"));
  EXPECT_EQ(uuid, kThinUUID);
  EXPECT_TRUE(encrypted) << "the fixture has no encryption command, so this stays untouched";
}

TEST_F(ZIRCRSMachOFileTest, SectionsAreFoundByTheirSegmentAndSectionNames) {
  ASSERT_TRUE(ZIRCRSMachOFileOpen(&file_, (kFixtures / "unwind-x86_64").c_str()));
  // A slice spanning the whole mapping with cputype and cpusubtype 0. Section lookup here depends
  // on the bytes and their size, not on those two fields.
  ZIRCRSMachOSliceRecord slice{file_.mappedFile, 0, 0, file_.mappedSize};
  const auto* base = static_cast<const std::uint8_t*>(file_.mappedFile);
  // As the linker suite's otool -l lists them: offset 968, size 0x104c; offset 5144, size 0x130.
  const void* bytes = nullptr;
  std::uint64_t size = 0;
  ASSERT_TRUE(ZIRCRSMachOSliceFindSection(&slice, "__TEXT", "__unwind_info", &bytes, &size));
  EXPECT_EQ(static_cast<const std::uint8_t*>(bytes) - base, 968);
  EXPECT_EQ(size, 0x104cu);
  ASSERT_TRUE(ZIRCRSMachOSliceFindSection(&slice, "__TEXT", "__eh_frame", &bytes, &size));
  EXPECT_EQ(static_cast<const std::uint8_t*>(bytes) - base, 5144);
  EXPECT_EQ(size, 0x130u);

  // Both names must match. The right section name in the wrong segment is not found.
  EXPECT_FALSE(ZIRCRSMachOSliceFindSection(&slice, "__DATA", "__unwind_info", &bytes, &size));
  // "__unwind" is a prefix of "__unwind_info", so this shows names are not matched by prefix.
  EXPECT_FALSE(ZIRCRSMachOSliceFindSection(&slice, "__TEXT", "__unwind", &bytes, &size));
  // A miss resets both outputs to nullptr and 0, even though the earlier successful call had set
  // them.
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  // In memory a section's file offset means nothing.
  ZIRCRSMachOSliceRecord inMemory = ZIRCRSMachOSliceFromHeader(file_.mappedFile);
  // The header and names are the same as above, yet no lookup succeeds on a record built by
  // ZIRCRSMachOSliceFromHeader.
  EXPECT_FALSE(ZIRCRSMachOSliceFindSection(&inMemory, "__TEXT", "__unwind_info", &bytes, &size));
}

TEST_F(ZIRCRSMachOFileTest, OnlyRegularFilesOfSixteenBytesOrMoreAreMapped) {
  // Files are made inside the temporary home, so each test starts with none of them.
  const fs::path dir = home_.path();
  // Fifteen bytes, one short of the sixteen an open needs.
  std::ofstream(dir / "fifteen", std::ios::binary) << std::string(15, 'x');
  std::ofstream(dir / "sixteen", std::ios::binary) << std::string(16, 'x');
  // A named pipe exists on disk but is not a regular file, so it must be refused just like the
  // missing path.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* name : {"fifteen", "missing", "pipe"}) {
    EXPECT_FALSE(ZIRCRSMachOFileOpen(&file_, (dir / name).c_str())) << name;
    // A failed open leaves the record in its closed state: fd -1 and no mapping.
    EXPECT_EQ(file_.fd, -1) << name;
    EXPECT_EQ(file_.mappedFile, nullptr) << name;
  }
  // A directory is refused, and a null path fails too.
  EXPECT_FALSE(ZIRCRSMachOFileOpen(&file_, dir.c_str())) << "a directory";
  EXPECT_FALSE(ZIRCRSMachOFileOpen(&file_, nullptr));
  // Exactly 16 bytes is the smallest size that is accepted and mapped.
  ASSERT_TRUE(ZIRCRSMachOFileOpen(&file_, (dir / "sixteen").c_str()));
  EXPECT_EQ(file_.mappedSize, 16u);
  EXPECT_GE(file_.fd, 0);

  // Nothing else of the test's is open once the file is closed.
  ZIRCRSMachOFileClose(&file_);
  EXPECT_EQ(file_.fd, -1);
  EXPECT_EQ(file_.mappedFile, nullptr);
}

TEST(ZIRCRSMachOTest, ArchitectureNamesComeFromTheSpecialCasesThenTheTable) {
  struct Case {
    std::int32_t cputype;
    std::uint32_t cpusubtype;
    const char* name;
  };
  // The cases mix the special cases (armv7s, armv7k, arm64e, x86_64h) with table entries and
  // fallbacks. The subtype field is unsigned so 0x80000003 can be written as it is.
  const Case cases[] = {
      {12, 11, "armv7s"},
      {12, 12, "armv7k"},
      {kArm64, 2, "arm64e"},
      {kArm64, 0, "arm64"},
      {kArm64, 1, "arm64v8"},  // not a special case: the table's entry
      {kX86_64, 3, "x86_64"},
      {kX86_64, 0x80000003u, "x86_64"},  // capability bits ignored
      {kX86_64, 8, "x86_64h"},
      {kX86_64, 77, "x86_64"},  // an unknown subtype gives the type's generic name
      {12, 9, "armv7"},
      {7, 3, "i386"},
      {18, 0, "ppc"},
      {0x01000012, 0, "ppc64"},
      {0x0200000C, 1, "arm64_32"},
      {0x42, 0, "unknown"},
      {0, 0, "unknown"},
  };
  for (const Case& c : cases) {
    // Only CPU type and subtype are set. The start address is nullptr and the size 0, so the name
    // comes without touching any bytes.
    const ZIRCRSMachOSliceRecord slice{nullptr, c.cputype, static_cast<std::int32_t>(c.cpusubtype),
                                       0};
    EXPECT_STREQ(ZIRCRSMachOSliceArchName(&slice), c.name) << c.cputype << "/" << c.cpusubtype;
  }
  // A null record gives "unknown" instead of failing.
  EXPECT_STREQ(ZIRCRSMachOSliceArchName(nullptr), "unknown");
}

TEST(ZIRCRSMachOTest, TextsOfUUIDsAndVersions) {
  // Each byte is printed in order as two lowercase hex digits, leading zeros kept, with no dashes.
  const std::uint8_t bytes[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
                                  0x0A, 0xBC, 0xDE, 0xF0, 0x00, 0x00, 0x00, 0xFF};
  EXPECT_EQ(ZIRCRSMachOUUIDString(bytes), "abcdef01234567890abcdef0000000ff");
  // No bytes gives empty text, while a null version gives no text at all: the two functions return
  // different types.
  EXPECT_EQ(ZIRCRSMachOUUIDString(nullptr), "");
  // Each part is printed in plain decimal, 255 included, and the parts are joined by dots.
  const ZIRCRSMachOVersion version{10, 13, 255};
  EXPECT_EQ(ZIRCRSMachOVersionString(&version), "10.13.255");
  EXPECT_EQ(ZIRCRSMachOVersionString(nullptr), std::nullopt);
}

TEST(ZIRCRSMachOTest, MainExecutableIsThisELFProgramWithoutLoadCommands) {
  // The main executable here is an ELF file, so the slice's bytes start with the ELF magic rather
  // than a Mach-O header.
  ZIRCRSMachOSliceRecord slice = ZIRCRSMachOMainExecutableSlice();
  ASSERT_NE(slice.startAddress, nullptr);
  EXPECT_EQ(std::memcmp(slice.startAddress,
                        "\x7f"
                        "ELF",
                        4),
            0);
#if defined(__x86_64__)
  // The running program is reported with the x86_64 CPU type and subtype 3, so the name lookup
  // gives x86_64.
  EXPECT_EQ(slice.cputype, kX86_64);
  EXPECT_EQ(slice.cpusubtype, 3);
  EXPECT_STREQ(ZIRCRSMachOSliceArchName(&slice), "x86_64");
#endif
  // The 7 is only a marker: the call must overwrite it with 0 when it finds no load commands. A
  // null pointer for the byte total is accepted.
  std::uint32_t count = 7;
  EXPECT_EQ(ZIRCRSMachOSliceLoadCommands(&slice, &count, nullptr), nullptr);
  EXPECT_EQ(count, 0u);
  int commands = 0;
  // With no Mach-O header to read, the walk yields no commands at all.
  ZIRCRSMachOSliceForEachLoadCommand(
      &slice, [&](std::uint32_t, std::uint32_t, const void*) { ++commands; });
  EXPECT_EQ(commands, 0);

  // The slice class over the running program gives the same architecture name. It has no UUID,
  // since there is no UUID command to read.
  const auto running = ZIRCRSMachOSlice::runningSlice();
  EXPECT_EQ(running->architectureName(), ZIRCRSMachOSliceArchName(&slice));
  EXPECT_EQ(running->uuid(), std::nullopt);

  // Its file is the running executable's.
  ZIRCRSMachOFile file{-1, 0, nullptr};
  // Maps the running executable's file, whose size must equal what /proc/self/exe reports.
  ASSERT_TRUE(ZIRCRSMachOFileOpenMainExecutable(&file));
  EXPECT_EQ(file.mappedSize, fs::file_size("/proc/self/exe"));
  EXPECT_EQ(std::memcmp(file.mappedFile,
                        "\x7f"
                        "ELF",
                        4),
            0);
  // Closed by hand, because this plain TEST has no fixture TearDown to do it.
  ZIRCRSMachOFileClose(&file);
}

TEST(ZIRCRSMachOTest, ImagePathOfAnAddress) {
  const std::optional<std::string> libc =
      ZIRCRSMachOImagePathOf(reinterpret_cast<const void*>(&gnu_get_libc_version));
  ASSERT_TRUE(libc.has_value());
  EXPECT_NE(libc->find("libc.so"), std::string::npos) << *libc;
  // A function of this test program maps to the program's own path, the target of the
  // /proc/self/exe link.
  EXPECT_EQ(ZIRCRSMachOImagePathOf(reinterpret_cast<const void*>(&walk)),
            fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(ZIRCRSMachOImagePathOf(nullptr), std::nullopt);
  const std::vector<int> heap(4);
  // A heap address belongs to no loaded image, so it gets no path.
  EXPECT_EQ(ZIRCRSMachOImagePathOf(heap.data()), std::nullopt);
}

TEST(ZIRCRSMachOTest, HostileSlicesAreWalkedOnlyWithinTheirBytes) {
  constexpr std::uint32_t kUUID = ZIRCRSMachOCommandUUID;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  // A valid 32-byte header cut to 20 bytes, shorter than the header itself.
  std::vector<std::uint8_t> truncated = SliceBytes(1, 24).take();
  truncated.resize(20);
  // Each expected list is what the walk delivers before it stops: nothing, or a prefix of the
  // commands. For "size 0 after a good one", the 24-byte UUID command is delivered, the next
  // claims size 0, and the walk stops there. The final 8-byte command is never seen, though the
  // count says 3. With sizeofcmds 24, the second command starts past the declared total and is
  // dropped.
  const std::vector<Case> cases = {
      {"a header cut short", truncated, {}},
      {"the header alone, its commands missing", SliceBytes(1, 24).take(), {}},
      {"a command of size 0 after a good one",
       SliceBytes(3, 40).command(kUUID, 24, 4).command(0x2, 0, 2).command(kUUID, 8, 0).take(),
       {{kUUID, 24}}},
      {"a command shorter than its own header", SliceBytes(2, 16).command(0x2, 4, 2).take(), {}},
      {"a size not a multiple of 4", SliceBytes(1, 16).command(0x2, 10, 2).take(), {}},
      {"a command running past the bytes", SliceBytes(1, 16).command(0x2, 64, 2).take(), {}},
      {"a count far beyond the commands",
       SliceBytes(0xFFFFFFFF, 0xFFFFFFFF).command(kUUID, 24, 4).command(0x2, 8, 0).take(),
       {{kUUID, 24}, {0x2, 8}}},
      {"sizeofcmds smaller than the commands",
       SliceBytes(2, 24).command(kUUID, 24, 4).command(0x2, 8, 0).take(),
       {{kUUID, 24}}},
      {"an unknown magic",
       [] {
         // Only the magic's first byte is zeroed. The well-formed UUID command after it stays
         // intact, so the empty result comes from the magic alone.
         auto bytes = SliceBytes(1, 24).command(kUUID, 24, 4).take();
         bytes[0] = 0;
         return bytes;
       }(),
       {}},
  };
  for (const Case& c : cases) {
    // For "a count far beyond", both commands (24 + 8 bytes) fit inside the bytes and the huge
    // declared total. Both are delivered, and the walk then ends at the end of the buffer.
    EXPECT_EQ(walk(c.bytes), c.expected) << c.what;
  }
}

TEST(ZIRCRSMachOTest, DecodersReadOnlyWithinTheirCommand) {
  // Each command is the walk's last, so a read past its size would leave the buffer.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Returns the command pointer the walk delivered last, or nullptr if it delivered none. Each
  // case places its command at the very end of the buffer.
  auto lastCommand = [](const std::vector<std::uint8_t>& bytes) {
    const void* last = nullptr;
    ZIRCRSMachOForEachSliceAt(bytes.data(), bytes.size(), [&](ZIRCRSMachOSliceRecord* slice) {
      ZIRCRSMachOSliceForEachLoadCommand(
          slice, [&](std::uint32_t, std::uint32_t, const void* command) { last = command; });
    });
    return last;
  };
  // The UUID command claims 16 bytes, 8 short of the 24 a UUID needs, so no UUID bytes are
  // returned.
  const auto shortUUID = SliceBytes(1, 16).command(ZIRCRSMachOCommandUUID, 16, 2).take();
  EXPECT_EQ(ZIRCRSMachOUUIDBytes(lastCommand(shortUUID)), nullptr);

  const auto shortVersion = SliceBytes(1, 12).command(0x24, 12, 1).take();
  // The 12-byte command is too short to hold both version words. Both decoders give a version of
  // zeros instead of reading past it.
  EXPECT_EQ(versionText(ZIRCRSMachOMinOSVersion(lastCommand(shortVersion))), "0.0.0");
  EXPECT_EQ(versionText(ZIRCRSMachOSDKVersion(lastCommand(shortVersion))), "0.0.0");
  const auto shortCrypt = SliceBytes(1, 16).command(0x2C, 16, 2).take();
  // A 16-byte command, too short for its encryption field, reads as not encrypted.
  EXPECT_FALSE(ZIRCRSMachOIsEncrypted(lastCommand(shortCrypt)));

  // A library name: offset 24, with or without its NUL inside the command, or an offset past it.
  const auto named = SliceBytes(1, 32)
                         .command(ZIRCRSMachOCommandLoadDylib, 32, 0)
                         .append(24)
                         .append(0)
                         .append(0)
                         .append(0)
                         .text("/lib/a\0", 8)
                         .take();
  // This command is 32 bytes: the header, name offset 24, three zero words, then 8 name bytes
  // "/lib/a" and two NULs. The name therefore ends inside the command.
  EXPECT_STREQ(ZIRCRSMachODylibName(lastCommand(named)), "/lib/a");
  const auto unterminated = SliceBytes(1, 32)
                                .command(ZIRCRSMachOCommandLoadDylib, 32, 0)
                                .append(24)
                                .append(0)
                                .append(0)
                                .append(0)
                                .text("/lib/abc", 8)
                                .take();
  // The same layout filled with eight letters and no NUL before the command's end gives no name.
  EXPECT_EQ(ZIRCRSMachODylibName(lastCommand(unterminated)), nullptr);
  const auto farOffset = SliceBytes(1, 24)
                             .command(ZIRCRSMachOCommandLoadDylib, 24, 0)
                             .append(4096)
                             .append(0)
                             .append(0)
                             .append(0)
                             .take();
  // An offset of 4096 points far outside the 24-byte command, so no name is read.
  EXPECT_EQ(ZIRCRSMachODylibName(lastCommand(farOffset)), nullptr);
}

// A thin slice with one segment command holding one section named __TEXT,__sect (32- or
// 64-bit), its bytes where the section says.
std::vector<std::uint8_t> sliceWithSection(bool wide, std::uint32_t sectionCount,
                                           std::uint32_t offset, std::uint32_t size,
                                           std::uint32_t flags, std::size_t length) {
  std::vector<std::uint8_t> bytes;
  // Appends one word in host byte order.
  auto word = [&](std::uint32_t value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + 4);
  };
  auto name = [&](const char* text) {
    // A field of 16 bytes, unterminated when the name fills it.
    char field[16] = {};
    // Copies at most 16 bytes, so a 16-character name leaves no terminating NUL in the field.
    std::memcpy(field, text, std::min(std::strlen(text), sizeof field));
    bytes.insert(bytes.end(), field, field + sizeof field);
  };
  // The segment command plus one section takes 72 + 80 bytes in 64-bit form and 56 + 68 in 32-bit
  // form. After the 32- or 28-byte header, the section header ends at 184 or 152, both before the
  // 0xF0 the cases use.
  const std::uint32_t commandSize = wide ? 72 + 80 : 56 + 68;
  // The header words are magic, CPU type, subtype 3, file type 2, one command, its size and flags.
  // The 64-bit header adds the reserved word written next.
  for (std::uint32_t value :
       {wide ? 0xFEEDFACFu : 0xFEEDFACEu, wide ? 0x01000007u : 7u, 3u, 2u, 1u, commandSize, 0u}) {
    word(value);
  }
  if (wide) word(0);
  // The segment command's type, in its 64-bit or its 32-bit form.
  word(wide ? 0x19 : 0x1);
  word(commandSize);
  name("__TEXT");
  for (int i = 0; i < (wide ? 8 : 4); ++i) word(0);  // addresses and sizes
  // Maximum and initial protection, then the section count under test, then the segment flags.
  for (std::uint32_t value : {5u, 5u, sectionCount, 0u}) word(value);
  name("__sect");
  name("__TEXT");
  // The section address is two words wide in the 64-bit form and one in the 32-bit form.
  for (int i = 0; i < (wide ? 2 : 1); ++i) word(0x1000);  // address
  // The low word of the size. The wide form adds a zero high word, so sizes stay below 2^32 in
  // both forms.
  word(size);
  if (wide) word(0);
  // Offset, alignment, relocation offset and count, flags, and two reserved words. The wide form
  // adds a third reserved word next.
  for (std::uint32_t value : {offset, 0u, 0u, 0u, flags, 0u, 0u}) word(value);
  if (wide) word(0);
  // Pads with 0xAB up to length so the section's bytes lie inside the slice. A smaller length
  // would cut the bytes instead.
  bytes.resize(length, 0xAB);
  return bytes;
}

TEST(ZIRCRSMachOTest, SectionsOutsideTheSliceAreNotFound) {
  struct Case {
    const char* what;
    std::uint32_t sectionCount;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t flags;
    bool found;
  } const cases[] = {
      {"the section's bytes end the slice", 1, 0xF0, 0x10, 0, true},
      {"a count past the command's room", 9, 0xF0, 0x10, 0, true},
      {"no sections", 0, 0xF0, 0x10, 0, false},
      {"one byte past the slice", 1, 0xF0, 0x11, 0, false},
      {"an offset past the slice", 1, 0x101, 0, 0, false},
      {"a size that wraps around", 1, 0xF0, 0xFFFFFFFF, 0, false},
      {"zero fill", 1, 0xF0, 0x10, 0x1, false},
      {"thread-local zero fill", 1, 0xF0, 0x10, 0x12, false},
  };
  // Every case runs against both header widths, so both segment forms are bounds-checked the same
  // way.
  for (bool wide : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (wide ? ", 64-bit" : ", 32-bit"));
      // Every slice is 0x100 bytes, so a section is found only if offset plus size stays within
      // 0x100. 0xF0 + 0x10 ends exactly at the end; 0xF0 + 0x11 is one past it. With size
      // 0xFFFFFFFF, a 32-bit sum would wrap to 0xEF and look in range, yet the case is refused. A
      // count of 9 still finds the section, because only the one section the command has room for
      // is examined.
      const std::vector<std::uint8_t> bytes =
          sliceWithSection(wide, c.sectionCount, c.offset, c.size, c.flags, 0x100);
      ZIRCRSMachOSliceRecord slice{bytes.data(), 0, 0, bytes.size()};
      const void* found = nullptr;
      std::uint64_t size = 0;
      ASSERT_EQ(ZIRCRSMachOSliceFindSection(&slice, "__TEXT", "__sect", &found, &size), c.found);
      if (!c.found) continue;
      // The address is the slice's start plus the section's file offset.
      EXPECT_EQ(found, bytes.data() + c.offset);
      EXPECT_EQ(size, c.size);
    }
  }
  // Names are compared whole, in at most 16 bytes.
  const std::vector<std::uint8_t> bytes = sliceWithSection(true, 1, 0xF0, 0x10, 0, 0x100);
  ZIRCRSMachOSliceRecord slice{bytes.data(), 0, 0, bytes.size()};
  // "__sec" is a prefix of "__sect" and does not match.
  EXPECT_FALSE(ZIRCRSMachOSliceFindSection(&slice, "__TEXT", "__sec", nullptr, nullptr));
  // Sixteen characters fill the field exactly and begin with "__sect", but the stored name is
  // shorter, so there is no match.
  EXPECT_FALSE(ZIRCRSMachOSliceFindSection(&slice, "__TEXT", "__sect_and_more_", nullptr, nullptr));
  // A shortened segment name fails too. Null output pointers are accepted when only the result is
  // wanted.
  EXPECT_FALSE(ZIRCRSMachOSliceFindSection(&slice, "__TEX", "__sect", nullptr, nullptr));
}

TEST(ZIRCRSMachOTest, FatEntriesOutsideTheBytesAreSkipped) {
  // Writes a word most significant byte first, as fat headers and entries are stored.
  auto bigEndian = [](std::vector<std::uint8_t>& bytes, std::uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  };
  // Header, three entries (the second's slice starts past the end, the third's runs past it),
  // then the first entry's slice at 68.
  std::vector<std::uint8_t> fat;
  // The fat magic, followed below by an entry count of 3.
  bigEndian(fat, 0xCAFEBABE);
  bigEndian(fat, 3);
  // Each entry holds CPU type, subtype, offset, size and alignment.
  for (std::uint32_t word : {0x01000007u, 3u, 68u, 36u, 0u}) bigEndian(fat, word);
  for (std::uint32_t word : {0x0100000Cu, 0u, 0xFFFFFF00u, 16u, 0u}) bigEndian(fat, word);
  for (std::uint32_t word : {0x0100000Cu, 0u, 68u, 37u, 0u}) bigEndian(fat, word);
  // A 32-byte thin header with no commands. The four zero bytes added after it make the first
  // entry's 36 bytes fit exactly.
  const auto slice = SliceBytes(1, 0).take();
  fat.insert(fat.end(), slice.begin(), slice.end());
  fat.resize(fat.size() + 4);
  ASSERT_EQ(fat.size(), 68u + 36u);
  // Built from the range, so its capacity need not exceed its size.
  const std::vector<std::uint8_t> file(fat.begin(), fat.end());  // exactly as long as its bytes

  std::vector<std::pair<std::int32_t, std::uint64_t>> seen;
  ZIRCRSMachOForEachSliceAt(file.data(), file.size(), [&](ZIRCRSMachOSliceRecord* record) {
    seen.emplace_back(record->cputype, record->size);
    std::uint32_t count = 0;
    // Asking for load commands must stay within the slice's 36 bytes. Its header declares one
    // command but a sizeofcmds of 0.
    ZIRCRSMachOSliceLoadCommands(record, &count, nullptr);
  });
  // Only the first entry lies wholly within the 104 bytes. The second starts at 0xFFFFFF00, and
  // the third's 37 bytes from offset 68 end at 105.
  EXPECT_THAT(seen, ElementsAre(Pair(kX86_64, 36u)));

  // A count beyond the entries' room gives only the entries there are: none here.
  const std::vector<std::uint8_t> cut(fat.begin(), fat.begin() + 20);
  seen.clear();
  // Twenty bytes hold the 8-byte fat header and only 12 bytes of the first 20-byte entry. Not one
  // entry is read, despite the count of 3.
  ZIRCRSMachOForEachSliceAt(cut.data(), cut.size(), [&](ZIRCRSMachOSliceRecord* record) {
    seen.emplace_back(record->cputype, record->size);
  });
  EXPECT_TRUE(seen.empty());
}

TEST(ZIRCRSMachOBinaryTest, FatBinarySlicesInFileOrderAndAnOrderFreeIdentifier) {
  const auto binary = ZIRCRSMachOBinary::MachOBinaryWithPath((kFixtures / "tiny-fat").string());
  // The same two slices, stored arm64 first; the second factory name is exercised here too.
  const auto reversed = ZIRCRSMachOBinary::initWithURL(kFixtures / "tiny-fat-reversed");
  ASSERT_NE(binary, nullptr);
  ASSERT_NE(reversed, nullptr);
  EXPECT_EQ(binary->path(), (kFixtures / "tiny-fat").string());

  // Records (architecture, UUID) pairs in the order enumerateUUIDs gives them. A missing UUID
  // shows as "none".
  auto uuidsOf = [](const ZIRCRSMachOBinary& of) {
    std::vector<std::pair<std::string, std::string>> seen;
    of.enumerateUUIDs([&](const std::optional<std::string>& uuid, const std::string& architecture) {
      seen.emplace_back(architecture, uuid.value_or("none"));
    });
    return seen;
  };
  EXPECT_THAT(uuidsOf(*binary), ElementsAre(Pair("x86_64", kX86UUID), Pair("arm64", kArm64UUID)));
  EXPECT_THAT(uuidsOf(*reversed), ElementsAre(Pair("arm64", kArm64UUID), Pair("x86_64", kX86UUID)));
  // Both files give the same identifier though their slice order differs, so the digest does not
  // follow file order.
  EXPECT_EQ(binary->instanceIdentifier(), kFatInstanceIdentifier);
  EXPECT_EQ(reversed->instanceIdentifier(), kFatInstanceIdentifier);

  // Slices are looked up by the name ZIRCRSMachOSliceArchName produces.
  const auto arm64 = binary->sliceForArchitecture("arm64");
  ASSERT_NE(arm64, nullptr);
  EXPECT_EQ(arm64->uuid(), kArm64UUID);
  // The arm64 executable carries only the newer build-version command, which is not read.
  EXPECT_EQ(versionText(arm64->minimumOSVersion()), "0.0.0");
  EXPECT_EQ(versionText(arm64->linkedSDKVersion()), "0.0.0");
  EXPECT_EQ(versionText(binary->sliceForArchitecture("x86_64")->minimumOSVersion()), "10.13.0");
  // An architecture the file lacks gives nullptr.
  EXPECT_EQ(binary->sliceForArchitecture("i386"), nullptr);
}

TEST(ZIRCRSMachOBinaryTest, ThinBinaryAndOneWithoutUUID) {
  const auto thin = ZIRCRSMachOBinary::initWithURL(kFixtures / "tiny-x86_64");
  ASSERT_NE(thin, nullptr);
  ASSERT_EQ(thin->slices().size(), 1u);
  const auto& slice = *thin->slices()[0];
  EXPECT_EQ(slice.architectureName(), "x86_64");
  EXPECT_EQ(slice.uuid(), kThinUUID);
  EXPECT_THAT(slice.linkedDylibs(), ElementsAre("/usr/lib/libtiny.dylib"));
  EXPECT_EQ(versionText(slice.minimumOSVersion()), "10.13.0");
  EXPECT_EQ(versionText(slice.linkedSDKVersion()), "10.15.0");

  // An object file has no UUID: the identifier is the digest of nothing.
  const auto object = ZIRCRSMachOBinary::initWithURL(kFixtures / "tiny-x86_64.o");
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->slices().size(), 1u);
  EXPECT_EQ(object->slices()[0]->uuid(), std::nullopt);
  // The expected identifier is the SHA-1 of empty input, since no UUID is hashed.
  EXPECT_EQ(object->instanceIdentifier(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  // A missing path gives nullptr, and so does a directory.
  EXPECT_EQ(ZIRCRSMachOBinary::initWithURL(kFixtures / "missing"), nullptr);
  EXPECT_EQ(ZIRCRSMachOBinary::initWithURL(kFixtures), nullptr);
}

TEST(ZIRCRSMachOBinaryTest, HashStopsAtTheFirstNul) {
  // Only "abc" is hashed: the expected text is the SHA-1 of those three bytes. The bytes after the
  // NUL have no effect.
  EXPECT_EQ(ZIRCRSMachOBinary::hashNSString(std::string("abc\0def", 7)),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

class ZIRCRSdSYMTest : public testing_support::TemporaryHomeTest {
 protected:
  // Creates the bundle's empty Contents/Resources/DWARF folders. Each test copies in the binaries
  // it needs.
  fs::path makeBundle(const std::string& name) {
    const fs::path bundle = home_.path() / name;
    fs::create_directories(bundle / "Contents" / "Resources" / "DWARF");
    return bundle;
  }
};

TEST_F(ZIRCRSdSYMTest, ABundleWithoutADWARFEntryIsNone) {
  const fs::path empty = makeBundle("Empty.dSYM");
  EXPECT_EQ(ZIRCRSdSYM::dSYMWithURL(empty), nullptr);
  EXPECT_EQ(ZIRCRSdSYM::initWithURL(home_.path() / "Missing.dSYM"), nullptr);
  const fs::path flat = home_.path() / "Flat.dSYM";
  fs::create_directories(flat);
  // A bundle folder with no Contents tree is refused.
  EXPECT_EQ(ZIRCRSdSYM::initWithURL(flat), nullptr);
  std::ofstream(home_.path() / "File.dSYM") << "not a folder";
  // A regular file named like a bundle is refused as well.
  EXPECT_EQ(ZIRCRSdSYM::initWithURL(home_.path() / "File.dSYM"), nullptr);
}

TEST_F(ZIRCRSdSYMTest, ABundleDescribesItsFirstBinaryAndItsInfo) {
  const fs::path bundle = makeBundle("Tiny.dSYM");
  const fs::path DWARF = bundle / "Contents" / "Resources" / "DWARF";
  // The thin binary's name sorts first, and it is the binary the bundle describes.
  fs::copy_file(kFixtures / "tiny-x86_64", DWARF / "a-tiny");
  fs::copy_file(kFixtures / "tiny-fat", DWARF / "b-tiny");
  platform::Dictionary info;
  info.set("CFBundleIdentifier", platform::Value("com.apple.xcode.dsym.com.example.tiny"));
  info.set("CFBundleVersion", platform::Value("45"));
  info.set("CFBundleShortVersionString", platform::Value("2.1"));
  ASSERT_TRUE(platform::plist::writeFile(platform::Value(info),
                                         (bundle / "Contents" / "Info.plist").string(),
                                         platform::plist::Format::XML));

  const auto dSYM = ZIRCRSdSYM::initWithURL(bundle);
  ASSERT_NE(dSYM, nullptr);
  // The identifier read from Info.plist loses everything before com.example.tiny.
  EXPECT_EQ(dSYM->bundleIdentifier(), "com.example.tiny");
  EXPECT_EQ(dSYM->bundleVersion(), "45");
  EXPECT_EQ(dSYM->shortBundleVersion(), "2.1");
  EXPECT_EQ(dSYM->executablePath(), (DWARF / "a-tiny").string());
  std::vector<std::string> uuids;
  dSYM->enumerateUUIDs([&](const std::optional<std::string>& uuid, const std::string&) {
    uuids.push_back(uuid.value_or("none"));
  });
  // Only the thin binary's UUID is given. The two slices of b-tiny are not enumerated.
  EXPECT_THAT(uuids, ElementsAre(kThinUUID));
}

}  // namespace zircrs_macho_test
