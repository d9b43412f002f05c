// A configuration document of any bytes, as the service may send it: what decodes is handed
// to a remote configuration over a temporary analytics database (as it is, and again with this
// app's ID so that it is taken up), then every question the engine asks of it is asked. Each
// answer keeps its form, and what was stored reads back as the same message.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"

namespace {

constexpr const char* kAppID = "1:123:macos:abc";
// Field numbers in the measurement configuration message: version, app ID and the repeated event
// configurations.
constexpr std::int32_t kVersionIndex = 0;
constexpr std::int32_t kAppIDIndex = 1;
constexpr std::int32_t kEventConfigsIndex = 4;

// A script engine that takes every program, so that the modules are registered.
class AcceptingEngine : public APMPScriptEngineFactory {
  // Event editing that checks each module creator yields a module and accepts any non-null program
  // without setting the error.
  class Editing : public APMPEventEditing {
   public:
    void setModuleCreator(APMPModuleCreator creator, const std::string&) override {
      fuzz::fuzzCheck(creator() != nullptr, "every module can be made");
    }
    bool loadProgram(const std::shared_ptr<APMPBProgram>& program, platform::ErrorPtr*) override {
      return program != nullptr;
    }
  };
  // Subclasses with no overrides, handed out by the factory below.
  class Module : public APMPKeyValueStore {};
  class Provider : public APMPObjectProvider {};
  class Logger : public APMPixieLogger {};
  class MessageLogger : public APMPMessageLogger {};

 public:
  std::shared_ptr<APMPEventEditing> makeEventEditing() override {
    return std::make_shared<Editing>();
  }
  std::shared_ptr<APMPKeyValueStore>
  makeKeyValueStore(const std::string&,
                    std::function<std::optional<std::string>(const std::string&)> block) override {
    // Calls the lookup block with a real key, an empty key and a key expected to be absent. The
    // results are discarded and only the calls are exercised.
    for (const char* key : {"measurement.upload.interval", "", "absent"}) block(key);
    return std::make_shared<Module>();
  }
  std::shared_ptr<APMPObjectProvider>
  makeObjectProvider(const std::string&, std::function<platform::Dictionary()> block) override {
    // The app facts the block gives must include a "platform" entry.
    fuzz::fuzzCheck(block().find("platform") != nullptr, "the app facts name the platform");
    return std::make_shared<Provider>();
  }
  std::shared_ptr<APMPixieLogger> makePixieLogger() override { return std::make_shared<Logger>(); }
  std::shared_ptr<APMPMessageLogger>
  makeMessageLogger(const std::shared_ptr<APMPixieLogger>&) override {
    return std::make_shared<MessageLogger>();
  }
};

// The analytics directory in a folder of the target's own, removed at exit, and one database
// there for every input.
std::shared_ptr<APMDatabase> makeDatabase() {
  const std::string folder = fuzz::temporaryFolder("vilmo-fuzz-remote-config").string();
  // Points home and all data, config and cache locations at the temporary folder, so the persisted
  // configuration and the database are created there.
  for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    setenv(variable, folder.c_str(), 1);
  }
  // The engine is installed before any configuration or database exists, so later program loads go
  // through it.
  APMPSetScriptEngine(std::make_shared<AcceptingEngine>());
  const auto persisted = APMPersistedConfig::initWithSuiteName("fuzz-remote-config");
  fuzz::fuzzCheck(persisted != nullptr, "the persisted configuration is made");
  platform::ErrorPtr error;
  auto database =
      APMDatabase::initWithDatabaseName("rerora-app-measurement.sql", persisted, &error);
  fuzz::fuzzCheck(database != nullptr, "the database is made");
  return database;
}

// Calls the member through its pointer and widens the result to double, so bool, integer and
// interval settings share one table.
template <auto Accessor> double read(APMRemoteConfig& config) {
  return static_cast<double>((config.*Accessor)());
}

