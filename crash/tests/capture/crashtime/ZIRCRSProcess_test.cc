// The process records' parts that need no other thread: the debugger probe ("TracerPid" rule and
// the probe traced and not), the readers of the kernel's thread list, memory and process files,
// the thread context copied from a signal context, the recorder's own faked state, the thread
// list of this process and the statistics and runtime sections.
#include "crash/capture/crashtime/ZIRCRSProcess.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSDebuggerProbe.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSUnwind.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_process_test {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Each case hands the parser a raw status text and its length. It reports a tracer only when the
// first line that starts with "TracerPid:" has tabs or spaces, then digits, then a newline right
// after them. The value must be non-zero and at most 2147483647. A later TracerPid line is never
// consulted, and a line the read cut before its newline counts as no tracer.
TEST(ZIRCRSProcessTest, StatusNamesATracerOnlyInAWellFormedTracerPidLine) {
  // Ordinary lines around the field, so the parser must find it mid-text; "no such line" is these
  // two alone.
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
    // data() and size() pass every byte, so the "NUL in the value" case, built with an explicit
    // length of 15, reaches the parser as '1', NUL, '2' and newline instead of stopping at the
    // NUL.
    EXPECT_EQ(ZIRCRSProcessStatusNamesTracer(c.status.data(), c.status.size()), c.traced)
        << c.label;
  }
  // A null text is refused even with a non-zero length, rather than read.
  EXPECT_FALSE(ZIRCRSProcessStatusNamesTracer(nullptr, 12));
}

TEST(ZIRCRSProcessTest, ProbeFindsTheTracerOfATracedProcess) {
  // The test process itself is expected to have no tracer, so running this test under a debugger
  // makes this line fail.
  EXPECT_FALSE(ZIRCRSProcessDebuggerAttached());

  // A child that asks to be traced by this process has a tracer from then on.
  const pid_t child = fork();
  // A failed fork ends the test here, before the child branch below could run in the parent.
  ASSERT_GE(child, 0);
  // In the child: exit code 3 means the kernel refused PTRACE_TRACEME, 1 means the probe missed
  // the tracer and 0 means it found it. _exit ends the child without running exit handlers or
  // flushing stdio buffers copied from the parent.
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    _exit(ZIRCRSProcessDebuggerAttached() ? 0 : 1);
  }
  int status = 0;
  // Each stop of the traced child is reported to waitpid here. PTRACE_CONT resumes it with the
  // stop signal passed on as data. Without the continue the child would stay stopped and the next
  // waitpid would block. The loop ends on the first status that is not a stop.
  while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    // A traced child stops at each signal it gets; it carries on with the signal.
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(WSTOPSIG(status)));
  }
  ASSERT_TRUE(WIFEXITED(status));
  // Where tracing is refused, the probe cannot be tested, so the test is skipped rather than
  // failed.
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "tracing is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One record as getdents64 lays it out, padded to 8 bytes; a record length other than its own
// size when given.
std::string taskEntry(const std::string& name, int recordLength = -1) {
  // A 19-byte header plus the name and its NUL, rounded up to 8. "4242" gives 19+4+1=24, which
  // stays 24. "." gives 21, which becomes 24. "2147483647" gives 30, which becomes 32. The zero
  // fill supplies the NUL, the padding and the unused offset at bytes 8 to 15.
  const std::size_t size = (19 + name.size() + 1 + 7) / 8 * 8;
  std::string record(size, '\0');
  const std::uint64_t inode = 77;
  // Lets a case write a record length that disagrees with the bytes. taskEntry("4243", 64) is 24
  // bytes long but claims 64.
  const auto length = static_cast<std::uint16_t>(recordLength < 0 ? size : recordLength);
  std::memcpy(record.data(), &inode, sizeof inode);
  std::memcpy(record.data() + 16, &length, sizeof length);
  // The type byte at offset 18 of the header.
  record[18] = 4;
  std::memcpy(record.data() + 19, name.data(), name.size());
  return record;
}

