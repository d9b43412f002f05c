// The small Mach-O reader of the crash reporter: maps a file, walks fat and thin headers and the
// load commands of a slice, decodes the few commands the reports need; and the value classes
// that describe a binary, one of its slices, a dSYM bundle and a code mapping. Every walk stays
// within the bytes it was given, since a file's bytes come from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/capture/crashtime/ZIRCRSMachOSliceRecord.h"

namespace platform {
class Bundle;
}

// An open, read-only mapping of a whole file.
struct ZIRCRSMachOFile {
  std::int32_t fd;
  std::uint64_t mappedSize;
  const void* mappedFile;
};

// The load-command numbers the reports read.
constexpr std::uint32_t ZIRCRSMachOCommandSegment = 0x1;
constexpr std::uint32_t ZIRCRSMachOCommandLoadDylib = 0xC;
constexpr std::uint32_t ZIRCRSMachOCommandSegment64 = 0x19;
constexpr std::uint32_t ZIRCRSMachOCommandUUID = 0x1B;
constexpr std::uint32_t ZIRCRSMachOCommandEncryptionInfo = 0x21;
constexpr std::uint32_t ZIRCRSMachOCommandVersionMinMacOS = 0x24;
constexpr std::uint32_t ZIRCRSMachOCommandVersionMinIOS = 0x25;
constexpr std::uint32_t ZIRCRSMachOCommandEncryptionInfo64 = 0x2C;
constexpr std::uint32_t ZIRCRSMachOCommandVersionMinTVOS = 0x2F;
constexpr std::uint32_t ZIRCRSMachOCommandVersionMinWatchOS = 0x30;

// Called with each slice of a file or of bytes in memory.
using ZIRCRSMachOSliceBlock = std::function<void(ZIRCRSMachOSliceRecord* slice)>;
// Called with each load command: its number, its size and its first byte; the command's `size`
// bytes lie within the slice.
using ZIRCRSMachOLoadCommandBlock =
    std::function<void(std::uint32_t type, std::uint32_t size, const void* command)>;
using ZIRCRSMachOLoadCommandFunction = void (*)(std::uint32_t type, std::uint32_t size,
                                                const void* command, void* context);

// Opens and maps a regular file of at least 16 bytes; on failure nothing stays open.
bool ZIRCRSMachOFileOpen(ZIRCRSMachOFile* file, const char* path);
// The file of the image holding the main executable's header.
bool ZIRCRSMachOFileOpenMainExecutable(ZIRCRSMachOFile* file);
void ZIRCRSMachOFileClose(ZIRCRSMachOFile* file);

// One slice per fat entry that lies within the bytes (the entries are big-endian), or one slice
// at the start for a thin file.
void ZIRCRSMachOFileForEachSlice(const ZIRCRSMachOFile* file, const ZIRCRSMachOSliceBlock& block);
void ZIRCRSMachOForEachSliceAt(const void* address, std::uint64_t size,
                               const ZIRCRSMachOSliceBlock& block);

// The main executable's header with the running machine's CPU type and subtype.
ZIRCRSMachOSliceRecord ZIRCRSMachOMainExecutableSlice();

// The first load command, their count and the bytes they may take (`commandBytes`), by the
// header's magic; also stores the header's CPU type and subtype in the slice. An unknown magic,
// or a header that does not fit, gives none and 0.
const void* ZIRCRSMachOSliceLoadCommands(ZIRCRSMachOSliceRecord* slice, std::uint32_t* count,
                                         std::uint64_t* commandBytes);
// The load commands in order, up to the header's count; a command shorter than its own 8 bytes,
// not a multiple of 4 or running past the commands' bytes ends the walk.
void ZIRCRSMachOSliceForEachLoadCommand(ZIRCRSMachOSliceRecord* slice,
                                        const ZIRCRSMachOLoadCommandBlock& block);
// The same without a std::function, for callers that must not allocate.
void ZIRCRSMachOSliceForEachLoadCommandFn(ZIRCRSMachOSliceRecord* slice, void* context,
                                          ZIRCRSMachOLoadCommandFunction function);

// The bytes of a named section of a slice read from a file: its segment command (32- or
// 64-bit) gives its offset in the file and its size, and both must lie within the slice. The
// names are compared as the commands store them, in at most 16 bytes. False for a slice of
// unknown size (an image in memory, where a file offset means nothing), when no section has the
// names, when its bytes do not lie within the slice, and for a zero-fill section, which has no
// bytes in the file. No allocation.
bool ZIRCRSMachOSliceFindSection(ZIRCRSMachOSliceRecord* slice, const char* segmentName,
                                 const char* sectionName, const void** bytes, std::uint64_t* size);

bool ZIRCRSMachOSliceHas64BitABI(const ZIRCRSMachOSliceRecord* slice);
// A static text: "armv7s", "armv7k", "arm64e", "arm64", a name of the architecture table, or
// "unknown".
const char* ZIRCRSMachOSliceArchName(const ZIRCRSMachOSliceRecord* slice);

// The architecture table's name for a CPU type and subtype (capability bits ignored): the exact
// entry, else the type's generic entry; none for an unknown type.
const char* ZIRCRSMachOArchNameFromCpuType(std::int32_t cputype, std::int32_t cpusubtype);
// The CPU type and subtype of the machine this program was built for; 0 and 0 when unknown.
void ZIRCRSMachOLocalArch(std::int32_t* cputype, std::int32_t* cpusubtype);

