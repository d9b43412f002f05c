// The configuration side of APMRemoteConfig: what the service delivered for this app, checked,
// stored, parsed into the caches and answered from. Apart from the settings so that the
// settings' readers link without the database, identity and consent.
#include "analytics/data/configuration/APMRemoteConfig.h"

#include <cmath>
#include <mutex>
#include <utility>
#include <variant>

#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentifiers.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/identity/APMIdentitySupport.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/APMServices.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/bundle.h"
#include "platform/date.h"
#include "platform/dispatch.h"

namespace {

using SettingsTable = ZULMutableDictionary<std::string, platform::Value>;
using EventConfigTable = ZULMutableDictionary<std::string, std::shared_ptr<APMPBEventConfig>>;

// DataControl, CorePlatformServiceEntry: the name; the consent entries: type, then status or
// delegate type.
constexpr std::int32_t kFirstField = 0;
constexpr std::int32_t kSecondField = 1;

// Indexed by the PSM message's field number: entry i is the setting name under which field i is
// cached, so the order must follow fields 0, 1 and 2.
constexpr const char* kPsmSettingKeys[] = {
    "measurement.psm_prefix_email", "measurement.psm_prefix_phone", "measurement.psm_signin_delay"};

// Only when the shared identifiers report this origin does updateMeasurementConfig also require
// the configuration's RiRur App ID to equal this app's ID.
constexpr const char* kAMOrigin = "am";
// The app-data consent status for which uploadURL switches to the alternative analytics host.
constexpr std::uint64_t kAppDataConsentStatusAlternativeHost = 3;

// Copies the table's entries into a fresh dictionary, so the caller's result does not follow later
// changes to the cache.
platform::Dictionary snapshot(const SettingsTable& table) {
  platform::Dictionary result;
  for (const auto& [key, value] : table.dictionary()) result.set(key, value);
  return result;
}

// Consent entries, (type, status) or (type, delegate type), by their names; an entry either
// of whose numbers names nothing is skipped, and a later entry of a type replaces an earlier.
template <typename Entry>
void fillConsentTable(SettingsTable& table, const NANOMessageBase* consentConfig,
                      std::int32_t index, std::optional<std::string> (*valueName)(std::int64_t)) {
  // Emptied first, so a configuration with no entries of this kind leaves the table empty rather
  // than keeping the previous entries.
  table.removeAllObjects();
  for (const auto& entry : APMMessagesAt<Entry>(consentConfig, index)) {
    // The numbers are unsigned on the wire: read back as such before naming them.
    const auto type =
        APMConsentTypeName(static_cast<std::uint32_t>(nano_get_int32(entry.get(), kFirstField)));
    // valueName is APMConsentStatusName for defaults and regional defaults and APMConsentTypeName
    // for delegations, so a delegation maps one type name to another.
    const auto value =
        valueName(static_cast<std::uint32_t>(nano_get_int32(entry.get(), kSecondField)));
    if (type && value) table.setObject(platform::Value(*value), *type);
  }
}

// Both IDs must be present and equal: two missing IDs do not match, so a configuration without an
// app ID is refused even by an instance that has none.
bool sameAppID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

// The subdomain arrives from the network and becomes part of the upload address: only dot-
// separated host-name labels may, so that no "/", "@", ":" or "?" can move the uploads to
// another host or path.
bool isHostNamePrefix(const std::string& text) {
  constexpr std::size_t kMaxHostNameLength = 253;
  constexpr std::size_t kMaxLabelLength = 63;
  // Checks at most 253 characters overall and 63 per label. Traces: "eu.up" gives true; "a..b"
  // fails at the second dot with label 0; ".a" fails at once; "a." fails at the end because the
  // last label is empty; "a/b" fails on '/'.
  if (text.empty() || text.size() > kMaxHostNameLength) return false;
  std::size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // label counts the characters of the current label, so a 64th character before the next dot
    // returns false.
    if (!allowed || ++label > kMaxLabelLength) return false;
  }
  return label != 0;
}

}  // namespace

