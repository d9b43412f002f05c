// vilmo-collection-stand-in: the fake event collection service as a program of its own, for
// watching the application's event uploads by hand. It answers every upload of targets 1000 to
// 1003 with 200 and prints one line per batch with its log sources and event counts, then one
// line per session-start event (log source 1974) with the session it starts and one line per
// crash report (log source 1206) with the files it carries.
// Usage: vilmo-collection-stand-in. Prints its base address as the first line of standard
// output (a target's uploads go to <address>/upload/<target>), then serves until it gets
// SIGTERM, SIGINT or SIGHUP, or its parent ends.
#include <ctime>
#include <iostream>
#include <string>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "crash/tests/report_message_files.h"
#include "platform/data.h"
#include "sessions/event/ZIRSESEncoding.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/stop_signals.h"

namespace {

// The session tracker's and the crash reporter's log sources.
constexpr std::int32_t kSessionLogSource = 1974;
constexpr std::int32_t kCrashReportLogSource = 1206;

std::string text(const RDTCORByteArray* bytes) {
  if (!bytes) return "<NULL>";
  if (bytes->size == 0) return "<EMPTY>";
  return RDTCORStringFromBytes(bytes);
}

void printSessionStart(const std::string& payload) {
  std::string errorText;
  const ZIRSESDecodedSessionEvent event =
      ZIRSESDecodeSessionEvent(platform::Data::fromString(payload), &errorText);
  if (!errorText.empty()) {
    std::cout << "  1974: " << payload.size() << " bytes that are not a session event ("
              << errorText << ")" << std::endl;
    return;
  }
  const auto& session = event->session_data;
  const auto& status = session.data_collection_status;
  std::cout << "  1974: session start " << text(session.session_id) << " index "
            << session.session_index << ", first " << text(session.first_session_id)
            << ", installation " << text(session.ziruzada_installation_id) << ", app "
            << text(event->application_info.app_id) << ", at " << session.event_timestamp_us
            << " us, sampling rate " << status.session_sampling_rate << ", collection zaruvika "
            << status.zaruvika << " performance " << status.performance << std::endl;
}

void printCrashReport(const std::string& payload) {
  const auto names = crash_testing::reportFileNames(payload);
  if (!names) {
    std::cout << "  1206: " << payload.size() << " bytes that are not a crash report" << std::endl;
    return;
  }
  std::cout << "  1206: crash report of " << payload.size() << " bytes with files:";
  for (const auto& name : *names) std::cout << " " << name;
  std::cout << std::endl;
}

void print(const testing_support::FakeCollectionService::Upload& upload) {
  std::cout << upload.method << " " << upload.path;
  const auto batch =
      kct_testing::DecodeBatchRequest(platform::Data::fromString(upload.inflatedBody));
  if (!batch) {
    std::cout << ": " << upload.body.size() << " bytes that are not a batch" << std::endl;
    return;
  }
  std::cout << ": " << upload.body.size() << " bytes,";
  for (const auto& source : batch->source_requests) {
    std::cout << " source " << source.log_source.value_or(0) << " with " << source.events.size()
              << " event(s);";
  }
  std::cout << std::endl;
  for (const auto& source : batch->source_requests) {
    for (const auto& event : source.events) {
      if (source.log_source == kSessionLogSource) printSessionStart(event.payload.value_or(""));
      if (source.log_source == kCrashReportLogSource) {
        printCrashReport(event.payload.value_or(""));
      }
    }
  }
}

}  // namespace

int main() {
  const sigset_t stopping = testing_support::blockStopSignals();

  testing_support::FakeCollectionService service;
  std::cout << service.baseURL() << std::endl;
  std::size_t printed = 0;
  const timespec poll{0, 200'000'000};
  while (sigtimedwait(&stopping, nullptr, &poll) < 0) {
    const auto uploads = service.uploads();
    for (; printed < uploads.size(); ++printed) print(uploads[printed]);
  }
  return 0;
}
