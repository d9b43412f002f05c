#include "crash/reports/models/ZIRCRSInternalReport.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/identity/ZIRCRSIdentifiers.h"
#include "platform/files.h"

namespace {

constexpr std::array<const char*, 9> kEventFiles = {
    "exception.clsrecord",          "signal.clsrecord",           "custom_exception_a.clsrecord",
    "custom_exception_b.clsrecord", "metric_kit_fatal.clsrecord", "metric_kit_nonfatal.clsrecord",
    "mach_exception.clsrecord",     "errors_a.clsrecord",         "errors_b.clsrecord"};

// The records the crash handlers write at the crash; the others of kCrashFiles are markers that
// tell of a crash by being there.
constexpr std::array<const char*, 3> kCrashHandlerRecords = {
    "signal.clsrecord", "mach_exception.clsrecord", "exception.clsrecord"};

constexpr std::array<const char*, 5> kCrashFiles = {
    "exception.clsrecord", "mach_exception.clsrecord", "signal.clsrecord",
    "metric_kit_fatal.clsrecord", "custom_fatal.clsrecord"};

// The metadata record's sections, in the order the capture core writes them.
constexpr std::size_t kIdentitySection = 0;
constexpr std::size_t kHostSection = 1;
constexpr std::size_t kApplicationSection = 2;

const platform::Value kNoValue;

const platform::Value& valueIn(const std::vector<platform::Value>& sections, std::size_t index,
                               const char* section, const char* key) {
  if (index >= sections.size()) return kNoValue;
  return sections[index][section][key];
}

// Whole seconds since 1970, as the capture core writes times.
std::optional<platform::Date> dateOf(const platform::Value& value) {
  const std::optional<std::uint64_t> seconds = value.asUInt();
  if (!seconds) return std::nullopt;
  return platform::Date::fromTimeIntervalSince1970(static_cast<double>(*seconds));
}

template <std::size_t N>
bool isOneOf(const std::string& name, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* known) { return name == known; });
}

// The "time" of the named section, the first of the record file. The lines after it (a crash
// record's threads, most of the file) are not parsed for it.
std::optional<platform::Date> timeInFile(const std::string& path, const char* section) {
  const std::optional<std::vector<platform::Value>> sections =
      ZIRCRSFileReadSections(path.c_str(), false, nullptr, 1);
  if (!sections) return std::nullopt;
  return dateOf(valueIn(*sections, 0, section, "time"));
}

}  // namespace

ZIRCRSExecutionIdentifierModel::ZIRCRSExecutionIdentifierModel() {
  std::string text = ZIRCRSNewUUIDString();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  executionID_ = std::move(text);
}

std::shared_ptr<ZIRCRSInternalReport>
ZIRCRSInternalReport::reportWithPath(const std::string& path) {
  return initWithPath(path);
}

std::shared_ptr<ZIRCRSInternalReport> ZIRCRSInternalReport::initWithPath(const std::string& path) {
  const std::string metadataFile = (std::filesystem::path(path) / kZIRCRSMetadataFile).string();
  std::vector<platform::Value> sections =
      readZIRCRSFileAtPath(metadataFile).value_or(std::vector<platform::Value>());
  const std::string* identifier =
      valueIn(sections, kIdentitySection, "identity", "session_id").asString();
  if (identifier == nullptr) {
    ZIRCRSConsoleError("Unable to read identifier at path %s", path.c_str());
    return nullptr;
  }
  std::shared_ptr<ZIRCRSInternalReport> report = initWithPath(path, *identifier);
  // What was read for the identifier is the metadata the report keeps (no other thread can
  // know the report yet).
  report->metadata_ = std::move(sections);
  return report;
}

std::shared_ptr<ZIRCRSInternalReport>
ZIRCRSInternalReport::initWithPath(const std::optional<std::string>& path,
                                   const std::optional<std::string>& executionIdentifier) {
  if (!path || !executionIdentifier) return nullptr;
  return std::shared_ptr<ZIRCRSInternalReport>(
      new ZIRCRSInternalReport(*path, *executionIdentifier));
}

std::shared_ptr<ZIRCRSInternalReport>
ZIRCRSInternalReport::movedInto(const std::string& folder) const {
  std::shared_ptr<ZIRCRSInternalReport> moved(new ZIRCRSInternalReport(
      (std::filesystem::path(folder) / directoryName()).string(), identifier_));
  {
    std::lock_guard lock(metadataLock_);
    moved->metadata_ = metadata_;
  }
  std::lock_guard lock(recordFilesLock_);
  moved->recordFiles_ = recordFiles_;
  return moved;
}

std::string ZIRCRSInternalReport::directoryName() const {
  return std::filesystem::path(path_).filename().string();
}

std::string ZIRCRSInternalReport::pathForContentFile(const std::string& name) const {
  return (std::filesystem::path(path_) / name).string();
}

std::string ZIRCRSInternalReport::metadataPath() const {
  return pathForContentFile(kZIRCRSMetadataFile);
}

std::string ZIRCRSInternalReport::binaryImagePath() const {
  return pathForContentFile(kZIRCRSBinaryImagesFile);
}

bool ZIRCRSInternalReport::hasAnyEvents() const { return recordFiles().events; }

