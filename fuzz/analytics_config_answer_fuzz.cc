// Hands the measurement core a configuration answer of any shape: a status (mostly one the
// handler tells apart), the validator and length headers as any text, and a body of any bytes,
// mostly an encoded configuration for the core's own app whose fields come from the input.
// Nothing may crash or hang; an answer that fails, or a body the handler refuses, leaves the
// stored configuration and the audience filters as they were, and a failure keeps the stored
// validators.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/messages/APMServices.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/analytics_fuzz_home.h"
#include "fuzz/fuzz_input.h"
#include "platform/url_session.h"

namespace {

using fuzz::fuzzCheck;

constexpr long kStatuses[] = {200, 204, 304, 404, 0, 429, 503, 500, 301, 199};
constexpr std::int64_t kRefusalCodes[] = {23135, 23136, 23137, 23138};

// Keeps only whether the handler refused the body.
class RefusalMonitor : public APMMonitorLogging {
 public:
  void logWithLevel(std::int64_t, std::int64_t messageCode, const std::optional<std::string>&,
                    const platform::Array&) override {
    for (const std::int64_t code : kRefusalCodes) {
      if (messageCode == code) {
        std::lock_guard lock(mutex_);
        refused_ = true;
      }
    }
  }
  bool isDebugModeEnabled() const override { return false; }
  bool takeRefused() {
    std::lock_guard lock(mutex_);
    const bool refused = refused_;
    refused_ = false;
    return refused;
  }

 private:
  std::mutex mutex_;
  bool refused_ = false;
};

struct ConfiguredCore {
  std::shared_ptr<APMPersistedConfig> persisted;
  std::shared_ptr<APMMeasurement> measurement;
  std::shared_ptr<RefusalMonitor> monitor;
  std::shared_ptr<APMPBMeasurementConfig> baseline;
};

// One started core for the process; each input starts from the same stored configuration.
ConfiguredCore& configuredCore() {
  static ConfiguredCore* const shared = [] {
    fuzz::isolateHome("vilmo-fuzz-config-answer");
    APMMeasurement::monitor();
    auto* made = new ConfiguredCore;
    made->monitor = std::make_shared<RefusalMonitor>();
    APMServicesSetMonitor(made->monitor);
    APMIdentity::sharedInstance()->setAppIDFromVIZ(fuzz::kCoreAppID);
    made->persisted =
        APMPersistedConfig::initWithSuiteName("com.rerora.viz.measurement.fuzz.config");
    fuzzCheck(made->persisted != nullptr, "the persisted configuration opens");
    made->measurement = fuzz::startedMeasurementCore(made->persisted, fuzz::kCoreAppID);
    made->baseline = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
    nano_set_string_field(made->baseline.get(), APMPBMeasurementConfigFields::kAppID,
                          fuzz::kCoreAppID);
    nano_set_int64(made->baseline.get(), APMPBMeasurementConfigFields::kVersion, 1);
    return made;
  }();
  return *shared;
}

// Mostly a configuration of the core's app, so that the answer goes past the first checks.
std::string bodyOf(fuzz::FuzzInput& input) {
  const std::uint8_t shape = input.byte();
  if (shape < 128) return input.rest();
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  const std::string appID = shape < 224 ? std::string(fuzz::kCoreAppID) : input.shortText();
  nano_set_string_field(config.get(), APMPBMeasurementConfigFields::kAppID, appID);
  nano_set_int64(config.get(), APMPBMeasurementConfigFields::kVersion,
                 static_cast<std::int64_t>(input.integer(2)));
  std::string encoded;
  if (const auto data = config->protoBuffer()) encoded = data->toString();
  // The rest follows as further fields of any kind (audiences, settings, ...), which a
  // decoder reads after the ones above.
  return encoded + input.rest();
}

std::string storedConfig(APMDatabase& database) {
  platform::ErrorPtr error;
  const auto stored = database.queryMeasurementConfigWithError(&error);
  if (!stored) return "<none>";
  const auto data = stored->protoBuffer();
  return data ? data->toString() : "<unencodable>";
}

std::string storedFilters(APMDatabase& database) {
  platform::ErrorPtr error;
  const auto rows = database.sqliteStore()->recordsForQuery(
      "SELECT audience_id, filter_id, event_name, data FROM event_filters "
      "UNION ALL SELECT audience_id, filter_id, property_name, data FROM property_filters",
      {}, &error);
  std::string text;
  if (!rows) return "<unreadable>";
  for (const platform::Dictionary& row : *rows) text += platform::Value(row).description() + ";";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConfiguredCore& state = configuredCore();
  fuzz::FuzzInput input(data, size);
  APMMeasurement& measurement = *state.measurement;
  measurement.scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    const auto database = measurement.database();
    fuzzCheck(measurement.remoteConfigInstance()->updateMeasurementConfig(state.baseline),
              "the baseline configuration is stored");
    state.persisted->setConfigServerETag(std::string("\"baseline\""));
    state.monitor->takeRefused();

    const std::uint8_t statusChoice = input.byte();
    const long status = statusChoice < 224 ? kStatuses[statusChoice % std::size(kStatuses)]
                                           : static_cast<long>(input.integer(2));
    std::optional<platform::HTTPURLResponse> response;
    if (status != 0) {
      response.emplace();
      response->url = "https://analytics.rerora.invalid/config/app/1:123:ios:abc?";
      response->statusCode = status;
      const std::uint8_t headers = input.byte();
      if (headers & 1) response->headers["ETag"] = input.shortText();
      if (headers & 2) response->headers["Last-Modified"] = input.shortText();
      if (headers & 4) response->headers["Content-Length"] = input.shortText();
    }
    const platform::Data body = platform::Data::fromString(bodyOf(input));
    const platform::ErrorPtr error =
        status == 0
            ? platform::makeError(platform::kURLErrorDomain, platform::URLErrorCannotConnectToHost)
            : nullptr;

    const std::string configBefore = storedConfig(*database);
    const std::string filtersBefore = storedFilters(*database);
    measurement.networkRemoteConfigFetchCompletionHandler(response, body, error);

    const bool success = status == 200 || status == 204 || status == 304 || status == 404;
    if (!success || state.monitor->takeRefused()) {
      fuzzCheck(storedConfig(*database) == configBefore,
                "a refused answer leaves the stored configuration");
      fuzzCheck(storedFilters(*database) == filtersBefore,
                "a refused answer leaves the audience filters");
    }
    if (!success) {
      fuzzCheck(state.persisted->configServerETag() == std::optional<std::string>("\"baseline\""),
                "a failed answer keeps the stored validators");
    }
  });
  return 0;
}
