// Fakes for the remote configuration's neighbours: an experiment manager with its one client,
// a script engine that records what it is asked to make and load, and builders of
// measurement configurations field by field.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/data/seams/APMExperimentServices.h"
#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBMessages.h"
#include "platform/error.h"
#include "platform/value.h"

namespace analytics_test {

// Models two sets of flags: pending flags become the active ones only on a successful activation.
// Lookups read the active set alone, so a test can check that code activates before it reads.
class FakeExperimentClient : public APMEClientInterface {
 public:
  void setDelegate(const std::weak_ptr<APMEExperimentObserverDelegate>& delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }
  // The counter rises on every call, failing ones included. The error is only ever non-null after
  // failActivations, because succeedActivations clears it. A failed activation leaves the active
  // flags untouched.
  bool activateLatestSnapshot(platform::ErrorPtr* error) override {
    std::lock_guard lock(mutex_);
    ++activations_;
    if (activationError_ && error != nullptr) *error = activationError_;
    if (!activationSucceeds_) return false;
    flags_ = pendingFlags_;
    return true;
  }
  // Reads the active flags only; pending flags stay invisible until an activation succeeds.
  std::optional<platform::Value> objectForKeyedSubscript(const std::string& flag) const override {
    std::lock_guard lock(mutex_);
    const platform::Value* found = flags_.find(flag);
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  // The flags that the next successful activation makes active.
  void setPendingFlags(platform::Dictionary flags) {
    std::lock_guard lock(mutex_);
    pendingFlags_ = std::move(flags);
  }
  // Sets the active flags directly, with no activation and no count.
  void setActiveFlags(platform::Dictionary flags) {
    std::lock_guard lock(mutex_);
    flags_ = std::move(flags);
  }
  // Later activations return false and keep the current active flags. A null error leaves the
  // caller's error pointer unwritten.
  void failActivations(platform::ErrorPtr error) {
    std::lock_guard lock(mutex_);
    activationSucceeds_ = false;
    activationError_ = std::move(error);
  }
  void succeedActivations() {
    std::lock_guard lock(mutex_);
    activationSucceeds_ = true;
    activationError_ = nullptr;
  }
  int activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
  }
  // Null once the observer is destroyed, since the fake holds it only weakly.
  std::shared_ptr<APMEExperimentObserverDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<APMEExperimentObserverDelegate> delegate_;
  platform::Dictionary flags_;
  platform::Dictionary pendingFlags_;
  bool activationSucceeds_ = true;
  platform::ErrorPtr activationError_;
  int activations_ = 0;
};

// Every registration returns the same client_ and remembers the last property and default flags.
// The default flags are not copied into the client, so a test must set the client's flags itself.
class FakeExperimentManager : public APMEManagerInterface {
 public:
  std::shared_ptr<APMEClientInterface>
  registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                      const platform::Dictionary& defaultFlags) override {
    std::lock_guard lock(mutex_);
    property_ = property;
    defaultFlags_ = defaultFlags;
    return client_;
  }
  platform::Array experimentIDs() override {
    std::lock_guard lock(mutex_);
    return experimentIDs_;
  }
  // Only counts calls; the client's flags and the experiment IDs stay as they were.
  void reset() override {
    std::lock_guard lock(mutex_);
    ++resets_;
  }

  // Needs no lock: client_ is const and made with the manager.
  const std::shared_ptr<FakeExperimentClient>& client() const { return client_; }
  std::shared_ptr<APMESDKProperty> property() const {
    std::lock_guard lock(mutex_);
    return property_;
  }
  platform::Dictionary defaultFlags() const {
    std::lock_guard lock(mutex_);
    return defaultFlags_;
  }
  void setExperimentIDs(platform::Array ids) {
    std::lock_guard lock(mutex_);
    experimentIDs_ = std::move(ids);
  }
  int resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }

 private:
  mutable std::mutex mutex_;
  const std::shared_ptr<FakeExperimentClient> client_ = std::make_shared<FakeExperimentClient>();
  std::shared_ptr<APMESDKProperty> property_;
  platform::Dictionary defaultFlags_;
  platform::Array experimentIDs_;
  int resets_ = 0;
};

// Keeps the name and lookup block it was made with, so a test can call getValue itself to check
// what the code under test supplied.
class FakeKeyValueStore : public APMPKeyValueStore {
 public:
  FakeKeyValueStore(std::string functionName,
                    std::function<std::optional<std::string>(const std::string&)> block)
      : functionName(std::move(functionName)), getValue(std::move(block)) {}
  const std::string functionName;
  const std::function<std::optional<std::string>(const std::string&)> getValue;
};

class FakeObjectProvider : public APMPObjectProvider {
 public:
  FakeObjectProvider(std::string name, std::function<platform::Dictionary()> block)
      : name(std::move(name)), block(std::move(block)) {}
  const std::string name;
  const std::function<platform::Dictionary()> block;
};

class FakePixieLogger : public APMPixieLogger {};

