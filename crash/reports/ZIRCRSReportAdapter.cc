/*
 * Builds the nanopb crash report message for one report folder and encodes it for transport. The
 * constructor first merges the one-object-per-line JSON of metadata.clsrecord into identity, host
 * and application records. It then fills report_ from those records and from the identifiers it
 * was given, which is why loadMetaDataFile must run before protoReport. The folder's record files
 * are read whole into heap blocks with 32-bit counts, outside nanopb's own byte fields, and the
 * two field callbacks write them when transportBytes encodes. The adapter owns report_ and every
 * file block, and releases them in its destructor.
 */
#include "crash/reports/ZIRCRSReportAdapter.h"

#include <fcntl.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

// Frees the block that pointer owns when it goes, unless released.
struct FreeBlock {
  // Lets OwnedContents hold blocks from std::malloc, such as those made by allocateContents, and
  // hand them to the message with release().
  void operator()(void* block) const { std::free(block); }
};
using OwnedContents = std::unique_ptr<ZIRCRSFileContents, FreeBlock>;

// Error for a failed system call: the strerror text as its description and the path under
// "NSFilePath", so log lines name the file.
platform::ErrorPtr posixError(int code, const std::string& path) {
  return platform::makeError(
      platform::kPOSIXErrorDomain, code,
      {{platform::kLocalizedDescriptionKey, std::strerror(code)}, {"NSFilePath", path}});
}

// The check keeps the header plus length within what a 32-bit count can describe; past that, or
// when malloc fails, the result is null. The bytes are left unset, so the caller must fill all
// size of them or shrink size.
ZIRCRSFileContents* allocateContents(std::size_t length) {
  if (length > UINT32_MAX - sizeof(ZIRCRSFileContents)) return nullptr;
  auto* block = static_cast<ZIRCRSFileContents*>(std::malloc(sizeof(ZIRCRSFileContents) + length));
  if (block) block->size = static_cast<std::uint32_t>(length);
  return block;
}

// A plain file's bytes, read in one piece into a block of their size; at most maxLength of
// them. A link is not followed (a record file is never one, and a planted one must not carry
// another file of the device away), and a pipe left in place never blocks the read.
OwnedContents readContents(const std::string& path, std::size_t maxLength,
                           platform::ErrorPtr& error) {
  // A symlink at path makes open fail (ELOOP) rather than being read, and the caller gets the
  // usual error.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    error = posixError(errno, path);
    return nullptr;
  }
  struct stat info {};
  int failure = 0;
  // Checks run in order and the first that fails wins. For example, with maxLength 100, a 150-byte
  // regular file gives EFBIG and a directory gives EISDIR whatever its size.
  if (fstat(fd, &info) != 0) {
    failure = errno;
  } else if (S_ISDIR(info.st_mode)) {
    failure = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    failure = EINVAL;
  } else if (static_cast<std::uint64_t>(info.st_size) > maxLength) {
    failure = EFBIG;
  }
  OwnedContents contents;
  if (failure == 0) {
    // A zero-length file gets a block of size 0, the loop below does not run, and the result is an
    // empty non-null block.
    contents.reset(allocateContents(static_cast<std::size_t>(info.st_size)));
    if (!contents) failure = ENOMEM;
  }
  // A file that shrinks meanwhile keeps what was there; one that grows, the size it had.
  std::size_t length = 0;
  // Reads until the block is full. EINTR retries, any other error fails the whole read, and end of
  // file (count 0) stops early with what was read.
  while (failure == 0 && contents && length < contents->size) {
    const ssize_t count = read(fd, contents->bytes + length, contents->size - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failure = errno;
    if (count <= 0) break;
    length += static_cast<std::size_t>(count);
  }
  // Closed on every path before the error is built, so a failure leaks no descriptor.
  close(fd);
  if (failure != 0) {
    error = posixError(failure, path);
    return nullptr;
  }
  // Trims the count to the bytes actually read, which is less than st_size only when the file
  // shrank during the read.
  contents->size = static_cast<std::uint32_t>(length);
  return contents;
}

// The error logged for a line that parses as JSON but is not an object, such as [1] or "text".
platform::ErrorPtr notAnObjectError() {
  return platform::makeError(
      platform::kCocoaErrorDomain, platform::json::kJSONErrorCode,
      {{platform::kLocalizedDescriptionKey,
        "The data couldn’t be read because it isn’t in the correct "
        "format."},
       {platform::kDebugDescriptionErrorKey, "JSON text is not an object."}});
}