void askEverything(APMRemoteConfig& config, const APMPBMeasurementConfig& delivered) {
  static constexpr double (*const kSettings[])(APMRemoteConfig&) = {
      &read<&APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes>,
      &read<&APMRemoteConfig::adIDCacheTime>,
      &read<&APMRemoteConfig::isSessionIDEnabled>,
      &read<&APMRemoteConfig::gateIDFAOnATTMASEnabled>,
      &read<&APMRemoteConfig::attributionCacheTTLInterval>,
      &read<&APMRemoteConfig::maxFiltersPerAudience>,
      &read<&APMRemoteConfig::maxFilterResultCount>,
      &read<&APMRemoteConfig::maxAudienceCount>,
      &read<&APMRemoteConfig::maxParametersPerFilter>,
      &read<&APMRemoteConfig::efficientEngagementReportingEnabled>,
      &read<&APMRemoteConfig::redundantEngagementRemovalEnabled>,
      &read<&APMRemoteConfig::remoteConfigCacheTimeInterval>,
      &read<&APMRemoteConfig::isDeferredDeepLinkEnabled>,
      &read<&APMRemoteConfig::maxDeferredDeepLinkRetryCount>,
      &read<&APMRemoteConfig::dcuEventFeatureEnabled>,
      &read<&APMRemoteConfig::maxRealtimeDCUEventCountPerDay>,
      &read<&APMRemoteConfig::isEventSamplingEnabled>,
      &read<&APMRemoteConfig::itemScopedCustomParameterEnabled>,
      &read<&APMRemoteConfig::appBackgroundedEventEnabled>,
      &read<&APMRemoteConfig::appInBackgroundParameterEnabled>,
      &read<&APMRemoteConfig::maxTrackedCurrencies>,
      &read<&APMRemoteConfig::monitoringSamplePeriod>,
      &read<&APMRemoteConfig::isNetworkBackgroundSessionEnabled>,
      &read<&APMRemoteConfig::networkTimeout>,
      &read<&APMRemoteConfig::PSMFeatureEnabled>,
      &read<&APMRemoteConfig::hashPrefixBitLengthEmail>,
      &read<&APMRemoteConfig::hashPrefixBitLengthPhone>,
      &read<&APMRemoteConfig::maxPSMRetryCount>,
      &read<&APMRemoteConfig::PSMRetryInterval>,
      &read<&APMRemoteConfig::maxSignInDelayInDays>,
      &read<&APMRemoteConfig::maxPSMStartCount>,
      &read<&APMRemoteConfig::checksumEnabled>,
      &read<&APMRemoteConfig::regionalDefaultsEnabled>,
      &read<&APMRemoteConfig::sessionDefaultMinimumInterval>,
      &read<&APMRemoteConfig::sessionDefaultTimeoutInterval>,
      &read<&APMRemoteConfig::sessionEventUserEngagementInterval>,
      &read<&APMRemoteConfig::sessionStitchingTokenFeatureEnabled>,
      &read<&APMRemoteConfig::SKANCVFetchRetryInterval>,
      &read<&APMRemoteConfig::SKANCVFetchRetryLimit>,
      &read<&APMRemoteConfig::SKANFirstWindowCVFetchRetryInterval>,
      &read<&APMRemoteConfig::SKANFirstWindowCVFetchRetryLimit>,
      &read<&APMRemoteConfig::SKANFirstWindowCVFetchDelay>,
      &read<&APMRemoteConfig::SKANFirstWindowUploadInterval>,
      &read<&APMRemoteConfig::SKANInitialCVFetchDelay>,
      &read<&APMRemoteConfig::SKANUpdateConversionValueEnabled>,
      &read<&APMRemoteConfig::maxEventsStored>,
      &read<&APMRemoteConfig::tcfFeatureEnabled>,
      &read<&APMRemoteConfig::uploadingBackoffInterval>,
      &read<&APMRemoteConfig::blocklistInternal>,
      &read<&APMRemoteConfig::blocklistPublic>,
      &read<&APMRemoteConfig::uploadingDebugModeInterval>,
      &read<&APMRemoteConfig::DMAConsentEnabled>,
      &read<&APMRemoteConfig::uploadingInitialDelayInterval>,
      &read<&APMRemoteConfig::uploadingInterval>,
      &read<&APMRemoteConfig::uploadMaxSizeLimitBytes>,
      &read<&APMRemoteConfig::uploadMaxBundlesLimit>,
      &read<&APMRemoteConfig::maxBundlesCreatedPerIteration>,
      &read<&APMRemoteConfig::maxConversionsPerDay>,
      &read<&APMRemoteConfig::maxErrorEventsPerDay>,
      &read<&APMRemoteConfig::maxEventNameCardinality>,
      &read<&APMRemoteConfig::maxPublicEventParameterValueLength>,
      &read<&APMRemoteConfig::uploadMaxEventsPerBundle>,
      &read<&APMRemoteConfig::maxEventsPerDay>,
      &read<&APMRemoteConfig::maxItemScopedCustomParameters>,
      &read<&APMRemoteConfig::maxPublicEventParams>,
      &read<&APMRemoteConfig::maxPublicEventsPerDay>,
      &read<&APMRemoteConfig::maxPublicUserProperties>,
      &read<&APMRemoteConfig::maxQueueTime>,
      &read<&APMRemoteConfig::maxRealtimeEventCountPerDay>,
      &read<&APMRemoteConfig::uploadingRealTimeInterval>,
      &read<&APMRemoteConfig::uploadingRetryCount>,
      &read<&APMRemoteConfig::uploadingRetryInterval>,
      &read<&APMRemoteConfig::databaseDeleteStaleBundlesInterval>,
      &read<&APMRemoteConfig::maxInternalEventParameterValueLength>,
  };
  // Each setting must read as finite, so a NaN or an infinity from a decoded document fails the
  // check.
  for (const auto setting : kSettings) {
    fuzz::fuzzCheck(std::isfinite(setting(config)), "a setting reads as a finite number");
  }

  // Adds the names of the delivered event configurations, each taken from field 0. Elements that
  // are not messages are skipped, and a missing name becomes empty text.
  const auto eventConfigs =
      nano_get_array(&delivered, kEventConfigsIndex, &APMPBEventConfig::messageClass());
  // Fixed names cover the empty name, an underscore-prefixed name and common events, so lookups
  // miss as well as hit.
  std::vector<std::string> names{"", "first_open", "_f", "purchase", "my_event"};
  if (eventConfigs) {
    for (const NanoObject& object : *eventConfigs) {
      if (const auto* message = std::get_if<NanoMessagePtr>(&object)) {
        names.push_back(nano_get_string(message->get(), 0).value_or(""));
      }
    }
  }
  for (const std::string& name : names) {
    config.eventConfigWithName(name);
    config.isEventBlocklisted(name);
    config.isEventCustomConversion(name);
    const std::int32_t rate = config.samplingRateForEvent(name);
    // A rate must lie in 1..65535. An event without a rate of its own must sample at 1, which
    // means every event.
    fuzz::fuzzCheck(rate >= 1 && rate <= 65535, "a sampling rate lies in 1..65535");
    fuzz::fuzzCheck(config.eventHasSamplingRate(name) || rate == 1,
                    "an event without a rate samples every event");
  }

  for (const std::string& control : config.dataControls()) {
    fuzz::fuzzCheck(!control.empty(), "a data control names something");
  }
  // Every entry in the consent defaults, delegations and regional defaults must map a type
  // containing '_' to a string value.
  for (const auto& table :
       {config.consentDefaults(), config.consentDelegations(), config.regionalDefaults()}) {
    for (const auto& [type, value] : table) {
      fuzz::fuzzCheck(value.isString(), "consent values are names");
      fuzz::fuzzCheck(type.find('_') != std::string::npos, "consent types are names");
    }
  }
  config.corePlatformServices();
  config.isDMARegion();
  config.uploadSubdomain();
  fuzz::fuzzCheck(config.uploadURL().rfind("https://", 0) == 0, "uploads go over TLS");
  fuzz::fuzzCheck(config.remoteConfigURLWithPlatform("macos", 1, 2).has_value(),
                  "a configuration address is made for a platform");
  config.lastRemoteConfigUpdateTimestamp();
  config.isExpired();
  config.experimentIDs();
  config.eventEditing();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One database for every input: each accepted configuration replaces the stored one.
  static const std::shared_ptr<APMDatabase> database = makeDatabase();

  const platform::Data bytes(data, size);
  const auto delivered = APMPBMeasurementConfig::initWithBuffer(&bytes);
  // Bytes that do not decode as a measurement configuration end the run with nothing to check.
  if (!delivered) return 0;

  const auto config = APMRemoteConfig::initWithAppID(std::string(kAppID), database, nullptr);
  fuzz::fuzzCheck(config != nullptr, "a remote configuration is made over a database");
  // The first update uses the message as it came. The check requires that acceptance only ever
  // happens when its app ID equals kAppID.
  const bool accepted = config->updateMeasurementConfig(delivered);
  fuzz::fuzzCheck(!accepted || nano_get_string(delivered.get(), kAppIDIndex) == kAppID,
                  "only this app's configuration is taken");
  // Questions are asked even of a rejected configuration, so default and previously stored answers
  // are covered too.
  askEverything(*config, *delivered);
  config->parseRemoteConfigFromMeasurementConfig(delivered);

  // Overwriting the app ID makes the message eligible for the second update.
  nano_set_string_field(delivered.get(), kAppIDIndex, kAppID);
  if (config->updateMeasurementConfig(delivered)) {
    // After acceptance, the version must equal field 0 of the message, or -1 when that field is
    // absent.
    fuzz::fuzzCheck(config->version() == (nano_has_field(delivered.get(), kVersionIndex)
                                              ? nano_get_int64(delivered.get(), kVersionIndex)
                                              : -1),
                    "the version is the configuration's");
    askEverything(*config, *delivered);
    // What was stored is taken up by the next instance as the same message.
    const auto next = APMRemoteConfig::initWithAppID(std::string(kAppID), database, nullptr);
    const auto stored = next->measurementConfigFromDatabase();
    fuzz::fuzzCheck(stored && stored->protoBuffer() == delivered->protoBuffer(),
                    "the stored configuration reads back the same");
    askEverything(*next, *stored);
  }
  // After a reset the version must be -1 and isDMARegion must read true.
  config->reset();
  fuzz::fuzzCheck(config->version() == -1 && config->isDMARegion(), "a reset empties it");
  return 0;
}
