/*
 * Returns the caller's environment plus the entries that put a child on storage without locks
 * below the folder. The preload list and sanitizer options are built from this process's own
 * values, so the child keeps them.
 */
#include "tests/support/no_locks.h"

#include <cstdlib>

namespace testing_support {

std::map<std::string, std::string> withNoLocksBelow(const std::filesystem::path& folder,
                                                    std::map<std::string, std::string> environment,
                                                    NoLocksOf kind) {
  const char* preloaded = std::getenv("LD_PRELOAD");
  const char* options = std::getenv("ASAN_OPTIONS");
  environment["VILMO_TEST_NO_LOCKS_UNDER"] = folder.string();
  if (kind != NoLocksOf::Any) {
    environment["VILMO_TEST_NO_LOCKS_OF"] = kind == NoLocksOf::Fcntl ? "fcntl" : "flock";
  }
  // The library goes first and any inherited list follows after a colon: an LD_PRELOAD of /x.so
  // gives the library, a colon, then /x.so. An unset or empty one adds no colon.
  environment["LD_PRELOAD"] =
      std::string(VILMO_NO_LOCKS_LIBRARY) +
      (preloaded != nullptr && *preloaded ? std::string(":") + preloaded : "");
  environment["ASAN_OPTIONS"] =
      std::string(options != nullptr && *options
                      ? options
                      : "detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0") +
      ":verify_asan_link_order=0";
  return environment;
}

}  // namespace testing_support