// Decoders of a command handed out by the walk; each reads only within the command's own size
// and gives none (or false, or 0.0.0) when the command is too short for its field.
const std::uint8_t* ZIRCRSMachOUUIDBytes(const void* command);  // 16 bytes
const char* ZIRCRSMachODylibName(const void* command);          // NUL-terminated within the command
bool ZIRCRSMachOIsEncrypted(const void* command);
ZIRCRSMachOVersion ZIRCRSMachOMinOSVersion(const void* command);
ZIRCRSMachOVersion ZIRCRSMachOSDKVersion(const void* command);

// 32 lower-case hex digits of the 16 bytes; empty for none.
std::string ZIRCRSMachOUUIDString(const std::uint8_t* bytes);
// "major.minor.bugfix"; none for no version.
std::optional<std::string> ZIRCRSMachOVersionString(const ZIRCRSMachOVersion* version);
// The file of the image holding the address; none when no image holds it.
std::optional<std::string> ZIRCRSMachOImagePathOf(const void* address);

// One slice of a binary: its architecture, identity, linked libraries and versions.
class ZIRCRSMachOSlice {
 public:
  static std::shared_ptr<ZIRCRSMachOSlice> runningSlice();
  // Copies the record and reads its load commands (the bytes must stay mapped meanwhile).
  static std::shared_ptr<ZIRCRSMachOSlice> initWithSlice(const ZIRCRSMachOSliceRecord& slice);

  const std::string& architectureName() const { return architectureName_; }
  // 32 lower-case hex digits; none when the slice has no UUID command.
  const std::optional<std::string>& uuid() const { return uuid_; }
  std::vector<std::string> linkedDylibs() const { return linkedDylibs_; }
  ZIRCRSMachOVersion minimumOSVersion() const { return minimumOSVersion_; }
  ZIRCRSMachOVersion linkedSDKVersion() const { return linkedSDKVersion_; }

 private:
  std::string architectureName_;
  std::optional<std::string> uuid_;
  std::vector<std::string> linkedDylibs_;
  ZIRCRSMachOVersion minimumOSVersion_{};
  ZIRCRSMachOVersion linkedSDKVersion_{};
};

using ZIRCRSMachOUUIDVisitor =
    std::function<void(const std::optional<std::string>& uuid, const std::string& architecture)>;

// A Mach-O file on disk and its slices; the file stays mapped as long as the binary lives.
class ZIRCRSMachOBinary {
 public:
  static std::shared_ptr<ZIRCRSMachOBinary> MachOBinaryWithPath(const std::string& path);
  // None when the file cannot be mapped.
  static std::shared_ptr<ZIRCRSMachOBinary> initWithURL(const std::filesystem::path& URL);
  // Lower-case SHA-1 hex of the text's bytes up to its first NUL.
  static std::string hashNSString(const std::string& text);

  ~ZIRCRSMachOBinary();
  ZIRCRSMachOBinary(const ZIRCRSMachOBinary&) = delete;
  ZIRCRSMachOBinary& operator=(const ZIRCRSMachOBinary&) = delete;

  const std::filesystem::path& URL() const { return URL_; }
  std::string path() const { return URL_.string(); }
  const std::vector<std::shared_ptr<ZIRCRSMachOSlice>>& slices() const { return slices_; }
  // SHA-1 hex of the slices' UUIDs in the order of their architecture names; computed once.
  const std::string& instanceIdentifier();
  void enumerateUUIDs(const ZIRCRSMachOUUIDVisitor& block) const;
  std::shared_ptr<ZIRCRSMachOSlice> sliceForArchitecture(const std::string& architecture) const;

 private:
  explicit ZIRCRSMachOBinary(std::filesystem::path URL) : URL_(std::move(URL)) {}

  std::filesystem::path URL_;
  ZIRCRSMachOFile file_{-1, 0, nullptr};
  std::vector<std::shared_ptr<ZIRCRSMachOSlice>> slices_;
  std::optional<std::string> instanceIdentifier_;
};

// A dSYM bundle: the binary in its Contents/Resources/DWARF and the identity in its
// Contents/Info.plist.
class ZIRCRSdSYM {
 public:
  static std::shared_ptr<ZIRCRSdSYM> dSYMWithURL(const std::filesystem::path& URL);
  // None unless the folder exists and its DWARF folder lists at least one entry.
  static std::shared_ptr<ZIRCRSdSYM> initWithURL(const std::filesystem::path& URL);
  ~ZIRCRSdSYM();

  const platform::Bundle& bundle() const { return *bundle_; }
  // None when the first entry of the DWARF folder cannot be mapped.
  const std::shared_ptr<ZIRCRSMachOBinary>& binary() const { return binary_; }
  // The bundle's identifier without a leading "com.apple.xcode.dsym.".
  std::optional<std::string> bundleIdentifier() const;
  std::optional<std::filesystem::path> executableURL() const;
  std::optional<std::string> executablePath() const;
  std::optional<std::string> bundleVersion() const;
  std::optional<std::string> shortBundleVersion() const;
  void enumerateUUIDs(const ZIRCRSMachOUUIDVisitor& block) const;

 private:
  std::optional<std::string> infoString(const char* key) const;

  std::unique_ptr<platform::Bundle> bundle_;
  std::shared_ptr<ZIRCRSMachOBinary> binary_;
};

// Where code was mapped from: a file and the kind of its source.
class ZIRCRSCodeMapping {
 public:
  static std::shared_ptr<ZIRCRSCodeMapping> mappingWithURL(const std::filesystem::path& URL);
  static std::shared_ptr<ZIRCRSCodeMapping> initWithURL(const std::filesystem::path& URL);

  const std::filesystem::path& URL() const { return URL_; }
  std::int32_t source() const { return source_; }
  void setSource(std::int32_t source) { source_ = source; }
  const std::optional<std::string>& sourceName() const { return sourceName_; }

 private:
  std::filesystem::path URL_;
  std::int32_t source_ = 0;
  std::optional<std::string> sourceName_;
};