TEST(ZIRCRSProcessTest, TaskEntriesGiveTheThreadIdsUpToTheCapacity) {
  struct Case {
    const char* label;
    std::string entries;
    std::uint32_t capacity;
    bool parsed;
    std::vector<pid_t> ids;
    std::uint32_t dropped;
  };
  // "." and ".." are skipped without counting as dropped, leaving the ids 4242 and 4250.
  const std::string listing =
      taskEntry(".") + taskEntry("..") + taskEntry("4242") + taskEntry("4250");
  // A record cut to 23 bytes, the header plus "4243", whose length field also says 23. The name
  // therefore has no NUL inside its own record.
  const std::string noNul = [] {
    std::string record = taskEntry("4243");
    const auto length = static_cast<std::uint16_t>(19 + 4);
    std::memcpy(record.data() + 16, &length, sizeof length);
    return record.substr(0, 19 + 4);
  }();
  // Ids that do not fit are counted as dropped: capacity 2 with three ids drops 4251, and capacity
  // 0 drops both. Names that are not ids are skipped, neither stored nor dropped: zero,
  // non-digits, empty, or above 2147483647. A malformed record makes the parse fail, but the ids
  // stored before it stay.
  const Case cases[] = {
      {"a listing", listing, 8, true, {4242, 4250}, 0},
      {"more than fit", listing + taskEntry("4251"), 2, true, {4242, 4250}, 1},
      {"no room at all", listing, 0, true, {}, 2},
      {"largest id", taskEntry("2147483647"), 8, true, {2147483647}, 0},
      {"not ids",
       taskEntry("0") + taskEntry("abc") + taskEntry("12a") + taskEntry("") +
           taskEntry("2147483648") + taskEntry("99999999999999999999999"),
       8,
       true,
       {},
       0},
      {"empty", "", 8, true, {}, 0},
      {"record past the end", taskEntry("4242") + taskEntry("4243", 64), 8, false, {4242}, 0},
      {"record length 0", taskEntry("4242") + taskEntry("4243", 0), 8, false, {4242}, 0},
      {"no room for a name", taskEntry("4243", 19), 8, false, {}, 0},
      {"name without its NUL", taskEntry("4242") + noNul, 8, false, {4242}, 0},
      {"a cut header", taskEntry("4242") + std::string(10, '\0'), 8, false, {4242}, 0},
  };
  for (const Case& c : cases) {
    // The array of 8 is the storage, and the case's capacity limits how much of it the parser may
    // fill.
    pid_t ids[8] = {};
    // Count and dropped start at zero and are read back below.
    ZIRCRSProcessThreadList list{ids, c.capacity, 0, 0};
    EXPECT_EQ(ZIRCRSProcessParseTaskEntries(c.entries.data(), c.entries.size(), &list), c.parsed)
        << c.label;
    // Only the first list.count entries are compared, so a failed parse still shows what it stored
    // before the bad record.
    EXPECT_THAT(std::vector<pid_t>(ids, ids + list.count), ElementsAreArray(c.ids)) << c.label;
    EXPECT_EQ(list.dropped, c.dropped) << c.label;
  }
  // A null list is refused.
  EXPECT_FALSE(ZIRCRSProcessParseTaskEntries(listing.data(), listing.size(), nullptr));
}

