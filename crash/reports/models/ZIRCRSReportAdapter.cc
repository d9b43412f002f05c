#include "crash/reports/models/ZIRCRSReportAdapter.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

// Encodings of one message when record files turn out shorter than they were sized: each
// shortened file gives one more, and a file shortened again and again ends the tries.
constexpr int kMaxEncodings = 4;

platform::ErrorPtr posixError(int code, const std::string& path) {
  return platform::makeError(
      platform::kPOSIXErrorDomain, code,
      {{platform::kLocalizedDescriptionKey, std::strerror(code)}, {"NSFilePath", path}});
}

// The system's reason under a failed read of the platform's reader, as the error this file's
// lines name: the POSIX error of the path.
platform::ErrorPtr readFailure(const platform::ErrorPtr& error, const std::string& path) {
  int code = EIO;
  if (error && error->code() == platform::kFileReadTooLargeError) {
    code = EFBIG;
  } else if (error && error->underlyingError()) {
    code = static_cast<int>(error->underlyingError()->code());
  }
  return posixError(code, path);
}

// The buffer one encoding of the message writes into, sized beforehand: nanopb's nested streams
// share it and the place of its next byte, and the record files are read straight into it.
struct MessageBuffer {
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::size_t at = 0;
  // The file that held fewer bytes than it was sized with (nullptr: none did), how many it
  // held, and the reader's error when it could not be read at all.
  const ZIRCRSFileContents* shortFile = nullptr;
  std::size_t shortLength = 0;
  platform::ErrorPtr readError;
};

bool writeToMessageBuffer(pb_ostream_t* stream, const pb_byte_t* bytes, std::size_t count) {
  auto* buffer = static_cast<MessageBuffer*>(stream->state);
  if (count > buffer->length - buffer->at) return false;
  std::memcpy(buffer->bytes + buffer->at, bytes, count);
  buffer->at += count;
  return true;
}

constexpr const char* kMetadataFile = "metadata.clsrecord";

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// A name's extension as the platform's paths have it: after the last ".", none for a name whose
// only "." starts it.
std::string_view extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// A record file read whole for its lines, within the line reader's bound; none, with an error
// line unless it is simply missing, when it cannot be.
std::optional<platform::Data> readLineFile(const std::string& path) {
  platform::ErrorPtr error;
  std::optional<platform::Data> contents = platform::readFile(
      path, kZIRCRSReportMaxLineFileBytes, &error, nullptr, platform::FileLinks::Refuse);
  if (!contents && error->code() != platform::kFileReadNoSuchFileError) {
    ZIRCRSConsoleError("Failed to read from %s with error: %s", path.c_str(),
                       readFailure(error, path)->description().c_str());
  }
  return contents;
}

platform::ErrorPtr notAnObjectError() {
  return platform::makeError(
      platform::kCocoaErrorDomain, platform::json::kJSONErrorCode,
      {{platform::kLocalizedDescriptionKey,
        "The data couldn’t be read because it isn’t in the correct "
        "format."},
       {platform::kDebugDescriptionErrorKey, "JSON text is not an object."}});
}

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

// The JSON objects of a record file's lines; see dictionariesFromEachLineOfFile.
std::vector<platform::Dictionary> dictionariesFromLines(const platform::Data& contents,
                                                        const std::string& path) {
  std::vector<platform::Dictionary> objects;
  const std::string_view text(reinterpret_cast<const char*>(contents.bytes()), contents.size());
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
    if (end == std::string_view::npos) {
      ZIRCRSConsoleError("Failed to read JSON from file (%s) line (%d): it was cut short",
                         path.c_str(), static_cast<int>(lineNumber));
      break;
    }
    const std::string_view line = rest.substr(0, end);
    rest = rest.substr(end + 1);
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

platform::Dictionary combined(std::vector<platform::Dictionary> objects) {
  platform::Dictionary merged;
  for (platform::Dictionary& object : objects) {
    for (auto& [key, value] : object) merged.set(key, std::move(value));
  }
  return merged;
}

// The line a crash handler's record is sent with when its recording did not reach its end, by
// whether the threads made it.
constexpr std::string_view kCutWithThreads = "{\"cut\":{\"threads\":true}}\n";
constexpr std::string_view kCutWithoutThreads = "{\"cut\":{\"threads\":false}}\n";

// A crash handler's record as it is sent: its whole lines that parse, and when the last of them
// is not the "storage" section that ends every whole recording (the disk filled, or the
// recording faulted), one more line saying it was cut, so that no cut record reads as whole.
std::string crashRecordAsSent(std::string_view record) {
  std::string sent;
  sent.reserve(record.size() + kCutWithoutThreads.size());
  bool threads = false;
  std::string lastSection;
  std::string_view rest = record;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    rest = rest.substr(end + 1);
    const std::optional<platform::Value> parsed = platform::json::parse(line);
    const platform::Dictionary* object = parsed ? parsed->asDictionary() : nullptr;
    if (object == nullptr || object->size() != 1) continue;
    lastSection = object->begin()->first;
    threads = threads || lastSection == "threads";
    sent.append(line);
    sent += '\n';
  }
  if (lastSection != "storage") sent += threads ? kCutWithThreads : kCutWithoutThreads;
  return sent;
}

