// Report directories as the reporting side reads them on a later launch: execution identifiers,
// the identifier and values of the metadata record (written by the capture core's own writer),
// events and crashes told apart by their record files, and the time of a crash.
#include "crash/reports/models/ZIRCRSInternalReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSMetadata.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/tests/context_init_data.h"
#include "foundation/tests/log_capture.h"
#include "platform/date.h"
#include "platform/system_log.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_internal_report_test {

namespace fs = std::filesystem;

// One section holding one object with an unsigned "time", or none, as the handlers write it.
void writeTimedSection(const fs::path& path, const char* section,
                       std::optional<std::uint64_t> time) {
  // ASSERT_TRUE in a void helper returns from this helper only, so a failed open leaves the
  // calling test running with no file written.
  ZIRCRSFile file{};
  ASSERT_TRUE(ZIRCRSFileInitWithPath(&file, path.c_str(), false));
  ZIRCRSFileBeginSection(&file, section);
  ZIRCRSFileBeginObject(&file);
  // Leaving time empty writes an object holding only "name", which is how the crash-time cases
  // build a record that has a section but no time.
  if (time) ZIRCRSFileWriteKeyUnsigned(&file, "time", *time);
  ZIRCRSFileWriteKeyString(&file, "name", "SIGSEGV");
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileClose(&file);
}

// Opening the stream creates the file or cuts it to zero bytes, and the temporary closes it at the
// end of the statement, so the file exists but holds nothing.
void touch(const fs::path& path) { std::ofstream(path, std::ios::binary); }
// A record file holding one line, as a writer leaves it: a section named as the file is.
void record(const fs::path& path) {
  // The section name comes from the file name: ".signal.clsrecord" drops its leading dots to
  // "signal.clsrecord", then is cut at the first dot to "signal"; "errors_a.clsrecord" gives
  // "errors_a".
  std::string section = path.filename().string();
  section = section.substr(section.find_first_not_of('.'));
  section = section.substr(0, section.find('.'));
  // Writes one line such as {"signal":{}}, so unlike touch the file is never empty and the
  // empty-record rules tested further down do not apply.
  std::ofstream(path, std::ios::binary) << "{\"" << section << "\":{}}\n";
}

class ZIRCRSInternalReportTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // These bundle values are the ones the metadata tests later expect back from bundleVersion and
    // bundleShortVersionString.
    home_.useBundle({{"CFBundleVersion", "45"}, {"CFBundleShortVersionString", "2.1"}});
    // Each test starts with the report directory present; several tests remove it and build it
    // again themselves.
    fs::create_directories(report_);
  }

  // The metadata record exactly as the capture core writes it for a run.
  void writeMetadata(std::optional<std::string> sessionId) {
    ZIRCRSContextInitData data = crash_test::contextInitData(report_, home_.path());
    // A nullopt leaves the record without a session_id, which the failure cases rely on.
    data.sessionId = std::move(sessionId);
    // Writes metadata.clsrecord inside report_ under the fixed clock below, which is why
    // dateCreated later equals 1'700'000'123.
    ASSERT_TRUE(ZIRCRSContextRecordMetadata(report_.c_str(), &data));
  }

  // Hands the identifier in up front, so the report is built whether or not metadata.clsrecord
  // exists; the tests expect nothing to be read from the directory until a getter asks.
  std::shared_ptr<ZIRCRSInternalReport> withoutMetadata() {
    return ZIRCRSInternalReport::initWithPath(report_.string(), std::string("0123abcd"));
  }

  const fs::path report_ = home_.path() / "active" / "0123abcd";
  // Fixes the current time for the whole test, so any start time the metadata writer records is
  // the same value in every run.
  testing_support::ManualClockScope clock_{
      platform::Date::fromTimeIntervalSince1970(1'700'000'123)};
};

TEST(ZIRCRSExecutionIdentifierModelTest, IdentifiersAreLowerCaseHexWithoutDashesAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    // Each iteration builds a fresh model: 64 identifiers, each checked for 32 characters in 0-9
    // or a-f; insert(...).second is false on a repeat.
    const std::string identifier = ZIRCRSExecutionIdentifierModel().executionID();
    EXPECT_EQ(identifier.size(), 32u) << identifier;
    EXPECT_TRUE(std::all_of(identifier.begin(), identifier.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << identifier;
    EXPECT_TRUE(seen.insert(identifier).second) << identifier;
  }
  // Fixed at creation.
  const ZIRCRSExecutionIdentifierModel model;
  EXPECT_EQ(model.executionID(), model.executionID());
}

// The identifier comes from session_id, not from the directory name "0123abcd".
TEST_F(ZIRCRSInternalReportTest, ReportOfADirectoryTakesItsIdentifierAndValuesFromTheMetadata) {
  writeMetadata("5ee5ee5ee5ee5ee5ee5ee5ee5ee5ee5e");
  const std::shared_ptr<ZIRCRSInternalReport> report =
      ZIRCRSInternalReport::reportWithPath(report_.string());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->identifier(), "5ee5ee5ee5ee5ee5ee5ee5ee5ee5ee5e");
  EXPECT_EQ(report->path(), report_.string());
  EXPECT_EQ(report->directoryName(), "0123abcd");
  EXPECT_EQ(report->metadataPath(), (report_ / "metadata.clsrecord").string());
  EXPECT_EQ(report->binaryImagePath(), (report_ / "binary_images.clsrecord").string());
  EXPECT_EQ(report->pathForContentFile("log_a.clsrecord"), (report_ / "log_a.clsrecord").string());

  // Once read, the metadata is not read again: a later change of the file changes nothing.
  fs::remove(report_ / "metadata.clsrecord");
  // The file is already gone, so these values can only come from what was read when the report was
  // built.
  EXPECT_EQ(report->dateCreated(), platform::Date::fromTimeIntervalSince1970(1'700'000'123));
  EXPECT_EQ(report->bundleVersion(), "45");
  EXPECT_EQ(report->bundleShortVersionString(), "2.1");
  // The OS values are whatever the host reports when the record is written, so they are compared
  // with the same calls, not with literals.
  EXPECT_EQ(report->OSVersion(), ZIRCRSHostOSDisplayVersion());
  EXPECT_EQ(report->OSBuildVersion(), ZIRCRSHostOSBuildVersion());
}

TEST_F(ZIRCRSInternalReportTest, ReportMadeWithAnIdentifierReadsItsMetadataOnFirstUseOnly) {
  const std::shared_ptr<ZIRCRSInternalReport> report = withoutMetadata();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->identifier(), "0123abcd");
  // Metadata appears only after the report exists; nothing had been read yet.
  writeMetadata("5ee5ee5ee5ee5ee5ee5ee5ee5ee5ee5e");
  // The first value asked for reads the whole record.
  EXPECT_EQ(report->bundleVersion(), "45");
  fs::remove(report_ / "metadata.clsrecord");
  // Still returned after the file is removed, so the read at the previous getter took every value
  // at once.
  EXPECT_EQ(report->bundleShortVersionString(), "2.1");

  // A record whose sections are not where the capture core puts them gives no values.
  const fs::path other = home_.path() / "other";
  fs::create_directories(other);
  {
    ZIRCRSFile file{};
    ASSERT_TRUE(ZIRCRSFileInitWithPath(&file, (other / "metadata.clsrecord").c_str(), false));
    // A top-level "application" section is not where the reader looks, so every getter below
    // returns nullopt even though a build_version is present.
    ZIRCRSFileBeginSection(&file, "application");
    ZIRCRSFileBeginObject(&file);
    ZIRCRSFileWriteKeyString(&file, "build_version", "45");
    ZIRCRSFileWriteKeyString(&file, "started_at", "1700000000");
    ZIRCRSFileEndObject(&file);
    ZIRCRSFileEndSection(&file);
    ZIRCRSFileClose(&file);
  }
  // Passing an identifier lets construction succeed even though the metadata holds nothing usable.
  const auto misplaced = ZIRCRSInternalReport::initWithPath(other.string(), std::string("x"));
  ASSERT_NE(misplaced, nullptr);
  EXPECT_EQ(misplaced->bundleVersion(), std::nullopt);
  EXPECT_EQ(misplaced->dateCreated(), std::nullopt);
  EXPECT_EQ(misplaced->OSVersion(), std::nullopt);

  // A missing path or a missing identifier gives no report.
  EXPECT_EQ(ZIRCRSInternalReport::initWithPath(std::nullopt, std::string("x")), nullptr);
  EXPECT_EQ(ZIRCRSInternalReport::initWithPath(report_.string(), std::nullopt), nullptr);
}

TEST_F(ZIRCRSInternalReportTest, DirectoryWithoutAnIdentifierGivesNoReportAndOneErrorLine) {
  const fs::path metadata = report_ / "metadata.clsrecord";
  struct Case {
    const char* label;
    // Writes the directory's metadata, or leaves it out.
    std::function<void()> prepare;
  } const cases[] = {
      {"no metadata record", [] {}},
      {"no session_id", [&] { writeMetadata(std::nullopt); }},
      {"an empty record", [&] { touch(metadata); }},
      {"a record that is not UTF-8",
       [&] { std::ofstream(metadata) << "{\"identity\":{\"session_id\":\"\xff\xfe\"}}\n"; }},
      {"a session_id that is a number",
       [&] { std::ofstream(metadata) << "{\"identity\":{\"session_id\":12}}\n"; }},
      {"the identity after another section",
       [&] {
         // The session_id sits on the record's second line, after a host section; the reader still
         // gives no report.
         std::ofstream(metadata) << "{\"host\":{}}\n{\"identity\":{\"session_id\":\"abc\"}}\n";
       }},
  };
  for (const Case& c : cases) {
    // Each case starts without a metadata file; fs::remove returns false rather than throwing when
    // the file is absent.
    fs::remove(metadata);
    c.prepare();
    // Capturing starts after prepare, so only lines logged by reportWithPath are counted.
    LogCapture capture;
    EXPECT_EQ(ZIRCRSInternalReport::reportWithPath(report_.string()), nullptr) << c.label;
    const auto entries = capture.entries();
    // Each failure must log exactly one line, at error level, naming the directory.
    ASSERT_EQ(entries.size(), 1u) << c.label;
    EXPECT_EQ(entries[0].level, platform::SystemLog::Error) << c.label;
    EXPECT_NE(entries[0].message.find("Unable to read identifier at path " + report_.string()),
              std::string::npos)
        << entries[0].message;
  }
}

TEST_F(ZIRCRSInternalReportTest, RecordFilesTellEventsFromCrashes) {
  struct Case {
    std::vector<const char*> files;
    bool events;
    bool crash;
  } const cases[] = {
      {{}, false, false},
      {{"metadata.clsrecord", "binary_images.clsrecord", "log_a.clsrecord", "sdk.log"},
       false,
       false},
      {{"custom_exception_a.clsrecord"}, true, false},
      {{"custom_exception_b.clsrecord"}, true, false},
      {{"errors_a.clsrecord"}, true, false},
      {{"errors_b.clsrecord"}, true, false},
      {{"metric_kit_nonfatal.clsrecord"}, true, false},
      {{"custom_fatal.clsrecord"}, false, true},
      {{"exception.clsrecord"}, true, true},
      {{"signal.clsrecord"}, true, true},
      {{"mach_exception.clsrecord"}, true, true},
      {{"metric_kit_fatal.clsrecord"}, true, true},
  };
  for (const Case& c : cases) {
    // Each case gets an empty directory so no file from an earlier case changes the answer.
    fs::remove_all(report_);
    fs::create_directories(report_);
    std::string label;
    for (const char* name : c.files) {
      record(report_ / name);
      label += std::string(name) + " ";
    }
    // The identifier is given, so the "metadata.clsrecord" stub here is just another file name and
    // does not need to be real metadata.
    const auto report = withoutMetadata();
    // Worked cases: custom_fatal alone is a crash with no events, metric_kit_nonfatal is events
    // with no crash, and signal is both.
    EXPECT_EQ(report->hasAnyEvents(), c.events) << label;
    EXPECT_EQ(report->isCrash(), c.crash) << label;
  }
}

// A record file's name counts when something can be reached through it: a file, a folder, a
// pipe, a link to a file; not a link to nothing, nor a hidden name.
TEST_F(ZIRCRSInternalReportTest, ARecordFileCountsWhenItsNameLeadsSomewhere) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    bool counts;
  } const cases[] = {
      {"a file", [](const fs::path& path) { record(path); }, true},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }, true},
      {"a pipe", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, true},
      {"a link to a file",
       [this](const fs::path& path) {
         // The target lives outside report_, so remove_all(report_) leaves it; it is removed
         // separately at the start of each pass.
         record(home_.path() / "target");
         fs::create_symlink(home_.path() / "target", path);
       },
       true},
      {"a link to nothing",
       [this](const fs::path& path) { fs::create_symlink(home_.path() / "nothing", path); }, false},
  };
  for (const Case& c : cases) {
    // Each kind of entry is tried under a name that is both event and crash, one that is only an
    // event, and one that is only a crash.
    for (const char* name : {"signal.clsrecord", "errors_a.clsrecord", "custom_fatal.clsrecord"}) {
      SCOPED_TRACE(std::string(c.label) + " as " + name);
      fs::remove_all(report_);
      fs::remove(home_.path() / "target");
      fs::create_directories(report_);
      c.make(report_ / name);
      const auto report = withoutMetadata();
      // When the entry counts, events hold for every name except custom_fatal and crash holds for
      // every name except errors_a; when it does not count, both are false.
      EXPECT_EQ(report->hasAnyEvents(), c.counts && std::string(name) != "custom_fatal.clsrecord");
      EXPECT_EQ(report->isCrash(), c.counts && std::string(name) != "errors_a.clsrecord");
    }
  }
  fs::remove_all(report_);
  fs::create_directories(report_);
  // The file has content and its section is still "signal", yet the leading dot alone keeps it
  // from counting.
  record(report_ / ".signal.clsrecord");
  EXPECT_FALSE(withoutMetadata()->hasAnyEvents());
  EXPECT_FALSE(withoutMetadata()->isCrash());
}