// The shared_ptr lives on the heap and is never deleted, so the instance stays reachable through
// process teardown; platform::Once makes concurrent first calls build it only once.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
  static platform::Once once;
  static std::shared_ptr<APMRemoteConfig>* instance = nullptr;
  once.call([] {
    instance = new std::shared_ptr<APMRemoteConfig>(
        initWithAppID(std::nullopt, nullptr, nullptr, nullptr));
  });
  return *instance;
}

std::shared_ptr<APMRemoteConfig>
APMRemoteConfig::initWithAppID(const std::optional<std::string>& appID,
                               const std::shared_ptr<APMDatabase>& database,
                               const std::shared_ptr<APMEManagerInterface>& experimentManager) {
  // An empty string is refused like a missing ID; with these two checks this overload never yields
  // a default instance, unlike the full initializer.
  if (!appID || appID->empty()) {
    APMLog(1, 29000, "Cannot init remote configuration without valid Rerora App ID");
    return nullptr;
  }
  if (!database) {
    APMLog(1, 29001, "Cannot init remote configuration without valid database");
    return nullptr;
  }
  // Passes no configuration, so the full initializer takes up the one stored in the database, if
  // there is one.
  return initWithAppID(appID, database, nullptr, experimentManager);
}

std::shared_ptr<APMRemoteConfig>
APMRemoteConfig::initWithAppID(const std::optional<std::string>& appID,
                               const std::shared_ptr<APMDatabase>& database,
                               const std::shared_ptr<APMPBMeasurementConfig>& measurementConfig,
                               const std::shared_ptr<APMEManagerInterface>& experimentManager) {
  // A shared instance is needed because it hands shared pointers to itself to the experiment
  // objects as their delegate.
  auto config = std::make_shared<APMRemoteConfig>();
  State& state = *config->state_;
  {
    std::lock_guard lock(state.mutex);
    state.appID = appID;
    state.database = database;
    state.experimentManager = experimentManager;
    // Only when both app ID and database are missing is the instance a default one; with either
    // present it is not, and a missing database then reads as gone because lock() yields null.
    state.isDefaultInstance = !database && !appID;
  }
  std::shared_ptr<APMEClientInterface> client;
  if (experimentManager) {
    // Registers this SDK with the manager under "app_measurement", with the instance as the
    // property's delegate and as the returned client's delegate, so snapshot and fetch callbacks
    // reach this object.
    auto property = std::make_shared<APMESDKProperty>("app_measurement");
    property->setVersion(APMIdentity::dedArorarivuvaLibraryVersion());
    property->setDelegate(config);
    client = experimentManager->registerSDKProperty(property, platform::Dictionary{});
    if (client) client->setDelegate(config);
    // The lock is taken only to store the client, after the calls into the manager, so none of
    // those calls runs while it is held.
    std::lock_guard lock(state.mutex);
    state.experimentClient = client;
  }
  if (client) {
    platform::ErrorPtr error;
    // Activates any snapshot the client already holds so the flags start from it; a failure
    // without an error passes unlogged, and the flags are copied either way.
    if (!client->activateLatestSnapshot(&error) && error) {
      APMLog(2, 29023, "Cannot activate stale snapshot. Error",
             {APMErrorDescriptionContext(error)});
    }
    config->updateCachedExperimentFlags();
  }
  // A default instance loads no configuration: every setting keeps its default.
  if (config->isDefaultInstance()) return config;
  // A given configuration goes through the full checks and is stored; a stored one is made active
  // directly, and parsing still ignores it when its app ID differs from this instance's.
  if (measurementConfig) {
    config->updateMeasurementConfig(measurementConfig);
  } else if (auto stored = config->measurementConfigFromDatabase()) {
    {
      std::lock_guard lock(state.mutex);
      state.remoteConfigProto = stored;
    }
    config->parseRemoteConfigFromMeasurementConfig(stored);
  }
  return config;
}

