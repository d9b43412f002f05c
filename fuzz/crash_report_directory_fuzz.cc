// A report directory of an earlier run as any files: any set of its record files, the metadata
// record, the Mach exception and signal records as any bytes; and a launch marker of any bytes
// or none. Read through the report model (identifier, metadata values, events, crash, crash
// time) and the launch-marker model. Nothing crashes, hangs or fills memory; a report is made
// only over a metadata record; events and crash follow exactly which files are there, an empty
// record of a crash handler counting as none; a crash time needs a crash and one of the two
// timed records; an existing marker is reported and left as it was, a missing one is made.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/storage/ZIRCRSLaunchMarkerModel.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

struct RecordFile {
  const char* name;
  bool event;
  bool crash;
};

constexpr std::array<RecordFile, 10> kRecordFiles = {{
    {"exception.clsrecord", true, true},
    {"signal.clsrecord", true, true},
    {"custom_exception_a.clsrecord", true, false},
    {"custom_exception_b.clsrecord", true, false},
    {"metric_kit_fatal.clsrecord", true, true},
    {"metric_kit_nonfatal.clsrecord", true, false},
    {"mach_exception.clsrecord", true, true},
    {"errors_a.clsrecord", true, false},
    {"errors_b.clsrecord", true, false},
    {"custom_fatal.clsrecord", false, true},
}};

// The reporter's tree lives under this Caches for the whole run.
const std::string& reportCachesFolder() {
  static const std::string* const folder = [] {
    const std::string path = fuzz::temporaryFolder("vilmo-fuzz-crash-report").string();
    setenv("XDG_CACHE_HOME", path.c_str(), 1);
    return new std::string(path);
  }();
  return *folder;
}

void readReport(const fs::path& directory, bool hasMetadata, bool events, bool crash,
                bool timedRecord) {
  const std::shared_ptr<ZIRCRSInternalReport> read =
      ZIRCRSInternalReport::reportWithPath(directory.string());
  fuzz::fuzzCheck(read == nullptr || hasMetadata, "a report needs a metadata record");
  // A report made for this run reads its metadata on first use; the read one kept its own.
  const std::shared_ptr<ZIRCRSInternalReport> made =
      ZIRCRSInternalReport::initWithPath(directory.string(), std::string("0123abcd"));
  fuzz::fuzzCheck(made != nullptr, "a path and an identifier make a report");
  for (const auto& report : {read, made}) {
    if (!report) continue;
    fuzz::fuzzCheck(report->directoryName() == directory.filename().string(),
                    "the report names its directory");
    fuzz::fuzzCheck(report->hasAnyEvents() == events, "events follow the event files");
    fuzz::fuzzCheck(report->isCrash() == crash, "a crash follows the crash files");
    const std::optional<platform::Date> crashed = report->crashedOnDate();
    fuzz::fuzzCheck(!crashed || (crash && timedRecord), "a crash time needs a timed crash");
    if (const std::optional<platform::Date> created = report->dateCreated()) {
      fuzz::fuzzCheck(created->timeIntervalSince1970() >= 0, "a start time is after 1970");
    }
    report->bundleVersion();
    report->bundleShortVersionString();
    report->OSVersion();
    report->OSBuildVersion();
    int files = 0;
    report->enumerateSymbolicatableFilesInContent([&](const std::string& path) {
      fuzz::fuzzCheck(fs::path(path).parent_path() == directory, "crash files lie in the report");
      ++files;
    });
    fuzz::fuzzCheck(files == 5, "five crash files");
  }
}

void checkLaunchMarker(bool present, std::string_view bytes) {
  auto fileManager = std::make_shared<ZIRCRSFileManager>();
  const fs::path marker = fs::path(fileManager->structurePath()) / "launchmarker";
  if (present) fuzz::writeFile(marker, bytes);
  ZIRCRSLaunchMarkerModel model(fileManager);
  fuzz::fuzzCheck(model.checkForAndCreateLaunchMarker() == present,
                  "a marker is reported exactly when it was there");
  fuzz::fuzzCheck(model.launchFailureMarkerPresent(), "a marker is there afterwards");
  fuzz::fuzzCheck(fuzz::readBytes(marker) == (present ? bytes : std::string_view()),
                  "a marker left by an earlier launch stays as it was");
  fuzz::fuzzCheck(model.removeLaunchFailureMarker(), "the marker is removed");
  fuzz::fuzzCheck(!model.launchFailureMarkerPresent(), "a removed marker is gone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reportCachesFolder();
  fuzz::FuzzInput in(data, size);
  const ZIRCRSFileManager fileManager;
  fuzz::fuzzCheck(fileManager.createReportDirectories(), "the tree is made");
  const fs::path directory = fs::path(fileManager.activePath()) / "0123abcd";
  fs::remove_all(directory);
  fs::create_directories(directory);

  const unsigned present = static_cast<unsigned>(in.integer(2));
  const bool hasMetadata = (present & (1u << 10)) != 0;
  const bool hasMarker = (present & (1u << 11)) != 0;
  const std::string metadata = in.text(static_cast<std::size_t>(in.integer(2)));
  const std::string machException = in.text(static_cast<std::size_t>(in.integer(2)));
  const std::string signal = in.text(static_cast<std::size_t>(in.integer(2)));
  const std::string marker = in.rest();

  bool events = false;
  bool crash = false;
  bool timedRecord = false;
  for (std::size_t i = 0; i < kRecordFiles.size(); ++i) {
    if ((present & (1u << i)) == 0) continue;
    const RecordFile& file = kRecordFiles[i];
    const std::string_view name = file.name;
    std::string_view bytes;
    if (name == "mach_exception.clsrecord") bytes = machException;
    if (name == "signal.clsrecord") bytes = signal;
    timedRecord = timedRecord || !bytes.empty();
    fuzz::writeFile(directory / file.name, bytes);
    // A record the crash handlers write that holds no whole line of its crash (left empty, or
    // cut short) tells of no crash: the handler could not write it (its disk was full).
    const bool handlerRecord = name == "signal.clsrecord" || name == "mach_exception.clsrecord" ||
                               name == "exception.clsrecord";
    if (handlerRecord) {
      if (ZIRCRSInternalReport::holdsNoCrash(directory.string(), file.name)) continue;
      fuzz::fuzzCheck(bytes.find('\n') != std::string_view::npos,
                      "a record without a whole line holds no crash");
    }
    events = events || file.event;
    crash = crash || file.crash;
  }
  if (hasMetadata) fuzz::writeFile(directory / "metadata.clsrecord", metadata);
  readReport(directory, hasMetadata, events, crash, timedRecord);
  checkLaunchMarker(hasMarker, marker);
  return 0;
}
