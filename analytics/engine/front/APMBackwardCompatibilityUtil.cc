/*
 * Finds the legacy measurement class by name at run time and, if it offers a shared instance whose
 * objects take setIsEnabled:, sends that instance false. Each failed check, and each runtime
 * exception from the send, gives false and leaves the legacy class as it was.
 */
#include "analytics/engine/front/APMBackwardCompatibilityUtil.h"

#include <memory>

#include "platform/error.h"
#include "platform/object_runtime.h"

namespace {

constexpr const char* kLegacyClassName = "VEDOvuvudurivo";
constexpr const char* kSharedInstanceSelector = "sharedInstance";
constexpr platform::Selector<void(bool)> kSetIsEnabledSelector{"setIsEnabled:"};

}  // namespace

bool APMBackwardCompatibilityUtil::disableVEDOvuvudurivo() {
  // A null class means the legacy library is not linked, which is the usual case and ends in
  // false.
  platform::Class* legacy = platform::ObjectRuntime::classNamed(kLegacyClassName);
  // All three checks must pass before anything is called, so a class with the same name but a
  // different shape is never touched.
  if (legacy == nullptr || !legacy->respondsToSelector(kSharedInstanceSelector) ||
      !legacy->instancesRespondToSelector(kSetIsEnabledSelector.name)) {
    return false;
  }
  const auto sharedInstance =
      legacy->classMethod<std::shared_ptr<platform::Object>()>(kSharedInstanceSelector);
  if (!sharedInstance) return false;
  const std::shared_ptr<platform::Object> instance = sharedInstance();
  if (!instance) return false;
  // A method of another signature is refused by the runtime: the legacy class stays as it is.
  try {
    platform::ObjectRuntime::send(*instance, kSetIsEnabledSelector, false);
  } catch (const platform::Exception&) {
    return false;
  }
  return true;
}