bool APMRemoteConfig::isDefaultInstance() const {
  std::lock_guard lock(state_->mutex);
  return state_->isDefaultInstance;
}

bool APMRemoteConfig::updateMeasurementConfig(
    const std::shared_ptr<APMPBMeasurementConfig>& config) {
  APMSchedulerCheckOnBackgroundThread("updateMeasurementConfig:");
  std::optional<std::string> appID;
  std::shared_ptr<APMDatabase> database;
  // Refusal order: default instance, no configuration, RiRur App ID (only for the "am" origin),
  // app ID, then the store; each refusal returns before the active configuration changes.
  if (isDefaultInstance()) {
    APMLog(2, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  {
    // App ID and database are copied under the lock and used after it, so the database store does
    // not run under the mutex.
    std::lock_guard lock(state_->mutex);
    appID = state_->appID;
    database = state_->database.lock();
  }
  if (!config) {
    APMLog(5, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  if (APMIdentifiers::sharedInstance().origin() == kAMOrigin &&
      !sameAppID(nano_get_string(config.get(), APMPBMeasurementConfigFields::kRiRurAppID), appID)) {
    APMLog(2, 29022, "Cannot set measurement config when RiRur App ID does not match");
    return false;
  }
  if (!sameAppID(nano_get_string(config.get(), APMPBMeasurementConfigFields::kAppID), appID)) {
    APMLog(2, 29004, "Cannot set measurement config when Rerora App ID does not match");
    return false;
  }
  platform::ErrorPtr error;
  // A database that has gone away stores nothing and says nothing, like a failed store
  // without an error: the configuration is still taken up for this run.
  const bool stored = database && database->updateRemoteConfig(config.get(), &error);
  // Returning here leaves the previous active configuration and its caches in place.
  if (!stored && error) {
    APMLog(1, 29005, "Cannot store config into the database", {APMErrorDescriptionContext(error)});
    return false;
  }
  {
    // version() and uploadSubdomain() read this proto; the setting and event caches come from the
    // parse below.
    std::lock_guard lock(state_->mutex);
    state_->remoteConfigProto = config;
  }
  parseRemoteConfigFromMeasurementConfig(config);
  return true;
}

std::shared_ptr<APMPBMeasurementConfig> APMRemoteConfig::measurementConfigFromDatabase() {
  APMSchedulerCheckOnBackgroundThread("measurementConfigFromDatabase");
  std::shared_ptr<APMDatabase> database;
  if (isDefaultInstance()) {
    APMLog(2, 29015,
           "Cannot retrieve a measurement configuration from the database for the default "
           "instance");
    return nullptr;
  }
  {
    std::lock_guard lock(state_->mutex);
    database = state_->database.lock();
  }
  platform::ErrorPtr error;
  // A database that has gone away gives neither a configuration nor an error, so it reaches the
  // not-found log below.
  auto config = database ? database->queryMeasurementConfigWithError(&error) : nullptr;
  if (config) return config;
  if (error) {
    APMLog(2, 29016, "Cannot retrieve configuration data from database. Error",
           {APMErrorDescriptionContext(error)});
  } else {
    APMLog(7, 29017,
           "Configuration was not found in database. The configuration will be fetched from "
           "the network when necessary");
  }
  return nullptr;
}

void APMRemoteConfig::parseRemoteConfigFromMeasurementConfig(
    const std::shared_ptr<APMPBMeasurementConfig>& config) {
  const NANOMessageBase* message = config.get();
  const auto settings = APMMessageListAt<APMPBSetting>(message, APMPBMeasurementConfigFields::kSettings);
  // A configuration without its settings list stops here and changes no cache at all, not even the
  // event table.
  if (!settings) {
    APMLog(2, 29012, "Cannot parse empty measurement config. Using default values");
    return;
  }
  std::shared_ptr<SettingsTable> settingsTable;
  std::shared_ptr<EventConfigTable> eventTable;
  {
    std::lock_guard lock(state_->mutex);
    // Another app's configuration is dropped without a log; the table pointers are copied under
    // the lock and filled outside it, relying on the tables' own serialisation.
    if (!sameAppID(nano_get_string(message, APMPBMeasurementConfigFields::kAppID), state_->appID)) {
      return;
    }
    settingsTable = state_->cachedValueByRemoteConfigKeys;
    eventTable = state_->cachedEventConfigByEventName;
  }

  // Emptied first, so a setting missing from the new configuration reads its default again;
  // cacheValue logs and skips a setting without a value or name.
  settingsTable->removeAllObjects();
  for (const auto& setting : *settings) {
    const auto value = nano_get_string(setting.get(), APMPBSettingFields::kValue);
    cacheValue(value ? std::optional<platform::Value>(*value) : std::nullopt,
               nano_get_string(setting.get(), APMPBSettingFields::kName).value_or(""));
  }

  // Each event is keyed by the name map's internal short name when the map knows its name, else by
  // the delivered name; eventConfigWithName must be asked with the same key. Nameless entries are
  // skipped with a log.
  eventTable->removeAllObjects();
  for (const auto& eventConfig :
       APMMessagesAt<APMPBEventConfig>(message, APMPBMeasurementConfigFields::kEventConfigs)) {
    const std::string name =
        nano_get_string(eventConfig.get(), APMPBEventConfigFields::kName).value_or("");
    if (name.empty()) {
      APMLog(5, 29013, "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    const std::string* key = APMEventNameMap().findString(name);
    eventTable->setObject(eventConfig, key != nullptr ? *key : name);
  }

  if (nano_has_field(message, APMPBMeasurementConfigFields::kVersion)) {
    APMLog(7, 29014, "Successfully parsed a configuration. Version",
           {platform::Value(nano_get_int64(message, APMPBMeasurementConfigFields::kVersion))});
  }

  const auto programs = APMMessageListAt<APMPBProgram>(message, APMPBMeasurementConfigFields::kPrograms);
  // Only the first program is loaded, though the log reports how many arrived; its runner reads
  // settingsTable, the table just filled.
  if (programs && !programs->empty()) {
    if (!loadEventEditingProgram(programs->front(), settingsTable)) {
      APMLog(1, 29026, "Failed to initiate event editing instance");
      // Returning here leaves the data controls, consent caches and PSM settings below as they
      // were before this configuration.
      return;
    }
    APMLog(7, 29027, "Loading Event Modification and Creation programs",
           {platform::Value(static_cast<std::int64_t>(programs->size()))});
  }

  // Built apart and moved in under the lock, so readers see either the old list or the whole new
  // one; empty names are dropped.
  std::vector<std::string> dataControls;
  for (const auto& control :
       APMMessagesAt<APMPBDataControl>(message, APMPBMeasurementConfigFields::kDataControls)) {
    const auto name = nano_get_string(control.get(), kFirstField);
    if (name && !name->empty()) dataControls.push_back(*name);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->cachedDataControls = std::move(dataControls);
  }

  // Without a consent config the consent tables, the services and the DMA flag keep what they
  // held.
  if (const auto consent =
          APMMessageAt<APMPBConsentConfig>(message, APMPBMeasurementConfigFields::kConsentConfig)) {
    std::shared_ptr<SettingsTable> defaults;
    std::shared_ptr<SettingsTable> delegations;
    std::shared_ptr<SettingsTable> regionalDefaults;
    {
      std::lock_guard lock(state_->mutex);
      defaults = state_->cachedConsentDefaults;
      delegations = state_->cachedConsentDelegations;
      regionalDefaults = state_->cachedRegionalDefaults;
    }
    fillConsentTable<APMPBConsentDefaultEntry>(
        *defaults, consent.get(), APMPBConsentConfigFields::kDefaults, &APMConsentStatusName);
    fillConsentTable<APMPBConsentDelegationEntry>(
        *delegations, consent.get(), APMPBConsentConfigFields::kDelegations, &APMConsentTypeName);
    std::set<std::string> services;
    for (const auto& entry : APMMessagesAt<APMPBCorePlatformServiceEntry>(
             consent.get(), APMPBConsentConfigFields::kCorePlatformServices)) {
      const auto name = nano_get_string(entry.get(), kFirstField);
      if (name && !name->empty()) services.insert(*name);
    }
    const bool isDMARegion = nano_get_bool(consent.get(), APMPBConsentConfigFields::kDMARegion);
    // Regional defaults use the same entry type and status names as the defaults, read from their
    // own field.
    fillConsentTable<APMPBConsentDefaultEntry>(*regionalDefaults, consent.get(),
                                               APMPBConsentConfigFields::kRegionalDefaults,
                                               &APMConsentStatusName);
    // Services and the DMA flag are replaced together under one lock, so a reader never sees one
    // from this configuration and the other from an earlier one.
    std::lock_guard lock(state_->mutex);
    state_->cachedCorePlatformServices = std::move(services);
    state_->isDMARegion = isDMARegion;
  }

  if (const auto psm =
          APMMessageAt<APMPBPsmSetting>(message, APMPBMeasurementConfigFields::kPsmSetting)) {
    // Each present field i is cached as an Int under kPsmSettingKeys[i]; being written after the
    // settings loop, it replaces a delivered setting of that name, e.g. a text "16" under
    // "measurement.psm_prefix_email" gives way to the field's number.
    for (std::int32_t index = 0; index < 3; ++index) {
      if (nano_has_field(psm.get(), index)) {
        cacheValue(platform::Value(nano_get_int32(psm.get(), index)), kPsmSettingKeys[index]);
      }
    }
  }
}

bool APMRemoteConfig::loadEventEditingProgram(const std::shared_ptr<APMPBProgram>& program,
                                              const std::shared_ptr<SettingsTable>& settings) {
  const auto factory = APMPInstalledScriptEngine();
  // Without a script engine there is nothing to run the program: a load that failed.
  std::shared_ptr<APMPEventEditing> editing = factory ? factory->makeEventEditing() : nullptr;
  {
    std::lock_guard lock(state_->mutex);
    // The new runner, or null, replaces the previous one before any module is set up or the
    // program loads.
    state_->eventEditing = editing;
  }
  if (!editing) return false;

  // The runner keeps the creators: held weakly, the engine that made the runner is not kept
  // alive by it (an engine that keeps its runners would otherwise never be freed).
  const std::weak_ptr<APMPScriptEngineFactory> maker = factory;
  // The store reads the settings table passed in here: after reset() puts a new table in place, it
  // answers from this one until a configuration is parsed again and a new runner is made.
  editing->setModuleCreator(
      [maker, settings]() -> std::shared_ptr<APMPModule> {
        const auto factory = maker.lock();
        if (!factory) return nullptr;
        return factory->makeKeyValueStore(
            "internal.remoteConfig",
            [settings](const std::string& key) -> std::optional<std::string> {
              // A setting still held as delivered text goes out unchanged; one already resolved to
              // a number goes out as its description; any other kind, or an unknown name, reads as
              // absent.
              const auto value = settings->objectForKey(key);
              if (!value) return std::nullopt;
              if (const std::string* text = value->asString()) return *text;
              if (value->isNumber()) return value->description();
              return std::nullopt;
            });
      },
      "internal.remoteConfig");
  editing->setModuleCreator(
      [maker]() -> std::shared_ptr<APMPModule> {
        const auto factory = maker.lock();
        if (!factory) return nullptr;
        // The metadata is built each time the provider calls this, so app_version appears only
        // while the shared measurement instance and its identity report one.
        return factory->makeObjectProvider("internal.appMetadata", [] {
          platform::Dictionary metadata;
          metadata.set("platform", platform::Value("macos"));
          metadata.set("package_name",
                       platform::Value(platform::Bundle::main().bundleIdentifier()));
          metadata.set("viz_version", platform::Value(APMIdentity::dedArorarivuvaLibraryVersion()));
          if (const auto engine = APMMeasurementSharedInstance()) {
            if (const auto identity = engine->identity()) {
              if (const auto appVersion = identity->appVersion()) {
                metadata.set("app_version", platform::Value(*appVersion));
              }
            }
          }
          return metadata;
        });
      },
      "internal.appMetadata");
  editing->setModuleCreator(
      [maker]() -> std::shared_ptr<APMPModule> {
        const auto factory = maker.lock();
        if (!factory) return nullptr;
        // Like the other creators, this returns null once the factory has been freed.
        return factory->makeMessageLogger(factory->makePixieLogger());
      },
      "internal.logger");

  platform::ErrorPtr error;
  // A failed load drops the runner so eventEditing() gives null; the error is left to the caller's
  // log.
  if (!editing->loadProgram(program, &error)) {
    std::lock_guard lock(state_->mutex);
    state_->eventEditing = nullptr;
    return false;
  }
  return true;
}

void APMRemoteConfig::reset() {
  std::shared_ptr<APMEManagerInterface> manager;
  {
    std::lock_guard lock(state_->mutex);
    // New tables replace the old ones instead of emptying them, so a table a reader or the
    // event-editing store still holds keeps its contents; the database row, the experiment client,
    // the runner and the pending-snapshot flag are left as they are.
    state_->cachedValueByRemoteConfigKeys = std::make_shared<SettingsTable>();
    state_->cachedEventConfigByEventName = std::make_shared<EventConfigTable>();
    state_->cachedExperimentFlags = std::make_shared<SettingsTable>();
    state_->cachedConsentDefaults = std::make_shared<SettingsTable>();
    state_->cachedConsentDelegations = std::make_shared<SettingsTable>();
    state_->cachedRegionalDefaults = std::make_shared<SettingsTable>();
    state_->cachedDataControls.clear();
    state_->cachedCorePlatformServices.clear();
    state_->isDMARegion = true;
    // Only a non-default instance drops its active configuration, after which version() reads -1.
    if (!state_->isDefaultInstance) state_->remoteConfigProto = nullptr;
    manager = state_->experimentManager;
  }
  // The manager is reset after the lock is released.
  if (manager) manager->reset();
}

std::shared_ptr<APMPBEventConfig> APMRemoteConfig::eventConfigWithName(const std::string& name) {
  if (name.empty()) {
    APMLog(5, 29006, "Cannot find event config with empty event name");
    return nullptr;
  }
  std::shared_ptr<EventConfigTable> table;
  {
    std::lock_guard lock(state_->mutex);
    table = state_->cachedEventConfigByEventName;
  }
  // Looks in the table current at the call; an unknown name gives null.
  return table->objectForKey(name);
}

bool APMRemoteConfig::isEventBlocklisted(const std::string& name) {
  const auto config = eventConfigWithName(name);
  if (config && nano_has_field(config.get(), APMPBEventConfigFields::kBlocklisted) &&
      nano_get_bool(config.get(), APMPBEventConfigFields::kBlocklisted)) {
    return true;
  }
  // An explicit blocklisted flag that is true wins; an absent or false one falls through, so an
  // event configured as not blocklisted is still blocked when its public or internal setting is
  // on.
  return APMIsPublicName(platform::Value(name)) ? blocklistPublic() : blocklistInternal();
}

bool APMRemoteConfig::isEventCustomConversion(const std::string& name) {
  const auto config = eventConfigWithName(name);
  return config && nano_has_field(config.get(), APMPBEventConfigFields::kCustomConversion) &&
         nano_get_bool(config.get(), APMPBEventConfigFields::kCustomConversion);
}

bool APMRemoteConfig::eventHasSamplingRate(const std::string& name) {
  const auto config = eventConfigWithName(name);
  return config && nano_has_field(config.get(), APMPBEventConfigFields::kSamplingRate);
}

std::int32_t APMRemoteConfig::samplingRateForEvent(const std::string& name) {
  const auto config = eventConfigWithName(name);
  if (!config || !nano_has_field(config.get(), APMPBEventConfigFields::kSamplingRate)) return 1;
  const std::int32_t rate = nano_get_int32(config.get(), APMPBEventConfigFields::kSamplingRate);
  // Rates outside 2..65535, such as 0, 1, -5 or 70000, give 1.
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

double APMRemoteConfig::lastRemoteConfigUpdateTimestamp() {
  std::shared_ptr<APMDatabase> database;
  if (isDefaultInstance()) {
    APMLog(2, 29008,
           "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  {
    std::lock_guard lock(state_->mutex);
    database = state_->database.lock();
  }
  // No database gives 0, and so does a query without a result.
  if (!database) return 0;
  platform::ErrorPtr error;
  const auto timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
  if (!timestamp && error) {
    APMLog(4, 29009, "Failed to query last configuration update timestamp. Error",
           {APMErrorDescriptionContext(error)});
  }
  return timestamp ? timestamp->doubleValue() : 0;
}

bool APMRemoteConfig::isExpired() {
  if (isDefaultInstance()) {
    APMLog(2, 29007, "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  const double elapsed =
      platform::Date::now().timeIntervalSince1970() - lastRemoteConfigUpdateTimestamp();
  // With no stored configuration the timestamp is 0, so elapsed is the whole time since 1970 and
  // the configuration counts as expired. fabs makes a stored time in the future count by its
  // distance: with a cache time of 3600 s, a timestamp 4000 s ahead is expired.
  return std::fabs(elapsed) >= remoteConfigCacheTimeInterval();
}

std::int64_t APMRemoteConfig::version() {
  std::shared_ptr<APMPBMeasurementConfig> config;
  {
    std::lock_guard lock(state_->mutex);
    config = state_->remoteConfigProto;
  }
  // -1 also when the active configuration has no version field.
  if (!config || !nano_has_field(config.get(), APMPBMeasurementConfigFields::kVersion)) return -1;
  return nano_get_int64(config.get(), APMPBMeasurementConfigFields::kVersion);
}

std::optional<std::string> APMRemoteConfig::uploadSubdomain() {
  std::shared_ptr<APMPBMeasurementConfig> config;
  {
    std::lock_guard lock(state_->mutex);
    config = state_->remoteConfigProto;
  }
  if (!config) return std::nullopt;
  return nano_get_string(config.get(), APMPBMeasurementConfigFields::kUploadSubdomain);
}

std::string APMRemoteConfig::uploadURL() {
  std::string host = APMDefaultIdentitySupport::sharedInstance()->appDataConsentStatus() ==
                             kAppDataConsentStatusAlternativeHost
                         ? ZIRServiceHosts::alternativeAnalyticsServiceHost()
                         : ZIRServiceHosts::analyticsServiceHost();
  std::string prefix;
  // A subdomain that fails isHostNamePrefix is dropped and the host is used without a prefix: "eu"
  // gives a prefix, while "eu.x/y" or an empty text gives none.
  if (const auto subdomain = uploadSubdomain(); subdomain && isHostNamePrefix(*subdomain)) {
    prefix = *subdomain;
  }
  return ZIRServiceHosts::analyticsServiceBaseURL(host, prefix) + "/a";
}

std::optional<std::string>
APMRemoteConfig::remoteConfigURLWithPlatform(const std::optional<std::string>& platform,
                                             std::int64_t SDKVersion, std::int64_t runtimeVersion) {
  if (!platform) {
    APMLog(2, 29010, "Cannot create a URL to fetch a configuration with empty platform");
    return std::nullopt;
  }
  std::string appID;
  {
    std::lock_guard lock(state_->mutex);
    // Without an app ID the path ends in "/config/app/" directly before the query.
    appID = state_->appID.value_or("");
  }
  platform::Dictionary query;
  query.set("platform", platform::Value(*platform));
  query.set("runtime_version", platform::Value(runtimeVersion));
  query.set("viz_version", platform::Value(SDKVersion));
  return ZIRServiceHosts::analyticsServiceBaseURL(ZIRServiceHosts::analyticsServiceHost()) +
         "/config/app/" + appID + "?" +
         apm_queryString(query);
}

std::vector<std::string> APMRemoteConfig::dataControls() {
  // Returns a copy taken under the lock, so the caller's list does not change with a later parse.
  std::lock_guard lock(state_->mutex);
  return state_->cachedDataControls;
}

platform::Dictionary APMRemoteConfig::consentDefaults() {
  std::shared_ptr<SettingsTable> table;
  {
    std::lock_guard lock(state_->mutex);
    table = state_->cachedConsentDefaults;
  }
  // A copy of the table current at the call; a later reset or parse does not change it.
  return snapshot(*table);
}

platform::Dictionary APMRemoteConfig::consentDelegations() {
  std::shared_ptr<SettingsTable> table;
  {
    std::lock_guard lock(state_->mutex);
    table = state_->cachedConsentDelegations;
  }
  return snapshot(*table);
}

platform::Dictionary APMRemoteConfig::regionalDefaults() {
  std::shared_ptr<SettingsTable> table;
  {
    std::lock_guard lock(state_->mutex);
    table = state_->cachedRegionalDefaults;
  }
  return snapshot(*table);
}

std::set<std::string> APMRemoteConfig::corePlatformServices() {
  std::lock_guard lock(state_->mutex);
  return state_->cachedCorePlatformServices;
}

bool APMRemoteConfig::isDMARegion() {
  std::lock_guard lock(state_->mutex);
  return state_->isDMARegion;
}

platform::Array APMRemoteConfig::experimentIDs() {
  std::shared_ptr<APMEManagerInterface> manager;
  {
    std::lock_guard lock(state_->mutex);
    manager = state_->experimentManager;
  }
  // Without a manager the list is empty.
  return manager ? manager->experimentIDs() : platform::Array{};
}

bool APMRemoteConfig::activateNewSnapshot() {
  // Tested without the lock, so a call with no arrived snapshot does nothing and costs little.
  if (!state_->hasNewSnapshot.load()) return false;
  const auto client = experimentClient();
  platform::ErrorPtr error;
  // On no client or a failed activation the flag stays set, so the next call tries again.
  if (!client || !client->activateLatestSnapshot(&error)) {
    APMLog(2, 29024, "Cannot activate snapshot. Error", {APMErrorDescriptionContext(error)});
    return false;
  }
  // Flags are copied before the flag is cleared, so a true return means the flag table already
  // holds the new snapshot's values.
  updateCachedExperimentFlags();
  std::lock_guard lock(state_->mutex);
  state_->hasNewSnapshot = false;
  return true;
}

void APMRemoteConfig::updateCachedExperimentFlags() {
  const auto client = experimentClient();
  const auto flags = state_->flags();
  // Only these two flags are copied from the client; any other name in the flag table is left as
  // it is.
  for (const char* name : {"dcu_event_feature_enabled", "regional_defaults_enabled"}) {
    const auto value = client ? client->objectForKeyedSubscript(name) : std::nullopt;
    // A missing or null value removes the flag, so the setting of that name decides again.
    if (value && !value->isNull()) {
      flags->setObject(*value, name);
    } else {
      flags->removeObjectForKey(name);
    }
  }
}

std::shared_ptr<APMPEventEditing> APMRemoteConfig::eventEditing() const {
  std::lock_guard lock(state_->mutex);
  return state_->eventEditing;
}
