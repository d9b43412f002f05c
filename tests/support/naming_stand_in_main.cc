// vilmo-naming-stand-in: the fake naming service as a program of its own, for running the
// application by hand without the real service. It proposes names and folder trees by
// simple rules only.
// Prints its base address as the first line of standard output, then serves until it gets
// SIGTERM, SIGINT or SIGHUP, or its parent process ends.
#include <iostream>

#include "tests/support/fake_naming_service.h"
#include "tests/support/stop_signals.h"

int main() {
  const sigset_t stopping = testing_support::blockStopSignals();

  testing_support::FakeNamingService service;
  std::cout << service.baseURL() << std::endl;
  int received = 0;
  sigwait(&stopping, &received);
  return 0;
}