TEST(ZIRCRSProcessTest, MemInfoGivesActiveInactiveLockedAndFreeBytes) {
  // Only MemFree, Active and Inactive are required, each in kB and ended by a newline. Mlocked is
  // optional and becomes wired, 0 when absent. Active(anon) is not taken for Active.
  const std::string head = "MemTotal:       16314292 kB\nMemFree:          1234567 kB\n"
                           "MemAvailable:     9999999 kB\nActive(anon):      100000 kB\n"
                           "Active:           2000000 kB\nInactive(anon):    200000 kB\n"
                           "Inactive:         3000000 kB\n";
  struct Case {
    const char* label;
    std::string text;
    bool parsed;
    ZIRCRSProcessMemoryUsage usage;
  };
  // Values are kB times 1024. 18014398509481984 is 2^54, whose bytes would be 2^64 and do not fit.
  // One less gives 2^64-1024, which fits.
  const Case cases[] = {
      {"a kernel's file",
       head + "Unevictable:        1024 kB\nMlocked:              12 kB\n",
       true,
       {2000000ull * 1024, 3000000ull * 1024, 12ull * 1024, 1234567ull * 1024}},
      {"no locked pages counted",
       head,
       true,
       {2000000ull * 1024, 3000000ull * 1024, 0, 1234567ull * 1024}},
      {"the first line of a name counts",
       head + "Active: 5 kB\n",
       true,
       {2000000ull * 1024, 3000000ull * 1024, 0, 1234567ull * 1024}},
      {"no free memory", "Active: 1 kB\nInactive: 2 kB\n", false, {}},
      {"no active memory", "MemFree: 1 kB\nInactive: 2 kB\nActive(anon): 3 kB\n", false, {}},
      {"a required line cut by the read", "MemFree: 1 kB\nInactive: 2 kB\nActive: 3 kB", false, {}},
      {"another unit", "MemFree: 1 MB\nInactive: 2 kB\nActive: 3 kB\n", false, {}},
      {"no number", "MemFree: kB\nInactive: 2 kB\nActive: 3 kB\n", false, {}},
      {"too many digits",
       "MemFree: 99999999999999999999 kB\nInactive: 2 kB\nActive: 3 kB\n",
       false,
       {}},
      {"too large in bytes",
       "MemFree: 18014398509481984 kB\nInactive: 2 kB\nActive: 3 kB\n",
       false,
       {}},
      {"largest in bytes",
       "MemFree: 18014398509481983 kB\nInactive: 2 kB\nActive: 3 kB\n",
       true,
       {3 * 1024, 2 * 1024, 0, 18014398509481983ull * 1024}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    ZIRCRSProcessMemoryUsage usage{};
    // ASSERT stops the test at the first case whose result differs, so the fields below are only
    // checked for a matching success.
    ASSERT_EQ(ZIRCRSProcessParseMemInfo(c.text.data(), c.text.size(), &usage), c.parsed) << c.label;
    if (!c.parsed) continue;
    EXPECT_EQ(usage.active, c.usage.active) << c.label;
    EXPECT_EQ(usage.inactive, c.usage.inactive) << c.label;
    EXPECT_EQ(usage.wired, c.usage.wired) << c.label;
    EXPECT_EQ(usage.free, c.usage.free) << c.label;
  }
}

// The command name ends at the last ')' on the line, as the case "(a) b) S 1 (c)" shows. Exactly
// one blank must follow it.
TEST(ZIRCRSProcessTest, StatGivesSizesAndTimesAfterTheCommandName) {
  // Fields 3 to 13, then user and system time (250 and 175 ticks), four more, the start time,
  // the address space's size and the resident pages, then the rest of a real line.
  const std::string fields = " S 1 4242 4242 0 -1 4194304 900 0 0 0 250 175 0 0 20 0 4 0 100 "
                             "123456789 300";
  const std::string rest = " 18446744073709551615 1 1 0 0 0 0 0 4096 17630 0 0 0 17 3 0 0\n";
  struct Case {
    const char* label;
    std::string text;
    // Ticks per second divide the user and system times. 250 ticks at 100 per second are 2 s and
    // 500000 µs. A rate of 0 is refused.
    std::uint64_t ticksPerSecond;
    bool parsed;
  };
  const Case cases[] = {
      {"a kernel's line", "4242 (vilmo)" + fields + rest, 100, true},
      {"a name with parentheses and blanks", "4242 (a) b) S 1 (c)" + fields + rest, 100, true},
      {"the line ends after the resident pages", "4242 (vilmo)" + fields, 100, true},
      {"no name", "4242 vilmo" + fields + rest, 100, false},
      {"cut before the resident pages", "4242 (vilmo)" + fields.substr(0, fields.size() - 4), 100,
       false},
      {"negative resident pages",
       "4242 (vilmo)" + fields.substr(0, fields.size() - 3) + "-300" + rest, 100, false},
      {"two blanks", "4242 (vilmo) " + fields + rest, 100, false},
      {"no tick rate", "4242 (vilmo)" + fields + rest, 0, false},
      {"empty", "", 100, false},
  };
  for (const Case& c : cases) {
    ZIRCRSProcessTaskInfo info{};
    // The fourth argument, 4096, is the page size the resident pages are multiplied by: 300 pages
    // give 1228800 bytes.
    ASSERT_EQ(ZIRCRSProcessParseStat(c.text.data(), c.text.size(), c.ticksPerSecond, 4096, &info),
              c.parsed)
        << c.label;
    if (!c.parsed) continue;
    EXPECT_EQ(info.virtualSize, 123456789u) << c.label;
    EXPECT_EQ(info.residentSize, 300u * 4096) << c.label;
    EXPECT_EQ(info.userTimeSeconds, 2u) << c.label;
    EXPECT_EQ(info.userTimeMicroseconds, 500000u) << c.label;
    EXPECT_EQ(info.systemTimeSeconds, 1u) << c.label;
    EXPECT_EQ(info.systemTimeMicroseconds, 750000u) << c.label;
  }
  // Resident pages whose bytes do not fit 64 bits.
  const std::string huge =
      "1 (v)" + fields.substr(0, fields.size() - 3) + "18446744073709551615" + rest;
  ZIRCRSProcessTaskInfo info{};
  EXPECT_FALSE(ZIRCRSProcessParseStat(huge.data(), huge.size(), 100, 4096, &info));
}

// The name runs up to the first newline or NUL in the comm text and keeps at most 63 bytes of it.
TEST(ZIRCRSProcessTest, ThreadNameIsTheCommLineUpTo63Bytes) {
  struct Case {
    std::string comm;
    std::string name;
  } const cases[] = {
      {"vilmo-idle\n", "vilmo-idle"},
      {"no newline", "no newline"},
      {std::string("cut\0here\n", 9), "cut"},
      {"\n", ""},
      {"", ""},
      {std::string(100, 'x') + "\n", std::string(63, 'x')},
  };
  for (const Case& c : cases) {
    char name[kZIRCRSProcessThreadNameSize];
    // The '?' fill would show up as trailing characters in the compared string if the name were
    // left without its terminating NUL.
    std::memset(name, '?', sizeof name);
    ZIRCRSProcessThreadNameFromComm(c.comm.data(), c.comm.size(), name);
    EXPECT_EQ(std::string(name), c.name) << c.comm;
  }
  char name[kZIRCRSProcessThreadNameSize] = "stale";
  // A null text with a non-zero length still writes an empty name over the stale one.
  ZIRCRSProcessThreadNameFromComm(nullptr, 5, name);
  EXPECT_STREQ(name, "");
}

TEST(ZIRCRSProcessTest, ThreadContextTakesEachRegisterFromItsPlaceInTheSignalContext) {
  ucontext_t userContext{};
  // Each slot holds 0x1000 plus its own index, so each copied register shows which slot it came
  // from. rip, for example, must equal 0x1000 + REG_RIP.
  for (int i = 0; i < NGREG; ++i) userContext.uc_mcontext.gregs[i] = 0x1000 + i;
  // Code, GS and FS selectors, 16 bits each from the low end (the stack selector above them).
  userContext.uc_mcontext.gregs[REG_CSGSFS] = 0x002b'0063'0053'0033;
  struct _libc_fpstate fpstate {};
  fpstate.mxcsr = 0x1f80;
  fpstate.cwd = 0x37f;
  userContext.uc_mcontext.fpregs = &fpstate;

  ZIRCRSThreadContext context;
  // The 0xff fill means a field the conversion leaves untouched cannot pass as a zero it should
  // have written.
  std::memset(&context, 0xff, sizeof context);
  ZIRCRSThreadContextFromUserContext(&userContext, &context);
  const ZIRCRSThreadState& ss = context.ss;
  const std::vector<std::uint64_t> registers = {ss.rax, ss.rbx, ss.rcx, ss.rdx, ss.rdi, ss.rsi,
                                                ss.rbp, ss.rsp, ss.r8,  ss.r9,  ss.r10, ss.r11,
                                                ss.r12, ss.r13, ss.r14, ss.r15, ss.rip, ss.rflags};
  const std::vector<int> places = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI,
                                   REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                   REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
  for (std::size_t i = 0; i < registers.size(); ++i) {
    EXPECT_EQ(registers[i], 0x1000u + places[i]) << "register " << i;
  }
  // CS comes from the lowest 16 bits, GS from the next and FS from the third. The top 16 bits are
  // not checked here.
  EXPECT_EQ(ss.cs, 0x33u);
  EXPECT_EQ(ss.gs, 0x53u);
  EXPECT_EQ(ss.fs, 0x63u);
  // The exception state takes the trap number, the error code and the fault address from their own
  // slots.
  EXPECT_EQ(context.es.trapno, 0x1000u + REG_TRAPNO);
  EXPECT_EQ(context.es.err, 0x1000u + REG_ERR);
  EXPECT_EQ(context.es.faultvaddr, 0x1000u + REG_CR2);
  EXPECT_EQ(context.fs.mxcsr, 0x1f80u);
  EXPECT_EQ(context.fs.cwd, 0x37fu);

  // Without a save area the float state is zero, and without a context everything is.
  userContext.uc_mcontext.fpregs = nullptr;
  ZIRCRSThreadContextFromUserContext(&userContext, &context);
  // The earlier 0x1f80 is overwritten with zero rather than kept.
  EXPECT_EQ(context.fs.mxcsr, 0u);
  // A null signal context zeroes the registers even though the context held values from the call
  // before.
  ZIRCRSThreadContextFromUserContext(nullptr, &context);
  EXPECT_EQ(context.ss.rip, 0u);
  EXPECT_EQ(context.ss.rsp, 0u);

  // The accessors: the PC and stack-pointer getters and the PC setter refuse only null, the
  // others every address below 4096.
  auto* low = reinterpret_cast<ZIRCRSThreadContext*>(std::uintptr_t{64});
  EXPECT_EQ(ZIRCRSThreadContextGetPC(nullptr), 0u);
  EXPECT_FALSE(ZIRCRSThreadContextSetPC(nullptr, 1));
  EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(nullptr), 0u);
  EXPECT_FALSE(ZIRCRSThreadContextSetStackPointer(low, 1));
  EXPECT_EQ(ZIRCRSThreadContextGetFramePointer(low), 0u);
  EXPECT_FALSE(ZIRCRSThreadContextSetFramePointer(low, 1));
  // Set-then-get round trips on a real context; each setter reports success.
  EXPECT_TRUE(ZIRCRSThreadContextSetPC(&context, 0x4000));
  EXPECT_TRUE(ZIRCRSThreadContextSetStackPointer(&context, 0x5000));
  EXPECT_TRUE(ZIRCRSThreadContextSetFramePointer(&context, 0x6000));
  EXPECT_EQ(ZIRCRSThreadContextGetPC(&context), 0x4000u);
  EXPECT_EQ(ZIRCRSThreadContextGetStackPointer(&context), 0x5000u);
  EXPECT_EQ(ZIRCRSThreadContextGetFramePointer(&context), 0x6000u);
}

