#include "analytics/script/APMPScriptEngine.h"

#include "analytics/script/APMPScriptEventEditing.h"

std::shared_ptr<APMPEventEditing> APMPScriptEngine::makeEventEditing() {
  return std::make_shared<APMPScriptEventEditing>();
}

std::shared_ptr<APMPKeyValueStore>
APMPScriptEngine::makeKeyValueStore(const std::string&,
                                    std::function<std::optional<std::string>(const std::string&)>) {
  return nullptr;
}

std::shared_ptr<APMPObjectProvider>
APMPScriptEngine::makeObjectProvider(const std::string&, std::function<platform::Dictionary()>) {
  return nullptr;
}

std::shared_ptr<APMPixieLogger> APMPScriptEngine::makePixieLogger() { return nullptr; }

std::shared_ptr<APMPMessageLogger>
APMPScriptEngine::makeMessageLogger(const std::shared_ptr<APMPixieLogger>&) {
  return nullptr;
}