// What the directory holds is told by one listing, kept once made; a directory that could not be
// listed is listed again at the next question.
TEST_F(ZIRCRSInternalReportTest, TheRecordFilesAreListedOnceTheListingSucceeds) {
  // With the directory gone, the first listing fails and is not kept.
  fs::remove_all(report_);
  const auto report = withoutMetadata();
  EXPECT_FALSE(report->isCrash());
  fs::create_directories(report_);
  record(report_ / "signal.clsrecord");
  // The failed listing was not kept, so this question lists the directory again and now finds the
  // signal record.
  EXPECT_TRUE(report->isCrash());
  // From here the kept listing answers both questions, even though the file is gone.
  fs::remove(report_ / "signal.clsrecord");
  EXPECT_TRUE(report->hasAnyEvents());
  EXPECT_TRUE(report->isCrash());
}

// A report whose folder moved keeps what was read of it, at its new path; what was not read yet
// is read from there.
TEST_F(ZIRCRSInternalReportTest, AMovedReportKeepsWhatWasReadOfItAtItsNewPath) {
  writeMetadata("5ee5ee5ee5ee5ee5ee5ee5ee5ee5ee5e");
  record(report_ / "signal.clsrecord");
  // This report reads its metadata at once, and isCrash then makes and keeps its listing before
  // the move.
  const auto read = ZIRCRSInternalReport::reportWithPath(report_.string());
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read->isCrash());
  // This report has read nothing yet, neither metadata nor listing.
  const auto unread = withoutMetadata();

  const fs::path processing = home_.path() / "processing";
  fs::create_directories(processing);
  // The directory is moved on disk first; movedInto takes the new parent, and the new path is that
  // parent joined with the directory name.
  fs::rename(report_, processing / "0123abcd");
  const auto moved = read->movedInto(processing.string());
  const auto movedUnread = unread->movedInto(processing.string());
  for (const auto& report : {moved, movedUnread}) {
    EXPECT_EQ(report->path(), (processing / "0123abcd").string());
    EXPECT_EQ(report->metadataPath(), (processing / "0123abcd" / "metadata.clsrecord").string());
  }
  EXPECT_EQ(moved->identifier(), "5ee5ee5ee5ee5ee5ee5ee5ee5ee5ee5e");
  EXPECT_EQ(movedUnread->identifier(), "0123abcd");
  // Not read before the move, so the metadata and the listing are read from the new place.
  EXPECT_EQ(movedUnread->bundleVersion(), "45");
  EXPECT_TRUE(movedUnread->isCrash());

  fs::remove(processing / "0123abcd" / "metadata.clsrecord");
  fs::remove(processing / "0123abcd" / "signal.clsrecord");
  // Both files are gone, yet the moved report answers from what it read before the move.
  EXPECT_EQ(moved->bundleVersion(), "45");
  EXPECT_TRUE(moved->isCrash());
}