bool ZIRCRSInternalReport::isCrash() const { return recordFiles().crash; }

ZIRCRSInternalReport::RecordFiles ZIRCRSInternalReport::recordFiles() const {
  std::lock_guard lock(recordFilesLock_);
  if (recordFiles_) return *recordFiles_;
  // One listing tells both, since the next launch asks both of every report it finds; a folder
  // that cannot be listed holds neither, and is listed again at the next question.
  const std::optional<std::vector<platform::DirectoryEntry>> entries =
      platform::entriesOfDirectory(path_, /*skipHidden=*/true);
  if (!entries) return {};
  RecordFiles found;
  for (const platform::DirectoryEntry& entry : *entries) {
    const bool event = isOneOf(entry.name, kEventFiles);
    const bool crash = isOneOf(entry.name, kCrashFiles);
    if (!event && !crash) continue;
    // A file or a folder is there; what a link names (or anything else the listing did not
    // tell) exists only when it can be reached.
    if (!entry.isRegularFile && !entry.isDirectory &&
        !platform::fileExists(pathForContentFile(entry.name))) {
      continue;
    }
    if (holdsNoCrash(path_, entry.name)) {
      struct stat record {};
      const std::string recordPath = pathForContentFile(entry.name);
      // Without the room set aside for it, an empty record is one whose crash could not be
      // recorded (its disk was full, most likely), as is one that holds bytes but no whole line
      // of its crash: said, as nothing else tells of that crash.
      if (::lstat(recordPath.c_str(), &record) == 0 &&
          (record.st_size > 0 || record.st_blocks == 0)) {
        ZIRCRSConsoleError("The crash record %s holds nothing: the crash it was opened for could "
                           "not be recorded, and the report is not sent as a crash",
                           recordPath.c_str());
      }
      continue;
    }
    found.events = found.events || event;
    found.crash = found.crash || crash;
  }
  recordFiles_ = found;
  return found;
}

bool ZIRCRSInternalReport::isCrashHandlerRecord(const std::string& name) {
  return isOneOf(name, kCrashHandlerRecords);
}

bool ZIRCRSInternalReport::holdsNoCrash(const std::string& folder, const std::string& name) {
  if (!isCrashHandlerRecord(name)) return false;
  struct stat record {};
  const std::string path = (std::filesystem::path(folder) / name).string();
  if (::lstat(path.c_str(), &record) != 0 || !S_ISREG(record.st_mode)) return false;
  if (record.st_size == 0) return true;
  // The handler's first line names its cause ("signal" in "signal.clsrecord"); a record cut
  // before that line was whole tells of no crash either.
  const std::string section = std::filesystem::path(name).stem().string();
  const std::optional<std::vector<platform::Value>> first =
      ZIRCRSFileReadSections(path.c_str(), false, nullptr, 1);
  return !first || first->empty() || ZIRCRSSectionMember(first->front(), section) == nullptr;
}

void ZIRCRSInternalReport::enumerateSymbolicatableFilesInContent(
    const ZIRCRSReportFileBlock& block) const {
  for (const char* name : kCrashFiles) block(pathForContentFile(name));
}

std::optional<std::vector<platform::Value>>
ZIRCRSInternalReport::readZIRCRSFileAtPath(const std::string& path) {
  std::optional<std::vector<platform::Value>> sections =
      ZIRCRSFileReadSections(path.c_str(), false);
  if (!sections || sections->empty()) return std::nullopt;
  return sections;
}

const platform::Value& ZIRCRSInternalReport::metadataValue(std::size_t index, const char* section,
                                                           const char* key) const {
  {
    std::lock_guard lock(metadataLock_);
    if (!metadata_) {
      metadata_ = readZIRCRSFileAtPath(metadataPath()).value_or(std::vector<platform::Value>());
    }
  }
  // Set once and never changed after, so what it holds outlives the lock.
  return valueIn(*metadata_, index, section, key);
}

std::optional<std::string> ZIRCRSInternalReport::metadataString(std::size_t index,
                                                                const char* section,
                                                                const char* key) const {
  const std::string* text = metadataValue(index, section, key).asString();
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<platform::Date> ZIRCRSInternalReport::dateCreated() const {
  return dateOf(metadataValue(kIdentitySection, "identity", "started_at"));
}

std::optional<std::string> ZIRCRSInternalReport::bundleVersion() const {
  return metadataString(kApplicationSection, "application", "build_version");
}

std::optional<std::string> ZIRCRSInternalReport::bundleShortVersionString() const {
  return metadataString(kApplicationSection, "application", "display_version");
}

std::optional<std::string> ZIRCRSInternalReport::OSVersion() const {
  return metadataString(kHostSection, "host", "os_display_version");
}

std::optional<std::string> ZIRCRSInternalReport::OSBuildVersion() const {
  return metadataString(kHostSection, "host", "os_build_version");
}

std::optional<platform::Date> ZIRCRSInternalReport::crashedOnDate() const {
  if (!isCrash()) return std::nullopt;
  if (std::optional<platform::Date> time =
          timeInFile(pathForContentFile("mach_exception.clsrecord"), "mach_exception")) {
    return time;
  }
  return timeInFile(pathForContentFile("signal.clsrecord"), "signal");
}
