// The executable's ELF identity: the build id of the running program as the loader mapped it,
// checked against the note read from the program's file; its place and extent; and the note and
// header walks over hostile bytes, which must stop at the end of their buffer (each buffer is
// exactly as long as its bytes, so AddressSanitizer sees any read past it).
#include "crash/capture/ZIRCRSELFImage.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace zircrs_elf_image_test {

using Bytes = std::vector<std::uint8_t>;

// Appends the raw bytes of any object in host byte order. ELF headers and note headers are built
// this way.
void put(Bytes& bytes, const void* data, std::size_t length) {
  const auto* begin = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), begin, begin + length);
}

// One note: header, name and descriptor, each padded to the alignment.
Bytes note(std::uint32_t type, const std::string& name, const Bytes& descriptor,
           std::size_t alignment = 4) {
  // The header holds the name size including its terminating NUL, then the descriptor size, then
  // the type, as three 32-bit words.
  Bytes bytes;
  const std::uint32_t header[] = {static_cast<std::uint32_t>(name.size() + 1),
                                  static_cast<std::uint32_t>(descriptor.size()), type};
  put(bytes, header, sizeof header);
  put(bytes, name.c_str(), name.size() + 1);
  // Rounds up to the alignment. "GNU" gives 12 + 4 = 16, already a multiple of 4 and of 8. A
  // 5-byte descriptor at alignment 8 ends at 21, and (21+7)/8*8 = 24.
  bytes.resize((bytes.size() + alignment - 1) / alignment * alignment);
  put(bytes, descriptor.data(), descriptor.size());
  bytes.resize((bytes.size() + alignment - 1) / alignment * alignment);
  return bytes;
}

// Joins notes so a walk must step from one note to the next.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  return platform::hex::encode(std::span(bytes, length));
}

// The build id the note walk finds in these bytes, as hex; "none" when it finds none.
// The walks read exact copies: no spare capacity after the bytes, where a read past them would
// go unseen.
std::string foundIn(const Bytes& bytes, std::size_t alignment = 4) {
  // The walk gets a pointer to the first id byte and its length through the two out parameters.
  const Bytes notes(bytes.begin(), bytes.end());
  const std::uint8_t* id = nullptr;
  std::size_t length = 0;
  if (!ZIRCRSELFNotesFindBuildID(notes.data(), notes.size(), alignment, &id, &length))
    return "none";
  return hex(id, length);
}

// A 64-bit ELF file of this machine's byte order: its header, one program header per segment
// given as (type, alignment), then the segments' bytes.
Bytes elfFile(const std::vector<std::pair<std::uint32_t, Bytes>>& segments,
              std::size_t alignment = 4) {
  // Zero-initialised, so every field not set below, such as the entry point and the section
  // headers, is zero.
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  // The program headers follow the 64-byte ELF header directly.
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(segments.size());
  Bytes bytes;
  put(bytes, &header, sizeof header);
  // Segment data starts after all program headers. With two segments the first starts at 64 + 2*56
  // = 176, and each later one starts where the previous ends.
  std::uint64_t offset = sizeof header + segments.size() * sizeof(Elf64_Phdr);
  for (const auto& [type, content] : segments) {
    Elf64_Phdr program{};
    program.p_type = type;
    program.p_offset = offset;
    program.p_filesz = content.size();
    program.p_align = alignment;
    put(bytes, &program, sizeof program);
    offset += content.size();
  }
  // Segments are written in header order, so each p_offset set above points at its own bytes.
  for (const auto& segment : segments) put(bytes, segment.second.data(), segment.second.size());
  return bytes;
}

std::string foundInFile(const Bytes& bytes) {
  // This is an exact-size copy, as in foundIn, so a read past the file's end lands outside the
  // buffer.
  const Bytes file(bytes.begin(), bytes.end());
  const std::uint8_t* id = nullptr;
  std::size_t length = 0;
  if (!ZIRCRSELFFileFindBuildID(file.data(), file.size(), &id, &length)) return "none";
  return hex(id, length);
}

// This is the id written into every synthetic note. A successful walk must return exactly these
// eight bytes in hex.
const Bytes kID = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};