// A crash handler's record that holds nothing tells of no crash: the room the capture set aside
// at set-up that no crash wrote (said nothing of), or a record its crash could not write (said,
// since nothing else tells of that crash). The markers that tell of a crash by being there still
// do when empty.
TEST_F(ZIRCRSInternalReportTest, AnEmptyCrashHandlerRecordTellsOfNoCrash) {
  struct Case {
    const char* name;
    bool reserved;
    bool events;
    bool crash;
  } const cases[] = {
      {"signal.clsrecord", true, false, false},
      {"signal.clsrecord", false, false, false},
      {"exception.clsrecord", false, false, false},
      {"mach_exception.clsrecord", false, false, false},
      {"custom_fatal.clsrecord", false, false, true},
      {"metric_kit_fatal.clsrecord", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.reserved ? " with its room set aside" : ""));
    fs::remove_all(report_);
    fs::create_directories(report_);
    const fs::path path = report_ / c.name;
    touch(path);
    if (c.reserved) {
      // FALLOC_FL_KEEP_SIZE reserves 64 KiB of blocks while the file size stays 0, which the
      // assertion below confirms.
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 64 * 1024), 0);
      ::close(fd);
      ASSERT_EQ(fs::file_size(path), 0u);
    }
    LogCapture capture;
    const auto report = withoutMetadata();
    EXPECT_EQ(report->hasAnyEvents(), c.events);
    EXPECT_EQ(report->isCrash(), c.crash);
    // A handler record is a case where neither events nor crash is reported: the signal, exception
    // and mach_exception rows.
    const bool handlerRecord = !c.crash && !c.events;
    // One "holds nothing" line for an empty handler record, none when its room was reserved, and
    // none for the marker files.
    EXPECT_EQ(capture.count("The crash record " + path.string() + " holds nothing"),
              handlerRecord && !c.reserved ? 1 : 0);
    // holdsNoCrash is true for every handler-record row, reserved or not, and false for the
    // markers.
    EXPECT_EQ(ZIRCRSInternalReport::holdsNoCrash(report_.string(), c.name), handlerRecord);
    // Once the record has a line in it, it no longer holds no crash.
    record(path);
    EXPECT_FALSE(ZIRCRSInternalReport::holdsNoCrash(report_.string(), c.name));
  }
}