pb_bytes_array_t* newBytesArray(std::string_view bytes) {
  // Never less than the structure itself, whose declared array holds one byte.
  auto* array = static_cast<pb_bytes_array_t*>(
      std::malloc(std::max(sizeof(pb_bytes_array_t), PB_BYTES_ARRAY_T_ALLOCSIZE(bytes.size()))));
  if (!array) return nullptr;
  array->size = static_cast<pb_size_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(array->bytes, bytes.data(), bytes.size());
  return array;
}

}  // namespace

extern "C" bool ZIRCRSReportFilesFieldCallback(pb_istream_t* istream, pb_ostream_t* ostream,
                                               const pb_field_t* field) {
  if (!ostream) {
    // Only this program's encoder reads these fields.
    if (istream) PB_RETURN_ERROR(istream, "report files are not decoded");
    return true;
  }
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

extern "C" bool ZIRCRSFileContentsFieldCallback(pb_istream_t* istream, pb_ostream_t* ostream,
                                                const pb_field_t* field) {
  if (!ostream) {
    if (istream) PB_RETURN_ERROR(istream, "report files are not decoded");
    return true;
  }
  const ZIRCRSFileContents* contents = *static_cast<ZIRCRSFileContents* const*>(field->pData);
  if (!contents) return true;
  if (!pb_encode_tag_for_field(ostream, field) || !pb_encode_varint(ostream, contents->size)) {
    return false;
  }
  if (ostream->callback == nullptr) return pb_write(ostream, nullptr, contents->size);
  // The bytes go from the file straight to their place in the message, never through a buffer
  // of their own: only the message's own buffer takes them.
  if (ostream->callback != &writeToMessageBuffer) {
    PB_RETURN_ERROR(ostream, "report files are encoded into their message's buffer only");
  }
  auto* buffer = static_cast<MessageBuffer*>(ostream->state);
  if (contents->size > ostream->max_size - ostream->bytes_written ||
      contents->size > buffer->length - buffer->at) {
    PB_RETURN_ERROR(ostream, "stream full");
  }
  if (contents->bytes) {
    std::memcpy(buffer->bytes + buffer->at, contents->bytes, contents->size);
  } else if (contents->size > 0) {
    const auto* file = static_cast<const platform::ReadableFile*>(contents->file);
    std::optional<platform::ReadableFile> reopened;
    platform::ErrorPtr error;
    if (!file) {
      reopened = platform::ReadableFile::open(contents->path, &error, platform::FileLinks::Refuse);
      if (reopened) file = &*reopened;
    }
    const std::optional<std::size_t> read =
        file ? file->readInto(std::span<std::uint8_t>(buffer->bytes + buffer->at, contents->size),
                              &error)
             : std::nullopt;
    if (!read || *read < contents->size) {
      buffer->shortFile = contents;
      buffer->shortLength = read.value_or(0);
      buffer->readError = read ? nullptr : error;
      PB_RETURN_ERROR(ostream, "a record file shrank after it was sized");
    }
  }
  buffer->at += contents->size;
  ostream->bytes_written += contents->size;
  return true;
}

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
  loadMetaDataFile();
  protoReport(installID);
}

ZIRCRSReportAdapter::~ZIRCRSReportAdapter() {
  for (rerora_zaruvika_FilesPayload_File& entry : fileEntries_) {
    pb_release(rerora_zaruvika_FilesPayload_File_fields, &entry);
  }
  report_.apple_payload.files = nullptr;
  pb_release(rerora_zaruvika_Report_fields, &report_);
}

std::vector<platform::Dictionary>
ZIRCRSReportAdapter::dictionariesFromEachLineOfFile(const std::string& path) {
  const std::optional<platform::Data> contents = readLineFile(path);
  if (!contents) return {};
  return dictionariesFromLines(*contents, path);
}