// Type name for the log line of ZIRCRSEncodeString. Every type not listed here, numbers among
// them, is reported as NSNumber.
const char* kindName(const platform::Value& value) {
  switch (value.type()) {
  case platform::Value::Type::Null:
    return "NSNull";
  case platform::Value::Type::Array:
    return "NSArray";
  case platform::Value::Type::Dictionary:
    return "NSDictionary";
  case platform::Value::Type::String:
    return "NSString";
  default:
    return "NSNumber";
  }
}

// Heap copy of bytes in nanopb's bytes-array layout; empty input gives size 0. Callers must keep
// bytes within PB_SIZE_MAX, because the size is narrowed to pb_size_t. The result is null when
// malloc fails.
pb_bytes_array_t* newBytesArray(std::string_view bytes) {
  // Never less than the structure itself, whose declared array holds one byte.
  auto* array = static_cast<pb_bytes_array_t*>(
      std::malloc(std::max(sizeof(pb_bytes_array_t), PB_BYTES_ARRAY_T_ALLOCSIZE(bytes.size()))));
  if (!array) return nullptr;
  array->size = static_cast<pb_size_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(array->bytes, bytes.data(), bytes.size());
  return array;
}

// Frees each file's contents block itself and clears the pointer, then pb_release frees the file's
// other fields, such as its filename. The array and the holder come from calloc and are freed
// last.
void releaseFiles(ZIRCRSReportFiles* files) {
  if (!files) return;
  for (std::size_t i = 0; i < files->files_count; ++i) {
    rerora_zaruvika_FilesPayload_File& file = files->files[i];
    std::free(file.contents);
    file.contents = nullptr;
    pb_release(rerora_zaruvika_FilesPayload_File_fields, &file);
  }
  std::free(files->files);
  std::free(files);
}

}  // namespace

// Called by nanopb for the repeated files field. When decoding, it fails the stream; when
// encoding, it writes one tag and one submessage per file in array order. A null holder writes
// nothing, and the first failed write stops encoding.
extern "C" bool ZIRCRSReportFilesFieldCallback(pb_istream_t* istream, pb_ostream_t* ostream,
                                               const pb_field_t* field) {
  if (!ostream) {
    // Only this program's encoder reads these fields.
    if (istream) PB_RETURN_ERROR(istream, "report files are not decoded");
    return true;
  }
  // pData holds the address of the message's ZIRCRSReportFiles pointer, not the holder itself.
  const ZIRCRSReportFiles* files = *static_cast<ZIRCRSReportFiles* const*>(field->pData);
  if (!files) return true;
  for (std::size_t i = 0; i < files->files_count; ++i) {
    if (!pb_encode_tag_for_field(ostream, field) ||
        !pb_encode_submessage(ostream, rerora_zaruvika_FilesPayload_File_fields,
                              &files->files[i])) {
      return false;
    }
  }
  return true;
}

// Writes a file's bytes as one length-delimited field using the 32-bit count, so contents larger
// than a nanopb bytes field can hold still go out. A null block writes nothing, so the field is
// absent.
extern "C" bool ZIRCRSFileContentsFieldCallback(pb_istream_t* istream, pb_ostream_t* ostream,
                                                const pb_field_t* field) {
  if (!ostream) {
    if (istream) PB_RETURN_ERROR(istream, "report files are not decoded");
    return true;
  }
  const ZIRCRSFileContents* contents = *static_cast<ZIRCRSFileContents* const*>(field->pData);
  if (!contents) return true;
  return pb_encode_tag_for_field(ostream, field) &&
         pb_encode_string(ostream, contents->bytes, contents->size);
}

// A copy of the value at key, or nullopt when the key is missing. An explicit null stays a present
// Null value.
std::optional<platform::Value> ZIRCRSRecordBase::valueOf(const platform::Dictionary& dict,
                                                         const char* key) {
  const platform::Value* value = dict.find(key);
  if (!value) return std::nullopt;
  return *value;
}

ZIRCRSRecordIdentity::ZIRCRSRecordIdentity(const platform::Dictionary& dict)
    : ZIRCRSRecordBase(dict), build_version_(valueOf(dict, "build_version")),
      app_quality_session_id_(valueOf(dict, "app_quality_session_id")) {}

