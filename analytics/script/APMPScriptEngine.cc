/*
 * Makes the script-backed implementations behind the analytics seams, each call building a fresh
 * object. Names given in UTF-8 are converted to UTF-16 for the key-value store and the object
 * provider. load installs one engine for the process through APMPSetScriptEngine, and callers then
 * get these objects from it.
 */
#include "analytics/script/APMPScriptEngine.h"

#include "analytics/script/APMPNativeFunctions.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPScriptEventEditing.h"

void APMPScriptEngine::load() { APMPSetScriptEngine(std::make_shared<APMPScriptEngine>()); }

std::shared_ptr<APMPEventEditing> APMPScriptEngine::makeEventEditing() {
  return std::make_shared<APMPScriptEventEditing>();
}

std::shared_ptr<APMPKeyValueStore> APMPScriptEngine::makeKeyValueStore(
    const std::string& functionName,
    std::function<std::optional<std::string>(const std::string&)> getValueBlock) {
  return std::make_shared<APMPScriptKeyValueStore>(APMPUTF16FromUTF8(functionName),
                                                   std::move(getValueBlock));
}

std::shared_ptr<APMPObjectProvider>
APMPScriptEngine::makeObjectProvider(const std::string& name,
                                     std::function<platform::Dictionary()> block) {
  return std::make_shared<APMPScriptObjectProvider>(APMPUTF16FromUTF8(name), std::move(block));
}

std::shared_ptr<APMPixieLogger> APMPScriptEngine::makePixieLogger() {
  return std::make_shared<APMPScriptPixieLogger>();
}

std::shared_ptr<APMPMessageLogger>
APMPScriptEngine::makeMessageLogger(const std::shared_ptr<APMPixieLogger>& logger) {
  // Only a logger that can take a script's lines makes a logger module.
  auto delegate = std::dynamic_pointer_cast<APMPLoggerDelegate>(logger);
  // A failed cast yields null rather than an error, so callers must cope with having no message
  // logger; on success the new logger shares ownership of the delegate.
  if (!delegate) return nullptr;
  return std::make_shared<APMPScriptMessageLogger>(delegate);
}
