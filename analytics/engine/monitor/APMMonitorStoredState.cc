/*
 * Decides the monitor's launch switches and moves its stored health sample from the shared
 * defaults into the monitor suite. fromLaunch matches launch arguments exactly against fixed flag
 * names. For each of debug mode and verbose logging, a disabling argument turns the switch off;
 * otherwise a stored flag or an enabling argument turns it on; with none of these the switch stays
 * empty. APMMonitorMigrateStoredSample keeps its progress in the suite itself and synchronizes
 * after each step.
 */
#include "analytics/engine/monitor/APMMonitorStoredState.h"

#include <algorithm>
#include <initializer_list>

namespace {

// True when any one of the names equals an argument exactly; an empty name list gives false.
bool holdsAny(const std::vector<std::string>& arguments, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* name) {
    return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
  });
}

}  // namespace

APMMonitorSwitches APMMonitorSwitches::fromLaunch(const std::vector<std::string>& arguments,
                                                  bool storedDebugMode, bool storedVerboseLogging,
                                                  bool hasZIRConfiguration) {
  APMMonitorSwitches switches;
  // The same ZIR arguments also feed debugMode below, so -ZIRDebugDisabled with a configuration
  // gives deferToZIRLogger true and debugMode false.
  switches.deferToZIRLogger =
      hasZIRConfiguration && holdsAny(arguments, {"-ZIRDebugDisabled", "-ZIRDebugEnabled"});
  if (holdsAny(arguments, {"-noAPMAnalyticsDebugEnabled", "-noDAVOdazaradoDebugEnabled",
                           "-ZIRDebugDisabled"})) {
    switches.debugMode = false;
  } else if (storedDebugMode ||
             holdsAny(arguments, {"-APMAnalyticsDebugEnabled", "-DAVOdazaradoDebugEnabled",
                                  "-ZIRDebugEnabled"})) {
    // A stored false with no argument leaves debugMode empty rather than false; a stored true
    // gives true.
    switches.debugMode = true;
  }
  if (holdsAny(arguments,
               {"-APMAnalyticsVerboseLoggingDisabled", "-DAVOdazaradoVerboseLoggingDisabled"})) {
    switches.verboseLogging = false;
  } else if (storedVerboseLogging || holdsAny(arguments, {"-APMAnalyticsVerboseLoggingEnabled",
                                                          "-DAVOdazaradoVerboseLoggingEnabled"})) {
    switches.verboseLogging = true;
  }
  return switches;
}

void APMMonitorMigrateStoredSample(APMConfigStore& sharedDefaults, APMConfigStore& monitorSuite) {
  std::int64_t state = monitorSuite.integerForKey(kAPMMonitorMigrationStateKey);
  // The sample is copied only when the shared store has one and the suite has none, so a value
  // already in the suite is never overwritten.
  if (state == 0) {
    const std::optional<platform::Array> former = sharedDefaults.arrayForKey(kAPMHealthMonitorKey);
    if (former && !monitorSuite.objectForKey(kAPMHealthMonitorKey)) {
      monitorSuite.setObject(platform::Value(*former), kAPMHealthMonitorKey);
    }
    // The state is stored and synced before the shared copy is removed, so an interruption here
    // leaves the sample in both stores, never in neither.
    monitorSuite.setInteger(1, kAPMMonitorMigrationStateKey);
    monitorSuite.synchronize();
    // Falling through lets a single call finish both steps.
    state = 1;
  }
  if (state == 1) {
    // Removal runs even when nothing was copied; at state 2 neither branch matches, so later calls
    // do nothing.
    sharedDefaults.removeObjectForKey(kAPMHealthMonitorKey);
    sharedDefaults.synchronize();
    monitorSuite.setInteger(2, kAPMMonitorMigrationStateKey);
    monitorSuite.synchronize();
  }
}
