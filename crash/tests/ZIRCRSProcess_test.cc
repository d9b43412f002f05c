// The debugger probe: the "TracerPid" rule over status files, and the probe in a process that is
// traced and in one that is not.
#include "crash/capture/ZIRCRSProcess.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace zircrs_process_test {

TEST(ZIRCRSProcessTest, StatusNamesATracerOnlyInAWellFormedTracerPidLine) {
  const std::string head = "Name:\tvilmo\nState:\tS (sleeping)\nPid:\t42\nPPid:\t1\n";
  const std::string tail = "Uid:\t0\t0\t0\t0\n";
  struct Case {
    const char* label;
    std::string status;
    bool traced;
  } const cases[] = {
      {"no tracer", head + "TracerPid:\t0\n" + tail, false},
      {"a tracer", head + "TracerPid:\t4242\n" + tail, true},
      {"first line", "TracerPid:\t1\n", true},
      {"spaces for the tab", head + "TracerPid:   17\n", true},
      {"largest process id", "TracerPid:\t2147483647\n", true},
      {"past 32 bits", "TracerPid:\t2147483648\n", false},
      {"many digits", "TracerPid:\t99999999999999999999999999\n", false},
      {"negative", "TracerPid:\t-1\n", false},
      {"empty value", "TracerPid:\t\n", false},
      {"not a number", "TracerPid:\tabc\n", false},
      {"junk after the number", "TracerPid:\t12x\n", false},
      {"blank after the number", "TracerPid:\t12 \n", false},
      {"line cut by the read", head + "TracerPid:\t12", false},
      {"field inside another line", "XTracerPid:\t12\n", false},
      {"field name's case", "tracerpid:\t12\n", false},
      {"the first line decides", "TracerPid:\t0\nTracerPid:\t12\n", false},
      {"no such line", head + tail, false},
      {"empty", "", false},
      {"NUL in the value", std::string("TracerPid:\t1\0002\n", 15), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIRCRSProcessStatusNamesTracer(c.status.data(), c.status.size()), c.traced)
        << c.label;
  }
  EXPECT_FALSE(ZIRCRSProcessStatusNamesTracer(nullptr, 12));
}

TEST(ZIRCRSProcessTest, ProbeFindsTheTracerOfATracedProcess) {
  EXPECT_FALSE(ZIRCRSProcessDebuggerAttached());

  // A child that asks to be traced by this process has a tracer from then on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    _exit(ZIRCRSProcessDebuggerAttached() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    // A traced child stops at each signal it gets; it carries on with the signal.
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(WSTOPSIG(status)));
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "tracing is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace zircrs_process_test
