// APMPScriptEngine: the factory through which the analytics data makes the event editing and
// the modules it registers for a loaded program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/data/seams/APMScriptServices.h"

// The script engine as the analytics data makes it.
class APMPScriptEngine : public APMPScriptEngineFactory {
 public:
  // The library's load hook: installs a script engine for the whole process.
  static void load();

  std::shared_ptr<APMPEventEditing> makeEventEditing() override;
  std::shared_ptr<APMPKeyValueStore> makeKeyValueStore(
      const std::string& functionName,
      std::function<std::optional<std::string>(const std::string& key)> getValueBlock) override;
  std::shared_ptr<APMPObjectProvider>
  makeObjectProvider(const std::string& name, std::function<platform::Dictionary()> block) override;
  std::shared_ptr<APMPixieLogger> makePixieLogger() override;
  std::shared_ptr<APMPMessageLogger>
  makeMessageLogger(const std::shared_ptr<APMPixieLogger>& logger) override;
};