// The recorder's own state as ZIRCRSProcessGetThreadState fakes it, and the two words its frame
// pointer points at, read while they are still there.
struct FakedState {
  // The state ZIRCRSProcessGetThreadState returned for the calling thread.
  ZIRCRSThreadContext context;
  // The word 16 bytes below the faked stack pointer.
  std::uintptr_t savedFramePointer;
  // The word 8 bytes below the faked stack pointer.
  std::uintptr_t returnAddress;
  // fakeStateHere's own frame address, which the faked rbp and the saved word must both equal.
  std::uintptr_t ownFramePointer;
};

// Left out of the thread checker's instrumentation: its calls, at every access here, would
// reuse the stack below this frame before the two words are read.
__attribute__((noinline, optimize("no-omit-frame-pointer"), no_sanitize("thread"))) void
fakeStateHere(FakedState* out) {
  // thisThread and crashedThread are both set to the caller, so the request is for the recorder's
  // own thread, which the function fakes.
  ZIRCRSProcess process{};
  const pid_t self = gettid();
  process.thisThread = self;
  process.crashedThread = self;
  const bool faked = ZIRCRSProcessGetThreadState(&process, self, &out->context);
  if (!faked) {
    ADD_FAILURE() << "no state";
    return;
  }
  // Read before any other call reuses the stack below this frame: the two words the state
  // function's frame held right below the caller's stack pointer.
  const auto* frame = reinterpret_cast<const volatile std::uintptr_t*>(out->context.ss.rsp - 16);
  out->savedFramePointer = frame[0];
  out->returnAddress = frame[1];
  out->ownFramePointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

TEST(ZIRCRSProcessTest, RecorderDescribesItselfAsItStandsInItsCaller) {
  testing_support::TemporaryHome home;
  crash_test_support::DiagnosticLogScope log(home.path());
  FakedState state{};
  fakeStateHere(&state);
  // The faked frame is the caller's as it stands once the state function returned: the PC where
  // it returns, the caller's stack pointer past the state function's frame (which saved the
  // caller's frame pointer and the return address), and the caller's own frame pointer.
  EXPECT_EQ(state.context.ss.rip, state.returnAddress);
  EXPECT_EQ(state.savedFramePointer, state.ownFramePointer);
  EXPECT_EQ(state.context.ss.rbp, state.ownFramePointer);
  // The stack grows down, so the caller's stack pointer cannot lie above its own frame pointer.
  EXPECT_LE(state.context.ss.rsp, state.context.ss.rbp);
  EXPECT_EQ(state.context.ss.rax, 0u);
  EXPECT_THAT(
      log.contents(),
      ContainsRegex("WARN  \\[ZIRCRSProcessGetThreadState:[0-9]+\\] Faking current thread\n"));

  // A thread that is neither the recorder nor listed has no state; an absent place is refused.
  ZIRCRSProcess process{};
  process.thisThread = gettid();
  ZIRCRSThreadContext context;
  EXPECT_FALSE(ZIRCRSProcessGetThreadState(&process, gettid() + 1, &context));
  EXPECT_THAT(log.contents(), HasSubstr("] Failed to get thread state via thread_get_state for "
                                        "thread: " +
                                        std::to_string(gettid() + 1) + "\n"));
  // A null context is refused and logged as an error.
  EXPECT_FALSE(ZIRCRSProcessGetThreadState(&process, gettid(), nullptr));
  EXPECT_THAT(log.contents(), ContainsRegex("ERROR \\[ZIRCRSProcessGetThreadState:[0-9]+\\] "
                                            "Invalid context supplied\n"));
}

TEST(ZIRCRSProcessTest, InitListsThisProcesssThreads) {
  ZIRCRSProcess process{};
  ucontext_t userContext{};
  // 4242 is stored as the crashed thread as given; this test does not need such a thread to exist.
  ASSERT_TRUE(ZIRCRSProcessInit(&process, 4242, &userContext));
  EXPECT_EQ(process.task, getpid());
  EXPECT_EQ(process.thisThread, gettid());
  EXPECT_EQ(process.crashedThread, 4242);
  EXPECT_EQ(process.uctx, &userContext);
  ASSERT_NE(process.threads, nullptr);
  ASSERT_NE(process.answers, nullptr);
  // Init also fills the thread list; it must include the calling thread and the thread whose id is
  // the process id.
  const std::vector<pid_t> listed(process.threads, process.threads + process.threadCount);
  EXPECT_THAT(listed, ::testing::Contains(gettid()));
  EXPECT_THAT(listed, ::testing::Contains(getpid()));
  EXPECT_FALSE(ZIRCRSProcessInit(nullptr, 1, nullptr));
}

std::string readWholeFile(const std::filesystem::path& path) {
  // Binary mode with stream-buffer iterators keeps every byte; a file that cannot be opened gives
  // an empty string.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(ZIRCRSProcessTest, StatsAndRuntimeSectionsDescribeThisProcess) {
  testing_support::TemporaryHome home;
  crash_test_support::DiagnosticLogScope log(home.path());
  ZIRCRSProcessMemoryUsage usage{};
  ASSERT_TRUE(ZIRCRSProcessGetMemoryUsage(&usage));
  EXPECT_GT(usage.active + usage.inactive, 0u);
  EXPECT_GT(usage.free, 0u);
  ZIRCRSProcessTaskInfo info{};
  ASSERT_TRUE(ZIRCRSProcessGetInfo(&info));
  EXPECT_GT(info.residentSize, 0u);
  EXPECT_GE(info.virtualSize, info.residentSize);
  // The microseconds are the fraction below a whole second, so they stay under 1,000,000.
  EXPECT_LT(info.userTimeMicroseconds, 1'000'000u);
  EXPECT_LT(info.systemTimeMicroseconds, 1'000'000u);

  // Null arguments are refused, and each refusal logs its own warning.
  EXPECT_FALSE(ZIRCRSProcessGetMemoryUsage(nullptr));
  EXPECT_FALSE(ZIRCRSProcessGetInfo(nullptr));
  EXPECT_THAT(log.contents(),
              ContainsRegex("WARN  \\[ZIRCRSProcessGetMemoryUsage:[0-9]+\\] Invalid pointers\n"));
  EXPECT_THAT(log.contents(),
              ContainsRegex("WARN  \\[ZIRCRSProcessGetInfo:[0-9]+\\] Invalid pointers\n"));

  const std::filesystem::path path = home.path() / "signal.clsrecord";
  ZIRCRSFile file{};
  ASSERT_TRUE(ZIRCRSFileInitWithPath(&file, path.c_str(), false));
  ZIRCRSProcess process{};
  // A zero-filled process record is all these two calls get, and each writes one section into the
  // file.
  ZIRCRSProcessRecordStats(&process, &file);
  ZIRCRSProcessRecordRuntimeInfo(&process, &file);
  ZIRCRSFileClose(&file);

  const std::string text = readWholeFile(path);
  // The stats section must open the file as one JSON line, with the free memory written under both
  // freeMem and free_mem.
  EXPECT_THAT(text, ContainsRegex("^\\{\"process_stats\":\\{\"active\":[0-9]+,\"inactive\":[0-9]+,"
                                  "\"wired\":[0-9]+,\"freeMem\":[0-9]+,\"free_mem\":[0-9]+,"
                                  "\"virtual\":[0-9]+,\"resident\":[0-9]+,\"user_time\":[0-9]+,"
                                  "\"sys_time\":[0-9]+\\}\\}\n"));
  // The runtime section follows on its own line, with an empty selector and no crash info entries.
  EXPECT_THAT(text,
              HasSubstr("\n{\"runtime\":{\"objc_selector\":\"\",\"crash_info_entries\":[]}}\n"));
  const auto sections = ZIRCRSFileReadSections(path.c_str(), false);
  // Reading back gives exactly the two sections, in the order they were written.
  ASSERT_TRUE(sections && sections->size() == 2u);
  const platform::Value& stats = (*sections)[0]["process_stats"];
  // Both spellings carry the same value.
  EXPECT_EQ(stats["freeMem"].asUInt(), stats["free_mem"].asUInt());
  EXPECT_GT(*stats["resident"].asUInt(), 0u);
  EXPECT_GE(*stats["virtual"].asUInt(), *stats["resident"].asUInt());
}

}  // namespace zircrs_process_test
