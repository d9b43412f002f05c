// The environment the end-to-end tests start the built application with.
#pragma once

#include <map>
#include <string>

#include "tests/support/temp_home.h"

namespace vilmo_test {

// The temporary home as HOME and XDG folders (so nothing the application stores outlives the
// test), no display, and the test bundle; then the test's own entries (service addresses and
// the like), which take precedence.
inline std::map<std::string, std::string>
appChildEnvironment(const testing_support::TemporaryHome& home,
                    const std::map<std::string, std::string>& entries = {}) {
  std::map<std::string, std::string> environment{{"HOME", home.path().string()},
                                                 {"XDG_DATA_HOME", home.dataHome().string()},
                                                 {"XDG_CACHE_HOME", home.cacheHome().string()},
                                                 {"XDG_CONFIG_HOME", home.configHome().string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"VILMO_BUNDLE_PATH", VILMO_TEST_BUNDLE}};
  for (const auto& [name, value] : entries) environment[name] = value;
  return environment;
}

}  // namespace vilmo_test