TEST(ZIRCRSELFImageTest, RunningProgramHasTheBuildIdOfItsFile) {
  ZIRCRSELFImage image;
  // Fills the image from the executable as the loader mapped it in memory.
  ASSERT_TRUE(ZIRCRSELFMainExecutableImage(&image));
  ASSERT_GT(image.buildIDLength, 0u) << "the executable was linked without a build id";

  // Reads the program's own file from disk. The mapped id must match the id the file walk finds
  // there.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  Bytes file(std::filesystem::file_size("/proc/self/exe"));
  ASSERT_TRUE(
      in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size())));
  EXPECT_EQ(hex(image.buildID, image.buildIDLength), foundInFile(file));
  EXPECT_EQ(image.buildIDLength, 20u) << "the linker's default id is a SHA-1";

  // The image starts at the program's ELF header, and its extent holds the program's code.
  ASSERT_NE(image.base, 0u);
  // The base must point at the mapped ELF header, which begins with the ELF magic.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(image.base), ELFMAG, SELFMAG), 0);
  Dl_info info{};
  // The loader's own record of the object holding foundIn must report the same base.
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&foundIn), &info), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(info.dli_fbase), image.base);
  // Any function of this program, here foundIn, must lie strictly inside [base, base + size).
  const auto code = reinterpret_cast<std::uintptr_t>(&foundIn);
  EXPECT_GT(code, image.base);
  EXPECT_LT(code, image.base + image.size);
}

