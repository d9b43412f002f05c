// vilmo-analytics-stand-in: the fake analytics service as a program of its own, for watching
// the application's analytics by hand. It answers the configuration request with 404 (the
// client keeps its defaults) and every upload with 204, and prints one line per request with
// the events of each uploaded bundle.
// Usage: vilmo-analytics-stand-in [app id]. Prints its base address as the first line of
// standard output, then serves until it gets SIGTERM, SIGINT or SIGHUP, or its parent ends.
#include <ctime>
#include <iostream>
#include <string>

#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/stop_signals.h"

namespace {

// The application's app identifier as shipped.
constexpr const char* kShippedAppID = "1:123456789000:ios:0123456789abcdef";

void print(const testing_support::FakeAnalyticsService::Request& request) {
  std::cout << request.method << " " << request.path;
  if (!request.query.empty()) std::cout << "?" << request.query;
  if (request.method != "POST") {
    std::cout << std::endl;
    return;
  }
  const auto batch = testing_support::FakeAnalyticsService::decodeBatch(request);
  if (!batch) {
    std::cout << ": " << request.body.size() << " bytes that are not a batch" << std::endl;
    return;
  }
  const auto bundles =
      APMMessagesAt<APMPBMeasurementBundle>(batch.get(), APMPBMeasurementBatchFields::kBundles);
  std::cout << ": " << bundles.size() << " bundle(s), " << request.body.size() << " bytes gzipped"
            << std::endl;
  for (const auto& bundle : bundles) {
    std::cout << "  bundle "
              << nano_get_int32(bundle.get(), APMPBMeasurementBundleFields::kBundleIndex) << ":";
    for (const auto& event :
         APMMessagesAt<APMPBEvent>(bundle.get(), APMPBMeasurementBundleFields::kEvents)) {
      std::cout << " " << nano_get_string(event.get(), APMPBEventFields::kEventName).value_or("?");
    }
    std::cout << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopping = testing_support::blockStopSignals();

  testing_support::FakeAnalyticsService service(argc > 1 ? argv[1] : kShippedAppID);
  std::cout << service.baseURL() << std::endl;
  std::size_t printed = 0;
  const timespec poll{0, 200'000'000};
  while (sigtimedwait(&stopping, nullptr, &poll) < 0) {
    const auto requests = service.service().requests();
    for (; printed < requests.size(); ++printed) print(requests[printed]);
  }
  return 0;
}
