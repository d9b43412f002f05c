// What the end-to-end tests of the built application know of its crash reports: the loopback
// services a launch sends them through, the lines a launch says, the report folders the crash
// store keeps, and the reports the collection service received.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "crash/tests/report_message_files.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/json.h"
#include "platform/value.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/temp_home.h"
#include "vilmo/tests/app_child_environment.h"

namespace vilmo_test {

// The app identifier of the shipped service options.
inline constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
// The crash report's log source.
inline constexpr std::int32_t kCrashLogSource = 1206;
// Logged (with -ZIRDebugEnabled -ZIRLoggerForceSTDERR) once the capture core is set up for this
// run and collection is on.
inline constexpr const char* kCrashReporterStartedLine =
    "[ZiruzadaZaruvika][I-CRS000000] Unsent reports will be uploaded at startup";
// What a launch says when another copy runs in its home, and what that copy says then.
inline constexpr const char* kAlreadyRunningLine =
    "is already running: its window was brought forward.";
inline constexpr const char* kBroughtForwardLine =
    "Another launch asked for this copy's window: it was brought forward.";

// The report directories of a stage of the crash store, by name.
inline std::vector<std::string> directoriesIn(const std::string& stage) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(stage, error)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A live report keeps the room of its signal record from set-up on, empty until a crash.
inline bool holdsACrash(const std::filesystem::path& report) {
  for (const char* name : {"signal.clsrecord", "exception.clsrecord", "mach_exception.clsrecord"}) {
    std::error_code error;
    if (std::filesystem::file_size(report / name, error) > 0 && !error) return true;
  }
  return false;
}

// The payload of each crash report the collection fake received, in order.
inline std::vector<std::string>
crashReportsReceived(const testing_support::FakeCollectionService& collection) {
  std::vector<std::string> reports;
  for (const auto& event : collection.eventsOfLogSource(kCrashLogSource, RDTCORTargetCSH)) {
    reports.push_back(event.payload.value_or(""));
  }
  return reports;
}

// The sections of a record: the object of each line that parses.
inline std::vector<platform::Value> sectionsOf(std::string_view record) {
  std::vector<platform::Value> sections;
  while (!record.empty()) {
    const std::size_t end = std::min(record.find('\n'), record.size());
    if (auto section = platform::json::parse(record.substr(0, end))) {
      sections.push_back(std::move(*section));
    }
    record.remove_prefix(std::min(end + 1, record.size()));
  }
  return sections;
}

// The identifier of the report a payload carries (its metadata record's), which names the
// report's folder; none when the payload has none.
inline std::optional<std::string> reportIdentifierIn(const std::string& payload) {
  const auto files = crash_testing::reportFiles(payload);
  if (!files) return std::nullopt;
  for (const crash_testing::ReportFile& file : *files) {
    if (file.name != "metadata.clsrecord") continue;
    for (const platform::Value& section : sectionsOf(file.contents)) {
      if (const std::string* identifier = section["identity"]["session_id"].asString()) {
        return *identifier;
      }
    }
  }
  return std::nullopt;
}

// Loopback fakes of the services a launch sends its crash reports through (the installation, the
// crash reporter's settings, the collection service), no analytics service, and the environment
// that points a launch in the home at them.
struct CrashReportServices {
  testing_support::FakeInstallationsService installations;
  testing_support::FakeSettingsService settings{kAppID};
  testing_support::FakeCollectionService collection;

  std::map<std::string, std::string> environment(const testing_support::TemporaryHome& home) const {
    return appChildEnvironment(
        home, {{ZIRServiceHosts::kAnalyticsServiceHostEnvironment, ""},
               {ZIRServiceHosts::kInstallationsServiceURLEnvironment, installations.baseURL()},
               {ZIRServiceHosts::kSettingsServiceURLEnvironment, settings.baseURL()},
               {ZIRServiceHosts::kFLLUploadURLEnvironment, collection.uploadURL(RDTCORTargetFLL)},
               {ZIRServiceHosts::kCSHUploadURLEnvironment, collection.uploadURL(RDTCORTargetCSH)}});
  }

  // Waits until the running launch has uploaded a crash report, each wait for a next upload
  // lasting up to the given real seconds; the payload of each crash report the service received
  // (none after a failure).
  std::vector<std::string> awaitCrashReports(const testing_support::RunningChild& app,
                                             double patience) const {
    std::vector<std::string> received;
    for (std::size_t seen = 0; received.empty(); ++seen) {
      if (!collection.waitForUploads(seen + 1, patience)) {
        ADD_FAILURE() << "no crash report uploaded\n" << app.output();
        break;
      }
      received = crashReportsReceived(collection);
    }
    return received;
  }
};

}  // namespace vilmo_test