ZIRCRSRecordHost::ZIRCRSRecordHost(const platform::Dictionary& dict)
    : ZIRCRSRecordBase(dict), platform_(valueOf(dict, "platform")) {}

ZIRCRSRecordApplication::ZIRCRSRecordApplication(const platform::Dictionary& dict)
    : ZIRCRSRecordBase(dict), build_version_(valueOf(dict, "build_version")),
      display_version_(valueOf(dict, "display_version")) {}

// Always yields a bytes array, empty unless value holds a string of at most PB_SIZE_MAX bytes. An
// absent value is silently empty; a value of another type or an oversized string is logged first.
// Only a failed malloc returns null.
pb_bytes_array_t* ZIRCRSEncodeString(const std::optional<platform::Value>& value) {
  if (!value) return newBytesArray({});
  const std::string* text = value->asString();
  if (!text) {
    ZIRCRSConsoleError("Expected encodable string, but found %s instead. Set a symbolic "
                       "breakpoint at ZIRCRSEncodeString to debug.",
                       kindName(*value));
    return newBytesArray({});
  }
  if (text->size() > PB_SIZE_MAX) {
    ZIRCRSConsoleError("Expected a string of at most %u bytes, but found %zu bytes. It is sent "
                       "empty.",
                       static_cast<unsigned>(PB_SIZE_MAX), text->size());
    return newBytesArray({});
  }
  return newBytesArray(*text);
}

// Case-insensitive match on ASCII letters: "iOS", "MAC" and "tvOS" map to their platforms, while
// any other text, a non-string or an absent value gives PLATFORM_UNKNOWN.
std::int32_t ZIRCRSReportPlatform(const std::optional<platform::Value>& platform) {
  const std::string* text = platform ? platform->asString() : nullptr;
  if (!text) return rerora_zaruvika_Platform_PLATFORM_UNKNOWN;
  const std::string lowered = platform::text::asciiLowercased(*text);
  if (lowered == "ios") return rerora_zaruvika_Platform_PLATFORM_IOS;
  if (lowered == "mac") return rerora_zaruvika_Platform_PLATFORM_MAC;
  if (lowered == "tvos") return rerora_zaruvika_Platform_PLATFORM_TVOS;
  return rerora_zaruvika_Platform_PLATFORM_UNKNOWN;
}

std::shared_ptr<ZIRCRSReportAdapter> ZIRCRSReportAdapter::initWithPathAndInstallID(
    const std::string& folderPath, const std::string& reroraAppId,
    const std::optional<std::string>& installID, const std::optional<std::string>& fiid,
    const std::optional<std::string>& authToken) {
  // No install identifier model is passed here, so the adapter relies only on the installID text.
  return std::make_shared<ZIRCRSReportAdapter>(folderPath, reroraAppId, nullptr, installID, fiid,
                                               authToken);
}

ZIRCRSReportAdapter::ZIRCRSReportAdapter(
    std::string folderPath, std::string reroraAppId,
    std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel,
    const std::optional<std::string>& installID, std::optional<std::string> fiid,
    std::optional<std::string> authToken)
    : folderPath_(std::move(folderPath)), reroraAppID_(std::move(reroraAppId)),
      installIDModel_(std::move(installIDModel)), fiid_(std::move(fiid)),
      authToken_(std::move(authToken)) {
  // Must come first: protoReport dereferences identity_, host_ and application_, which only
  // loadMetaDataFile sets.
  loadMetaDataFile();
  protoReport(installID);
}

ZIRCRSReportAdapter::~ZIRCRSReportAdapter() {
  // The files list lives outside nanopb's own allocation, so it is freed by hand and the pointer
  // cleared before pb_release frees the rest of report_.
  releaseFiles(report_.apple_payload.files);
  report_.apple_payload.files = nullptr;
  pb_release(rerora_zaruvika_Report_fields, &report_);
}