platform::Dictionary
ZIRCRSReportAdapter::combinedDictionariesFromFilePath(const std::string& filePath) {
  return combined(dictionariesFromEachLineOfFile(filePath));
}

void ZIRCRSReportAdapter::loadMetaDataFile() {
  // The record is kept as it was read: it is also the metadata file the message carries, so
  // that the file sent and the facts taken from it agree.
  const std::string path = joinPath(folderPath_, kMetadataFile);
  metadataRecord_ = readLineFile(path);
  const platform::Dictionary metadata =
      metadataRecord_ ? combined(dictionariesFromLines(*metadataRecord_, path))
                      : platform::Dictionary();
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
  const auto text = [](const std::optional<std::string>& value) {
    return value ? std::optional<platform::Value>(*value) : std::nullopt;
  };
  report_.sdk_version = ZIRCRSEncodeString(identity_->build_version());
  report_.viz_app_id = ZIRCRSEncodeString(platform::Value(reroraAppID_));
  report_.platform = ZIRCRSReportPlatform(host_->platform());
  report_.installation_uuid = ZIRCRSEncodeString(text(installID));
  report_.build_version = ZIRCRSEncodeString(application_->build_version());
  report_.display_version = ZIRCRSEncodeString(application_->display_version());
  report_.has_apple_payload = true;
  protoFilesPayload();
  report_.apple_payload.files = &files_;
  report_.ziruzada_installation_id = ZIRCRSEncodeString(text(fiid_));
  report_.app_quality_session_id = ZIRCRSEncodeString(identity_->app_quality_session_id());
  report_.ziruzada_authentication_token = ZIRCRSEncodeString(text(authToken_));
}

std::vector<std::string> ZIRCRSReportAdapter::clsRecordFileNames() const {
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
    const std::string extension = platform::text::asciiLowercased(extensionOf(entry.name));
    if (extension != "clsrecord" && extension != "symbolicated") continue;
    // The room set aside for a crash record that no crash wrote would read as a crash, and so
    // would a record cut before its crash's first line was whole.
    if (ZIRCRSInternalReport::holdsNoCrash(folderPath_, entry.name)) continue;
    names.push_back(entry.name);
  }
  // The listing comes in byte order; a stable sort keeps it for names equal without case.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return platform::text::localizedCaseInsensitiveCompare(a, b) < 0;
  });
  if (names.size() > kZIRCRSReportMaxFiles) {
    ZIRCRSConsoleError("Found %zu record files in %s; only the first %zu are sent", names.size(),
                       folderPath_.c_str(), kZIRCRSReportMaxFiles);
    names.resize(kZIRCRSReportMaxFiles);
  }
  return names;
}

void ZIRCRSReportAdapter::protoFilesPayload() {
  fileNames_ = clsRecordFileNames();
  filePaths_.reserve(fileNames_.size());
  fileEntries_.assign(fileNames_.size(), rerora_zaruvika_FilesPayload_File_init_zero);
  for (std::size_t i = 0; i < fileNames_.size(); ++i) {
    filePaths_.push_back(joinPath(folderPath_, fileNames_[i]));
    fileEntries_[i].filename = ZIRCRSEncodeString(platform::Value(fileNames_[i]));
  }
  files_ = {fileEntries_.size(), fileEntries_.data()};
}

platform::Data ZIRCRSReportAdapter::transportBytes() const {
  ZIRCRSOpenedReportFiles files = openRecordFiles();
  return encodeWithRecordFiles(files);
}

