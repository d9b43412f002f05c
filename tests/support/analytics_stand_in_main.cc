// vilmo-analytics-stand-in: the fake analytics service as a program of its own, for watching
// the application's analytics by hand. It answers the configuration request with 404 (the
// client keeps its defaults), every upload and every experiment request with 204, and prints
// one line per request with the events of each uploaded bundle or the SDKs an experiment
// request names.
// Usage: vilmo-analytics-stand-in [--rename FROM=TO] [app id]. With --rename it serves a
// configuration carrying an event-editing program that renames every event FROM to TO.
// Prints its base address as the first line of standard output, then serves until it gets
// SIGTERM, SIGINT or SIGHUP, or its parent ends.
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/script/tests/script_builder.h"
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
  if (request.path == testing_support::FakeAnalyticsService::kExperimentsPath) {
    const auto experiments =
        testing_support::FakeAnalyticsService::decodeExperimentRequest(request);
    if (!experiments) {
      std::cout << ": " << request.body.size() << " bytes that are not an experiment request"
                << std::endl;
      return;
    }
    std::cout << ": experiments for";
    // The request's second field lists one client property per registered SDK.
    for (const auto& client : APMMessagesAt<APMPBClientProperty>(experiments.get(), 1)) {
      std::cout << " " << nano_get_string(client.get(), 0).value_or("?");
    }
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

// A configuration for the app whose one program registers an edit callback renaming `from`.
std::string renamingConfig(const std::string& appID, const std::string& from,
                           const std::string& to) {
  using namespace script_harness;
  const Entity event = Get("event");
  auto program = Program({
      Let("registerCallback", Call("require", {Str("internal.registerCallback")})),
      Function("rename", {"event"},
               {Op("22", {Op("20", {Method(event, "getEventName"), Str(from)}),
                          Block({Method(event, "setEventName", {Str(to)})})}),
                Return(Num(0))}),
      Call("registerCallback",
           {Num(0), Get("rename"), MapOf({Str("type"), Str("edit"), Str("priority"), Num(1)})}),
  });
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  nano_set_string_field(config.get(), APMPBMeasurementConfigFields::kAppID, appID);
  nano_set_int64(config.get(), APMPBMeasurementConfigFields::kVersion, 1);
  NanoObjectArray programs{NanoMessagePtr(program)};
  nano_set_array(config.get(), APMPBMeasurementConfigFields::kPrograms, &programs);
  return testing_support::FakeAnalyticsService::encodeConfig(*config);
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopping = testing_support::blockStopSignals();

  std::string appID = kShippedAppID;
  std::optional<std::pair<std::string, std::string>> rename;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--rename" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const auto equals = pair.find('=');
      if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
        std::cerr << "--rename takes FROM=TO" << std::endl;
        return 2;
      }
      rename.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    } else {
      appID = argument;
    }
  }

  testing_support::FakeAnalyticsService service(appID);
  if (rename) service.scriptConfig({200, renamingConfig(appID, rename->first, rename->second)});
  std::cout << service.baseURL() << std::endl;
  std::size_t printed = 0;
  const timespec poll{0, 200'000'000};
  while (sigtimedwait(&stopping, nullptr, &poll) < 0) {
    const auto requests = service.service().requests();
    for (; printed < requests.size(); ++printed) print(requests[printed]);
  }
  return 0;
}