std::vector<platform::Dictionary>
ZIRCRSReportAdapter::dictionariesFromEachLineOfFile(const std::string& path) {
  std::vector<platform::Dictionary> objects;
  platform::ErrorPtr readError;
  // At most kZIRCRSReportMaxLineFileBytes are accepted; a larger file fails with EFBIG and yields
  // no objects at all.
  const OwnedContents contents = readContents(path, kZIRCRSReportMaxLineFileBytes, readError);
  if (!contents) {
    // A missing file is an ordinary absence; anything else is worth a line.
    if (readError->code() != ENOENT) {
      ZIRCRSConsoleError("Failed to read from %s with error: %s", path.c_str(),
                         readError->description().c_str());
    }
    return objects;
  }
  const std::string_view text(reinterpret_cast<const char*>(contents->bytes), contents->size);
  // One invalid UTF-8 sequence anywhere discards the whole file, without a log line.
  if (!platform::text::isValidUTF8(text)) return objects;

  std::string_view rest = text;
  for (std::size_t lineNumber = 1; !rest.empty(); ++lineNumber) {
    if (lineNumber > kZIRCRSReportMaxLines) {
      ZIRCRSConsoleError("Failed to read JSON from file (%s): more than %zu lines, the rest is "
                         "skipped",
                         path.c_str(), kZIRCRSReportMaxLines);
      break;
    }
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // When no newline remains, the rest becomes empty and the loop ends after this line. A
    // trailing newline therefore adds no extra line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    platform::ErrorPtr error;
    std::optional<platform::Value> parsed = platform::json::parse(line, {}, &error);
    if (parsed && !parsed->isDictionary()) error = notAnObjectError();
    if (error || !parsed) {
      ZIRCRSConsoleError("Failed to read JSON from file (%s) line (%d) with error: %s",
                         path.c_str(), static_cast<int>(lineNumber),
                         error ? error->description().c_str() : "(null)");
      continue;
    }
    objects.push_back(std::move(*parsed->asDictionary()));
  }
  return objects;
}

platform::Dictionary
ZIRCRSReportAdapter::combinedDictionariesFromFilePath(const std::string& filePath) {
  platform::Dictionary combined;
  // Keys merge shallowly in line order, so a later line's value replaces the whole earlier value.
  // Two lines that both carry "identity" keep only the second line's identity object.
  for (platform::Dictionary& object : dictionariesFromEachLineOfFile(filePath)) {
    for (auto& [key, value] : object) combined.set(key, std::move(value));
  }
  return combined;
}

void ZIRCRSReportAdapter::loadMetaDataFile() {
  const platform::Dictionary metadata = combinedDictionariesFromFilePath(
      (std::filesystem::path(folderPath_) / "metadata.clsrecord").string());
  // A missing or non-object section gives the shared empty dictionary, so that record gets every
  // field absent and encodes it as empty bytes.
  const auto section = [&](const char* name) -> const platform::Dictionary& {
    static const platform::Dictionary kEmpty;
    const platform::Dictionary* found = metadata[name].asDictionary();
    return found ? *found : kEmpty;
  };
  identity_ = std::make_unique<ZIRCRSRecordIdentity>(section("identity"));
  host_ = std::make_unique<ZIRCRSRecordHost>(section("host"));
  application_ = std::make_unique<ZIRCRSRecordApplication>(section("application"));
}

void ZIRCRSReportAdapter::protoReport(const std::optional<std::string>& installID) {
  // Wraps an optional text as an optional string Value, keeping absence so ZIRCRSEncodeString can
  // send it as empty bytes.
  const auto text = [](const std::optional<std::string>& value) {
    return value ? std::optional<platform::Value>(*value) : std::nullopt;
  };
  report_.sdk_version = ZIRCRSEncodeString(identity_->build_version());
  report_.viz_app_id = ZIRCRSEncodeString(platform::Value(reroraAppID_));
  report_.platform = ZIRCRSReportPlatform(host_->platform());
  report_.installation_uuid = ZIRCRSEncodeString(text(installID));
  report_.build_version = ZIRCRSEncodeString(application_->build_version());
  report_.display_version = ZIRCRSEncodeString(application_->display_version());
  // The apple payload is always present. Its files pointer can still be null when allocation
  // fails, and the callback then writes no files.
  report_.has_apple_payload = true;
  report_.apple_payload.files = protoFilesPayload();
  report_.ziruzada_installation_id = ZIRCRSEncodeString(text(fiid_));
  report_.app_quality_session_id = ZIRCRSEncodeString(identity_->app_quality_session_id());
  report_.ziruzada_authentication_token = ZIRCRSEncodeString(text(authToken_));
}

