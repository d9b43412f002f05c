// An event-editing program of any bytes, as the service delivers it in a configuration: what
// decodes is loaded by the installed script engine with the modules the configuration
// registers, so that its instructions and activities run through every opcode and module,
// bounded only by the engine's own budget, nesting and size limits. A load fails exactly when
// it says why, stays within the statement budget, and leaves no nesting guard or budget
// activation behind; nothing is left alive once the runner goes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/script/APMPScriptEngine.h"
#include "analytics/script/APMPScriptEventEditing.h"
#include "fuzz/fuzz_input.h"

namespace {

// The modules as the configuration layer registers them, over fixed settings and facts.
void registerModules(APMPEventEditing& editing,
                     const std::shared_ptr<APMPScriptEngineFactory>& engine) {
  editing.setModuleCreator(
      [engine]() -> std::shared_ptr<APMPModule> {
        return engine->makeKeyValueStore("internal.remoteConfig",
                                         [](const std::string& key) -> std::optional<std::string> {
                                           if (key == "measurement.upload.interval")
                                             return "3600000";
                                           if (key == "custom.text") return "hello";
                                           return std::nullopt;
                                         });
      },
      "internal.remoteConfig");
  editing.setModuleCreator(
      [engine]() -> std::shared_ptr<APMPModule> {
        return engine->makeObjectProvider("internal.appMetadata", [] {
          platform::Dictionary metadata;
          metadata.set("platform", platform::Value("macos"));
          metadata.set("package_name", platform::Value("com.example.vilmo"));
          metadata.set("viz_version", platform::Value(std::int64_t{120000}));
          return metadata;
        });
      },
      "internal.appMetadata");
  editing.setModuleCreator(
      [engine]() -> std::shared_ptr<APMPModule> {
        return engine->makeMessageLogger(engine->makePixieLogger());
      },
      "internal.logger");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Data input = fuzz::dataOf(data, size);
  const auto program = APMPBProgram::initWithBuffer(&input);
  if (!program) return 0;
  static const auto engine = [] {
    APMPScriptEngine::load();
    return APMPInstalledScriptEngine();
  }();
  const auto editing = engine->makeEventEditing();
  fuzz::fuzzCheck(editing != nullptr, "the engine makes a runner");
  registerModules(*editing, engine);
  platform::ErrorPtr error;
  const bool loaded = editing->loadProgram(program, &error);
  fuzz::fuzzCheck(loaded == (error == nullptr), "a load fails exactly when it says why");
  const auto runner = std::dynamic_pointer_cast<APMPScriptEventEditing>(editing);
  fuzz::fuzzCheck(runner != nullptr, "the runner is the script engine's");
  fuzz::fuzzCheck(runner->runtime().getInstructionCount() <= APMPBudget::kMaxStatements,
                  "no program runs past its statement budget");
  fuzz::fuzzCheck(APMPNestingGuard::depth() == 0, "every nesting guard is undone");
  fuzz::fuzzCheck(APMPBudget::current() == nullptr, "no budget stays active after loading");
  return 0;
}