class FakeMessageLogger : public APMPMessageLogger {
 public:
  explicit FakeMessageLogger(std::shared_ptr<APMPixieLogger> logger) : logger(std::move(logger)) {}
  const std::shared_ptr<APMPixieLogger> logger;
};

// Keeps the module creators and the programs it is asked to load; fails loads on request.
class FakeEventEditing : public APMPEventEditing {
 public:
  // Not locked: the test and the code under test are expected to use it from one thread. Whether
  // loads fail is fixed when the engine makes it.
  explicit FakeEventEditing(bool failLoads) : failLoads_(failLoads) {}
  void setModuleCreator(APMPModuleCreator creator, const std::string& forName) override {
    creators[forName] = std::move(creator);
  }
  // The program is recorded before the failure check, so loaded also lists programs whose load
  // failed.
  bool loadProgram(const std::shared_ptr<APMPBProgram>& program,
                   platform::ErrorPtr* error) override {
    loaded.push_back(program);
    if (!failLoads_) return true;
    if (error != nullptr) *error = platform::makeError("APMPEventEditing", 5);
    return false;
  }

  // Keyed by name; a second creator for the same name replaces the first.
  std::map<std::string, APMPModuleCreator> creators;
  std::vector<std::shared_ptr<APMPBProgram>> loaded;

 private:
  const bool failLoads_;
};

// makeEventEditing reads failLoads when it is called, so changing failLoads affects only editings
// made afterwards. Each editing stays in made, oldest first.
class FakeScriptEngine : public APMPScriptEngineFactory {
 public:
  std::shared_ptr<APMPEventEditing> makeEventEditing() override {
    made.push_back(std::make_shared<FakeEventEditing>(failLoads));
    return made.back();
  }
  std::shared_ptr<APMPKeyValueStore>
  makeKeyValueStore(const std::string& functionName,
                    std::function<std::optional<std::string>(const std::string&)> block) override {
    return std::make_shared<FakeKeyValueStore>(functionName, std::move(block));
  }
  std::shared_ptr<APMPObjectProvider>
  makeObjectProvider(const std::string& name,
                     std::function<platform::Dictionary()> block) override {
    return std::make_shared<FakeObjectProvider>(name, std::move(block));
  }
  std::shared_ptr<APMPixieLogger> makePixieLogger() override {
    return std::make_shared<FakePixieLogger>();
  }
  std::shared_ptr<APMPMessageLogger>
  makeMessageLogger(const std::shared_ptr<APMPixieLogger>& logger) override {
    return std::make_shared<FakeMessageLogger>(logger);
  }

  bool failLoads = false;
  std::vector<std::shared_ptr<FakeEventEditing>> made;
};

// Installs a script engine for the scope, and none after it.
class ScopedScriptEngine {
 public:
  // Installs the engine for the scope; operator-> reaches it so a test can set failLoads and read
  // made.
  ScopedScriptEngine() { APMPSetScriptEngine(engine_); }
  // Clears the engine on exit rather than restoring an earlier one.
  ~ScopedScriptEngine() { APMPSetScriptEngine(nullptr); }
  ScopedScriptEngine(const ScopedScriptEngine&) = delete;
  ScopedScriptEngine& operator=(const ScopedScriptEngine&) = delete;
  FakeScriptEngine* operator->() const { return engine_.get(); }

 private:
  const std::shared_ptr<FakeScriptEngine> engine_ = std::make_shared<FakeScriptEngine>();
};

// A nullopt appID or version leaves that field unset. Version defaults to 1, so
// makeMeasurementConfig("a") sets appID "a" and version 1.
inline std::shared_ptr<APMPBMeasurementConfig>
makeMeasurementConfig(const std::optional<std::string>& appID,
                      std::optional<std::int64_t> version = 1) {
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  if (appID) nano_set_string_field(config.get(), APMPBMeasurementConfigFields::kAppID, *appID);
  if (version) nano_set_int64(config.get(), APMPBMeasurementConfigFields::kVersion, *version);
  return config;
}

// Wraps each message for the array and sets it at index. An empty vector still calls
// nano_set_array, with an empty array.
template <typename Message>
void setMessages(NANOMessageBase* parent, std::int32_t index,
                 const std::vector<std::shared_ptr<Message>>& messages) {
  NanoObjectArray array;
  for (const auto& message : messages) array.emplace_back(NanoMessagePtr(message));
  nano_set_array(parent, index, &array);
}

// Name and value; none leaves the field out.
inline void setSettings(
    APMPBMeasurementConfig* config,
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>& rows) {
  // Every row makes one setting, even when both halves are nullopt, so the setting count always
  // equals the row count.
  std::vector<std::shared_ptr<APMPBSetting>> settings;
  for (const auto& [name, value] : rows) {
    auto setting = APMPBSetting::initWithMessageInfo(nullptr);
    if (name) nano_set_string_field(setting.get(), APMPBSettingFields::kName, *name);
    if (value) nano_set_string_field(setting.get(), APMPBSettingFields::kValue, *value);
    settings.push_back(setting);
  }
  setMessages(config, APMPBMeasurementConfigFields::kSettings, settings);
}