TEST_F(ZIRCRSInternalReportTest, SymbolicatableFilesAreTheCrashFilesInOrderWhetherTheyExistOrNot) {
  // Only signal.clsrecord exists; the list below also names the four files that are absent.
  touch(report_ / "signal.clsrecord");
  std::vector<std::string> seen;
  // The callback receives full paths in a fixed order, one call per crash file name.
  withoutMetadata()->enumerateSymbolicatableFilesInContent(
      [&](const std::string& path) { seen.push_back(path); });
  std::vector<std::string> expected;
  for (const char* name : {"exception.clsrecord", "mach_exception.clsrecord", "signal.clsrecord",
                           "metric_kit_fatal.clsrecord", "custom_fatal.clsrecord"}) {
    expected.push_back((report_ / name).string());
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(ZIRCRSInternalReportTest, CrashTimePrefersTheMachExceptionOverTheSignal) {
  struct Case {
    const char* label;
    // The outer optional says whether the file is written; an empty inner optional writes the file
    // without a time.
    std::optional<std::optional<std::uint64_t>> machTime;    // file absent, or its time
    std::optional<std::optional<std::uint64_t>> signalTime;  // file absent, or its time
    bool customFatal;
    std::optional<double> expected;
  } const cases[] = {
      {"both", std::optional<std::uint64_t>(1'700'000'200),
       std::optional<std::uint64_t>(1'700'000'100), false, 1'700'000'200},
      {"signal only", std::nullopt, std::optional<std::uint64_t>(1'700'000'100), false,
       1'700'000'100},
      {"mach exception only", std::optional<std::uint64_t>(1'700'000'200), std::nullopt, false,
       1'700'000'200},
      {"a mach exception without a time", std::optional<std::uint64_t>(),
       std::optional<std::uint64_t>(1'700'000'100), false, 1'700'000'100},
      {"no time in either", std::optional<std::uint64_t>(), std::optional<std::uint64_t>(), false,
       std::nullopt},
      {"a crash of neither kind", std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove_all(report_);
    fs::create_directories(report_);
    if (c.machTime) {
      // *c.machTime may still be an empty optional, which writes a section without a time.
      writeTimedSection(report_ / "mach_exception.clsrecord", "mach_exception", *c.machTime);
    }
    if (c.signalTime) writeTimedSection(report_ / "signal.clsrecord", "signal", *c.signalTime);
    // custom_fatal makes a crash that has no time source, so no date is expected.
    if (c.customFatal) touch(report_ / "custom_fatal.clsrecord");
    const std::optional<platform::Date> date = withoutMetadata()->crashedOnDate();
    // Comparing presence first means *c.expected is only read when a date was expected.
    ASSERT_EQ(date.has_value(), c.expected.has_value()) << c.label;
    if (date) {
      // Times are compared as seconds since 1970 in a double, e.g. 1'700'000'200 when the mach
      // exception has one.
      EXPECT_EQ(date->timeIntervalSince1970(), *c.expected) << c.label;
    }
  }

  // A time in the wrong section of the file is not the crash's.
  fs::remove_all(report_);
  fs::create_directories(report_);
  // The mach_exception file carries a "signal" section and there is no signal file, so no time is
  // found.
  writeTimedSection(report_ / "mach_exception.clsrecord", "signal", 1'700'000'200);
  EXPECT_EQ(withoutMetadata()->crashedOnDate(), std::nullopt);
}

TEST_F(ZIRCRSInternalReportTest, RecordFileWithoutSectionsReadsAsNothing) {
  const fs::path path = report_ / "errors_a.clsrecord";
  // A missing file gives nullopt, and so do an empty file and lines that are not objects.
  EXPECT_EQ(ZIRCRSInternalReport::readZIRCRSFileAtPath(path.string()), std::nullopt);
  touch(path);
  EXPECT_EQ(ZIRCRSInternalReport::readZIRCRSFileAtPath(path.string()), std::nullopt);
  // Neither "not json" nor "[1]" is an object with a named section.
  std::ofstream(path) << "not json\n[1]\n";
  EXPECT_EQ(ZIRCRSInternalReport::readZIRCRSFileAtPath(path.string()), std::nullopt);
  writeTimedSection(path, "error", 3);
  const auto sections = ZIRCRSInternalReport::readZIRCRSFileAtPath(path.string());
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 1u);
  // One line gives one element, indexed by its section name and then by key.
  EXPECT_EQ((*sections)[0]["error"]["time"].asUInt(), 3u);
}

TEST_F(ZIRCRSInternalReportTest, NoMetricKitDiagnosticsAreFoundWhereThePlatformKeepsThem) {
  const ZIRCRSFileManager fileManager;
  // The platform location is the caches path followed by MetricKit/Diagnostics.
  const fs::path diagnostics = fs::path(fileManager.cachesPath() + "/MetricKit/Diagnostics/");
  EXPECT_FALSE(fileManager.metricKitDiagnosticFileExists());
  // Only this place counts, not the reporter's own tree, and never a hidden entry.
  const fs::path inTree = fs::path(fileManager.rootPath()) / "MetricKit" / "Diagnostics";
  // A diagnostic inside the reporter's own root tree does not make the check true.
  fs::create_directories(inTree);
  touch(inTree / "report.json");
  fs::create_directories(diagnostics);
  // A hidden entry alone still leaves the check false.
  touch(diagnostics / ".hidden");
  EXPECT_FALSE(fileManager.metricKitDiagnosticFileExists());
  touch(diagnostics / "report.json");
  EXPECT_TRUE(fileManager.metricKitDiagnosticFileExists());

  // The empty fatal file the reporter makes for such a diagnostic turns the report into a crash.
  fileManager.createEmptyMetricKitFile(report_.string());
  const auto report = withoutMetadata();
  EXPECT_TRUE(report->isCrash());
  EXPECT_TRUE(report->hasAnyEvents());
  EXPECT_EQ(report->crashedOnDate(), std::nullopt);
}

}  // namespace zircrs_internal_report_test