// The folder's entries whose extension, without the dot and in ASCII lowercase, is clsrecord or
// symbolicated. "A.CLSRECORD" and metadata.clsrecord both qualify. Results are full paths in
// case-insensitive name order. A listing failure is logged and gives an empty list.
std::vector<std::string> ZIRCRSReportAdapter::clsRecordFilePaths() const {
  platform::ErrorPtr error;
  const std::optional<std::vector<platform::DirectoryEntry>> entries =
      platform::entriesOfDirectory(folderPath_, false, &error);
  if (!entries) {
    ZIRCRSConsoleError("Failed to find .clsrecords from %s with error: %s", folderPath_.c_str(),
                       error ? error->description().c_str() : "(null)");
    return {};
  }
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& entry : *entries) {
    std::string extension = std::filesystem::path(entry.name).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = platform::text::asciiLowercased(extension);
    if (extension == "clsrecord" || extension == "symbolicated") names.push_back(entry.name);
  }
  // The listing comes in byte order; a stable sort keeps it for names equal without case.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return platform::text::localizedCaseInsensitiveCompare(a, b) < 0;
  });
  // The cap applies after sorting, so the files that are kept are the first kZIRCRSReportMaxFiles
  // names in that order.
  if (names.size() > kZIRCRSReportMaxFiles) {
    ZIRCRSConsoleError("Found %zu record files in %s; only the first %zu are sent", names.size(),
                       folderPath_.c_str(), kZIRCRSReportMaxFiles);
    names.resize(kZIRCRSReportMaxFiles);
  }
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) {
    paths.push_back((std::filesystem::path(folderPath_) / name).string());
  }
  return paths;
}

ZIRCRSReportFiles* ZIRCRSReportAdapter::protoFilesPayload() const {
  const std::vector<std::string> paths = clsRecordFilePaths();
  // calloc leaves files_count 0 and files null. An empty folder, or a failed array allocation
  // below, therefore returns a holder that encodes no files.
  auto* files = static_cast<ZIRCRSReportFiles*>(std::calloc(1, sizeof(ZIRCRSReportFiles)));
  if (!files) return nullptr;
  if (paths.empty()) return files;
  files->files = static_cast<rerora_zaruvika_FilesPayload_File*>(
      std::calloc(paths.size(), sizeof(rerora_zaruvika_FilesPayload_File)));
  if (!files->files) return files;
  files->files_count = paths.size();

  std::size_t total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    rerora_zaruvika_FilesPayload_File& file = files->files[i];
    file.filename =
        ZIRCRSEncodeString(platform::Value(std::filesystem::path(paths[i]).filename().string()));
    platform::ErrorPtr error;
    // Each file may use the lesser of the per-file cap and what remains of the total cap. This
    // never underflows, because each read adds at most allowed to total. If 5 bytes of the total
    // remain and a file holds 8, allowed is 5 and the read fails with EFBIG.
    const std::size_t allowed =
        std::min(kZIRCRSReportMaxFileBytes, kZIRCRSReportMaxTotalBytes - total);
    OwnedContents contents = readContents(paths[i], allowed, error);
    if (!contents) {
      // EFBIG with allowed below the per-file cap means the total cap caused the failure, so the
      // message says the files together are too large rather than blaming the single file.
      if (error->code() == EFBIG && allowed < kZIRCRSReportMaxFileBytes) {
        error = platform::makeError(
            platform::kPOSIXErrorDomain, EFBIG,
            {{platform::kLocalizedDescriptionKey, "The report's files together are too large"},
             {"NSFilePath", paths[i]}});
      }
      ZIRCRSConsoleError("Failed to read from %s with error: %s", paths[i].c_str(),
                         error->description().c_str());
      // An unreadable file is still listed, by name, with empty contents. If even that allocation
      // fails, the contents stay null and the callback omits the field.
      contents.reset(allocateContents(0));
    }
    if (contents) total += contents->size;
    file.contents = contents.release();
  }
  return files;
}

platform::Data ZIRCRSReportAdapter::transportBytes() const {
  // The sizing pass measures the encoded length so the real pass writes into an exact buffer. A
  // failure in either pass is only logged, and the buffer is returned as it stands.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, rerora_zaruvika_Report_fields, &report_)) {
    ZIRCRSConsoleError("Error in nanopb encoding for size: %s",
                       sizing.errmsg ? sizing.errmsg : "(none)");
  }
  std::vector<std::uint8_t> bytes(sizing.bytes_written);
  pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
  if (!pb_encode(&stream, rerora_zaruvika_Report_fields, &report_)) {
    ZIRCRSConsoleError("Error in nanopb encoding for bytes: %s",
                       stream.errmsg ? stream.errmsg : "(none)");
  }
  return platform::Data(std::move(bytes));
}