// A nullopt member, or an empty name, leaves that field out of the message.
struct EventConfigRow {
  std::string name;
  std::optional<bool> blocklisted;
  std::optional<bool> customConversion;
  std::optional<std::int32_t> samplingRate;
};

inline void setEventConfigs(APMPBMeasurementConfig* config,
                            const std::vector<EventConfigRow>& rows) {
  std::vector<std::shared_ptr<APMPBEventConfig>> eventConfigs;
  for (const EventConfigRow& row : rows) {
    auto eventConfig = APMPBEventConfig::initWithMessageInfo(nullptr);
    if (!row.name.empty())
      nano_set_string_field(eventConfig.get(), APMPBEventConfigFields::kName, row.name);
    if (row.blocklisted) nano_set_bool_field(eventConfig.get(), 1, *row.blocklisted);
    if (row.customConversion) nano_set_bool_field(eventConfig.get(), 2, *row.customConversion);
    if (row.samplingRate) nano_set_int32(eventConfig.get(), 3, *row.samplingRate);
    eventConfigs.push_back(eventConfig);
  }
  setMessages(config, APMPBMeasurementConfigFields::kEventConfigs, eventConfigs);
}

// That many empty programs.
inline void setPrograms(APMPBMeasurementConfig* config, int count) {
  std::vector<std::shared_ptr<APMPBProgram>> programs;
  for (int i = 0; i < count; ++i) programs.push_back(APMPBProgram::initWithMessageInfo(nullptr));
  setMessages(config, APMPBMeasurementConfigFields::kPrograms, programs);
}

// Each nullopt name makes a control with no name field, so the control count matches the entry
// count.
inline void setDataControls(APMPBMeasurementConfig* config,
                            const std::vector<std::optional<std::string>>& names) {
  std::vector<std::shared_ptr<APMPBDataControl>> controls;
  for (const auto& name : names) {
    auto control = APMPBDataControl::initWithMessageInfo(nullptr);
    if (name) nano_set_string_field(control.get(), 0, *name);
    controls.push_back(control);
  }
  setMessages(config, APMPBMeasurementConfigFields::kDataControls, controls);
}

// All members default to empty, so a test names only the rows it needs. Each pair becomes one
// entry, first and second in that order.
struct ConsentRows {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> defaults{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> delegations{};
  std::vector<std::optional<std::string>> services{};
  std::optional<bool> dmaRegion{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regionalDefaults{};
};

// Both values are cast to int32, so under C++20's modular conversion a value above 2147483647 is
// stored as a negative number.
template <typename Entry>
std::vector<std::shared_ptr<Entry>>
consentEntries(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows) {
  std::vector<std::shared_ptr<Entry>> entries;
  for (const auto& [first, second] : rows) {
    auto entry = Entry::initWithMessageInfo(nullptr);
    nano_set_int32(entry.get(), 0, static_cast<std::int32_t>(first));
    nano_set_int32(entry.get(), 1, static_cast<std::int32_t>(second));
    entries.push_back(entry);
  }
  return entries;
}

// The three arrays and the regional defaults are always set, even when empty; dmaRegion is set
// only when given. The regional defaults use the same entry type as the defaults.
inline void setConsent(APMPBMeasurementConfig* config, const ConsentRows& rows) {
  auto consent = APMPBConsentConfig::initWithMessageInfo(nullptr);
  setMessages(consent.get(), 0, consentEntries<APMPBConsentDefaultEntry>(rows.defaults));
  setMessages(consent.get(), 1, consentEntries<APMPBConsentDelegationEntry>(rows.delegations));
  std::vector<std::shared_ptr<APMPBCorePlatformServiceEntry>> services;
  for (const auto& name : rows.services) {
    auto entry = APMPBCorePlatformServiceEntry::initWithMessageInfo(nullptr);
    if (name) nano_set_string_field(entry.get(), 0, *name);
    services.push_back(entry);
  }
  setMessages(consent.get(), 2, services);
  if (rows.dmaRegion) nano_set_bool_field(consent.get(), 3, *rows.dmaRegion);
  setMessages(consent.get(), 4, consentEntries<APMPBConsentDefaultEntry>(rows.regionalDefaults));
  // The consent message is attached after it is filled in, and is attached even when every row is
  // empty.
  nano_set_message(config, APMPBMeasurementConfigFields::kConsentConfig, consent.get());
}

inline void setPsm(APMPBMeasurementConfig* config, std::optional<std::int32_t> email,
                   std::optional<std::int32_t> phone, std::optional<std::int32_t> signInDelay) {
  auto psm = APMPBPsmSetting::initWithMessageInfo(nullptr);
  if (email) nano_set_int32(psm.get(), 0, *email);
  if (phone) nano_set_int32(psm.get(), 1, *phone);
  if (signInDelay) nano_set_int32(psm.get(), 2, *signInDelay);
  // Attached even when all three values are nullopt, so the config always carries this message.
  nano_set_message(config, APMPBMeasurementConfigFields::kPsmSetting, psm.get());
}

}  // namespace analytics_test
