// How the test kit's stand-in programs stop: on SIGTERM, SIGINT or SIGHUP, or when the process
// that started them ends.
#pragma once

#include <signal.h>
#include <sys/prctl.h>

namespace testing_support {

// Call before any thread starts: the threads inherit the mask, so that only the main thread's
// sigwait receives these signals. A script that started the program and was killed cannot stop
// it any more, so the program also ends with its parent.
inline sigset_t blockStopSignals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  return stopping;
}

}  // namespace testing_support