TEST(ZIRCRSELFImageTest, NoteWalkFindsTheGNUBuildIdAndStopsAtTheEnd) {
  // This note has a different type. The walk must skip it by its sizes and padding to reach the
  // build id after it.
  const Bytes abiTag = note(NT_GNU_ABI_TAG, "GNU", {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0});
  const Bytes buildID = note(NT_GNU_BUILD_ID, "GNU", kID);
  // A build-id note is 12 header + 4 name + 8 descriptor = 24 bytes. Cutting one byte leaves the
  // descriptor incomplete.
  Bytes cutDescriptor = buildID;
  cutDescriptor.resize(cutDescriptor.size() - 1);
  Bytes cutHeader = buildID;
  // Eleven bytes is less than the 12-byte note header.
  cutHeader.resize(11);
  Bytes hugeName = buildID;
  // Overwrites the low and high bytes of the name-size word, so the name claims far more bytes
  // than the 24 present.
  hugeName[0] = 0xFF;
  hugeName[3] = 0x7F;
  Bytes hugeDescriptor = buildID;
  // The same is done to the descriptor-size word, which sits in bytes 4..7.
  hugeDescriptor[4] = 0xF0;
  hugeDescriptor[7] = 0xFF;
  struct Case {
    const char* what;
    Bytes notes;
    std::size_t alignment;
    std::string expected;
  };
  const Case cases[] = {
      {"alone", buildID, 4, hex(kID.data(), kID.size())},
      {"after another note", concat({abiTag, buildID}), 4, hex(kID.data(), kID.size())},
      {"aligned to 8", concat({note(5, "GNU", {1, 2, 3, 4, 5}, 8), note(3, "GNU", kID, 8)}), 8,
       hex(kID.data(), kID.size())},
      {"another vendor's note of the same type", note(NT_GNU_BUILD_ID, "Go", kID), 4, "none"},
      {"an empty id", note(NT_GNU_BUILD_ID, "GNU", {}), 4, "none"},
      {"a descriptor cut short", cutDescriptor, 4, "none"},
      {"a header cut short", cutHeader, 4, "none"},
      {"a name size past the end", hugeName, 4, "none"},
      {"a descriptor size past the end", hugeDescriptor, 4, "none"},
      {"the id after a note that claims more than there is", concat({hugeName, buildID}), 4,
       "none"},
      {"nothing", {}, 4, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(foundIn(c.notes, c.alignment), c.expected) << c.what;
  }
}

TEST(ZIRCRSELFImageTest, FileWalkReadsOnlyHeadersAndSegmentsWithinTheFile) {
  const Bytes notes = note(NT_GNU_BUILD_ID, "GNU", kID);
  const std::string id = hex(kID.data(), kID.size());
  // A load segment comes first, so the file walk must skip segments that are not notes and read
  // the note segment.
  EXPECT_EQ(foundInFile(elfFile({{PT_LOAD, Bytes(8)}, {PT_NOTE, notes}})), id);

  // Builds a one-note file, applies one corruption, and returns what the walk finds. Each
  // corruption must give "none".
  auto damaged = [&](auto change) {
    Bytes file = elfFile({{PT_NOTE, notes}});
    change(file);
    return foundInFile(file);
  };
  auto header = [](Bytes& file) { return reinterpret_cast<Elf64_Ehdr*>(file.data()); };
  auto program = [](Bytes& file) {
    return reinterpret_cast<Elf64_Phdr*>(file.data() + sizeof(Elf64_Ehdr));
  };
  // Forty bytes is shorter than the 64-byte ELF header.
  EXPECT_EQ(damaged([](Bytes& file) { file.resize(40); }), "none") << "header cut short";
  EXPECT_EQ(damaged([&](Bytes& file) { header(file)->e_phoff = 1u << 30; }), "none");
  // Here an offset plus the size of the headers would wrap past 2^64, so the bounds check must not
  // overflow.
  EXPECT_EQ(damaged([&](Bytes& file) { header(file)->e_phoff = UINT64_MAX - 8; }), "none");
  Bytes manyHeaders = elfFile({{PT_LOAD, Bytes(8)}});
  // 0xFFFF headers of 56 bytes each run far past the file's end.
  header(manyHeaders)->e_phnum = 0xFFFF;
  EXPECT_EQ(foundInFile(manyHeaders), "none") << "a count of headers past the end of the file";
  // An entry size smaller than Elf64_Phdr would make the walk misread the header fields.
  EXPECT_EQ(damaged([&](Bytes& file) { header(file)->e_phentsize = 8; }), "none");
  EXPECT_EQ(damaged([&](Bytes& file) { program(file)->p_offset = 1u << 30; }), "none");
  // The note segment is the last bytes of the file, so one extra byte runs it past the end.
  EXPECT_EQ(damaged([&](Bytes& file) { program(file)->p_filesz += 1; }), "none");
  // An offset of UINT64_MAX wraps when its size is added.
  EXPECT_EQ(damaged([&](Bytes& file) { program(file)->p_offset = UINT64_MAX; }), "none");
  // Only the 64-bit class is accepted, and big-endian data is rejected as well.
  EXPECT_EQ(damaged([](Bytes& file) { file[EI_CLASS] = 7; }), "none");
  EXPECT_EQ(damaged([](Bytes& file) { file[EI_DATA] = ELFDATA2MSB; }), "none");
  EXPECT_EQ(damaged([](Bytes& file) { file[1] = 'X'; }), "none");
  // Eight bytes is too short to hold even the ELF identification bytes.
  EXPECT_EQ(damaged([](Bytes& file) { file.resize(8); }), "none");
}

TEST(ZIRCRSELFImageTest, UUIDTextIsTheFirstSixteenBytesPaddedWithZeros) {
  ZIRCRSELFImage image{};
  // The buffer holds 32 hex digits and a terminator.
  char text[33];
  // Id bytes a0, a1, … make each position's digits visible. Of the 20 bytes only the first 16
  // reach the text.
  for (std::size_t i = 0; i < 20; ++i) image.buildID[i] = static_cast<std::uint8_t>(0xA0 + i);
  image.buildIDLength = 20;
  ZIRCRSELFBuildIDUUIDString(&image, text);
  EXPECT_STREQ(text, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // A 4-byte id fills 8 digits, and the remaining 24 digits are '0'.
  image.buildIDLength = 4;
  ZIRCRSELFBuildIDUUIDString(&image, text);
  EXPECT_STREQ(text, "a0a1a2a3000000000000000000000000");
  // A zero-length id gives the empty text, not 32 zeros.
  image.buildIDLength = 0;
  ZIRCRSELFBuildIDUUIDString(&image, text);
  EXPECT_STREQ(text, "");
}

}  // namespace zircrs_elf_image_test