ZIRCRSOpenedReportFiles ZIRCRSReportAdapter::openRecordFiles() const {
  const std::size_t count = fileNames_.size();
  ZIRCRSOpenedReportFiles files;
  files.opened.resize(count);
  files.contents.assign(count, ZIRCRSFileContents{});
  files.crashRecords.resize(count);
  files.entries = fileEntries_;
  files.list = {count, files.entries.data()};
  std::optional<platform::FolderHandle> folder;
  platform::ErrorPtr folderError;
  if (count > 0) folder = platform::FolderHandle::open(folderPath_, &folderError);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ZIRCRSFileContents& contents = files.contents[i];
    files.entries[i].contents = &contents;
    const std::string& path = filePaths_[i];
    const std::size_t allowed =
        std::min(kZIRCRSReportMaxFileBytes, kZIRCRSReportMaxTotalBytes - total);
    if (metadataRecord_ && fileNames_[i] == kMetadataFile && metadataRecord_->size() <= allowed) {
      contents = {metadataRecord_->bytes(), nullptr, path.c_str(),
                  static_cast<std::uint32_t>(metadataRecord_->size())};
      total += contents.size;
      continue;
    }
    platform::ErrorPtr error = folderError;
    std::optional<platform::ReadableFile> file;
    if (folder) {
      file =
          platform::ReadableFile::open(*folder, fileNames_[i], &error, platform::FileLinks::Refuse);
    }
    platform::ErrorPtr failure;
    if (!file) {
      failure = readFailure(error, path);
    } else if (file->size() > allowed) {
      failure = allowed < kZIRCRSReportMaxFileBytes
                    ? platform::makeError(platform::kPOSIXErrorDomain, EFBIG,
                                          {{platform::kLocalizedDescriptionKey,
                                            "The report's files together are too large"},
                                           {"NSFilePath", path}})
                    : posixError(EFBIG, path);
    }
    if (failure) {
      ZIRCRSConsoleError("Failed to read from %s with error: %s", path.c_str(),
                         failure->description().c_str());
      continue;
    }
    if (ZIRCRSInternalReport::isCrashHandlerRecord(fileNames_[i])) {
      // Read whole now, as only its whole lines go, with a word when it was cut.
      std::string record(file->size(), '\0');
      const std::optional<std::size_t> read = file->readInto(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(record.data()), record.size()),
          &error);
      if (!read) {
        ZIRCRSConsoleError("Failed to read from %s with error: %s", path.c_str(),
                           readFailure(error, path)->description().c_str());
        continue;
      }
      record.resize(*read);
      std::string& sent = files.crashRecords[i];
      sent = crashRecordAsSent(record);
      // Its word on the cut takes it past the bound only when it was a line short of it.
      if (sent.size() > allowed) {
        ZIRCRSConsoleError("Failed to read from %s with error: %s", path.c_str(),
                           posixError(EFBIG, path)->description().c_str());
        sent.clear();
        continue;
      }
      contents = {reinterpret_cast<const std::uint8_t*>(sent.data()), nullptr, path.c_str(),
                  static_cast<std::uint32_t>(sent.size())};
      total += contents.size;
      continue;
    }
    contents = {nullptr, nullptr, path.c_str(), static_cast<std::uint32_t>(file->size())};
    total += contents.size;
    if (i < kZIRCRSReportMaxFilesHeldOpen) {
      files.opened[i] = std::move(file);
      contents.file = &*files.opened[i];
    }
  }
  return files;
}

platform::Data ZIRCRSReportAdapter::encodeWithRecordFiles(ZIRCRSOpenedReportFiles& files) const {
  rerora_zaruvika_Report message = report_;
  message.apple_payload.files = &files.list;
  for (int encoding = 1;; ++encoding) {
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!pb_encode(&sizing, rerora_zaruvika_Report_fields, &message)) {
      ZIRCRSConsoleError("Error in nanopb encoding for size: %s",
                         sizing.errmsg ? sizing.errmsg : "(none)");
    }
    std::vector<std::uint8_t> bytes(sizing.bytes_written);
    MessageBuffer buffer;
    buffer.bytes = bytes.data();
    buffer.length = bytes.size();
    pb_ostream_t stream = PB_OSTREAM_SIZING;
    stream.callback = &writeToMessageBuffer;
    stream.state = &buffer;
    stream.max_size = bytes.size();
    if (pb_encode(&stream, rerora_zaruvika_Report_fields, &message)) {
      return platform::Data(std::move(bytes));
    }
    if (!buffer.shortFile || encoding == kMaxEncodings) {
      ZIRCRSConsoleError("Error in nanopb encoding for bytes: %s",
                         stream.errmsg ? stream.errmsg : "(none)");
      return platform::Data(std::move(bytes));
    }
    // A file holds fewer bytes than when it was sized: the message is encoded again with what
    // it holds now, or with nothing, logged, when it can no longer be read.
    ZIRCRSFileContents& shortened =
        files.contents[static_cast<std::size_t>(buffer.shortFile - files.contents.data())];
    if (buffer.readError) {
      ZIRCRSConsoleError("Failed to read from %s with error: %s", shortened.path,
                         readFailure(buffer.readError, shortened.path)->description().c_str());
      shortened = {nullptr, nullptr, nullptr, 0};
    } else {
      shortened.size = static_cast<std::uint32_t>(buffer.shortLength);
    }
  }
}
