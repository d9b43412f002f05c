// The built application in a home whose storage keeps no locks, as a network file system without
// its lock service: every lock call on a file of the home fails with ENOLCK (the test kit's
// library, preloaded into each launch). The launch holds the home by a claim file instead, which
// keeps a second copy of the user out, and another host's claim keeps the launch out of the home;
// under the claim the home's locks are the copy's own, so uploads leave, earlier runs' crash
// reports are sent and their folders go, and the stores keep what they are given, as on a local
// disk.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "platform/bundle.h"
#include "platform/home_claim.h"
#include "tests/support/child_process.h"
#include "tests/support/no_locks.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/temp_home.h"
#include "vilmo/tests/app_child_environment.h"
#include "vilmo/tests/crash_reports.h"
#include "vilmo/tests/folder_snapshot.h"

namespace no_locks_home_test {

namespace fs = std::filesystem;
using testing_support::occurrences;
using testing_support::RunningChild;
using vilmo_test::kCrashReporterStartedLine;

// The crash reporter's debug lines, copied to standard error: its line says the launch runs.
const std::vector<std::string> kArguments{"-ZIRDebugEnabled", "-ZIRLoggerForceSTDERR"};
// Real seconds: each launch is the whole application under the sanitizers.
constexpr double kPatience = 90;
// The session tracker's events, which every launch sends to the collection service.
constexpr std::int32_t kSessionsLogSource = 1974;
// What a store says when it finds its lock held, and stays off for the run.
constexpr const char* kHeldStoreLine = "another process holds its lock";

// The places of the child below, where the parent has them made.
constexpr const char* kBelowVariable = "VILMO_TEST_BELOW";
constexpr const char* kBesideVariable = "VILMO_TEST_BESIDE";

// One lock call on an open file: its result.
struct LockCall {
  const char* what;
  bool isFlock;  // else a record lock (fcntl, lockf)
  std::function<int(int fd)> call;
};

int fcntlLock(int fd, int command, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, command, &lock);
}

int fcntl64Lock(int fd, int command, short type) {
  struct flock64 lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl64(fd, command, &lock);
}

const LockCall kLockCalls[] = {
    {"flock LOCK_EX | LOCK_NB", true, [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }},
    {"flock LOCK_SH", true, [](int fd) { return ::flock(fd, LOCK_SH); }},
    {"flock LOCK_UN", true, [](int fd) { return ::flock(fd, LOCK_UN); }},
    {"fcntl F_SETLK", false, [](int fd) { return fcntlLock(fd, F_SETLK, F_WRLCK); }},
    {"fcntl F_SETLKW", false, [](int fd) { return fcntlLock(fd, F_SETLKW, F_RDLCK); }},
    {"fcntl F_SETLK to unlock", false, [](int fd) { return fcntlLock(fd, F_SETLK, F_UNLCK); }},
    {"fcntl F_GETLK", false, [](int fd) { return fcntlLock(fd, F_GETLK, F_WRLCK); }},
    {"fcntl F_OFD_SETLK", false, [](int fd) { return fcntlLock(fd, F_OFD_SETLK, F_WRLCK); }},
    {"fcntl F_OFD_SETLKW", false, [](int fd) { return fcntlLock(fd, F_OFD_SETLKW, F_WRLCK); }},
    {"fcntl F_OFD_GETLK", false, [](int fd) { return fcntlLock(fd, F_OFD_GETLK, F_WRLCK); }},
    {"fcntl64 F_SETLK64", false, [](int fd) { return fcntl64Lock(fd, F_SETLK64, F_WRLCK); }},
    {"fcntl64 F_OFD_SETLK", false, [](int fd) { return fcntl64Lock(fd, F_OFD_SETLK, F_WRLCK); }},
    {"lockf F_TLOCK", false, [](int fd) { return ::lockf(fd, F_TLOCK, 0); }},
    {"lockf F_TEST", false, [](int fd) { return ::lockf(fd, F_TEST, 0); }},
    {"lockf64 F_LOCK", false, [](int fd) { return ::lockf64(fd, F_LOCK, 0); }},
};

// In a child with the library preloaded: every lock call of the kinds refused on a file below the
// folder fails with ENOLCK, and the same call on a file of a folder beside it, whose name only
// starts the same, works, as does a call of a kind not refused; other calls on a file below the
// folder go through, their argument with them.
TEST(NoLocksLibraryChild, DISABLED_RefusesLocksBelowTheFolderOnly) {
  const char* below = std::getenv(kBelowVariable);
  const char* beside = std::getenv(kBesideVariable);
  ASSERT_TRUE(below != nullptr && beside != nullptr);
  const char* kind = std::getenv("VILMO_TEST_NO_LOCKS_OF");
  const bool refusesFlock = kind == nullptr || std::string(kind) != "fcntl";
  const bool refusesRecordLocks = kind == nullptr || std::string(kind) != "flock";
  int made = 0;
  // A file of its own for each call: a lock one call took would stand in another's way.
  const auto openFile = [&made](const char* folder) {
    const fs::path file = fs::path(folder) / ("file" + std::to_string(++made));
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  };
  for (const LockCall& lock : kLockCalls) {
    SCOPED_TRACE(lock.what);
    const int refused = openFile(below);
    ASSERT_GE(refused, 0) << std::strerror(errno);
    errno = 0;
    if (lock.isFlock ? refusesFlock : refusesRecordLocks) {
      EXPECT_EQ(lock.call(refused), -1);
      EXPECT_EQ(errno, ENOLCK) << std::strerror(errno);
    } else {
      EXPECT_EQ(lock.call(refused), 0) << std::strerror(errno);
    }
    ::close(refused);
    const int kept = openFile(beside);
    ASSERT_GE(kept, 0) << std::strerror(errno);
    EXPECT_EQ(lock.call(kept), 0) << std::strerror(errno);
    ::close(kept);
  }
  // The folder itself keeps no locks either.
  const int folder = ::open(below, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0) << std::strerror(errno);
  EXPECT_EQ(::flock(folder, LOCK_EX | LOCK_NB), refusesFlock ? -1 : 0);
  if (refusesFlock) {
    EXPECT_EQ(errno, ENOLCK) << std::strerror(errno);
  }
  ::close(folder);
  // Asking which lock stands in the way reads the record it is given: nobody's.
  const int asked = openFile(beside);
  struct flock wanted {};
  wanted.l_type = F_WRLCK;
  wanted.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(asked, F_GETLK, &wanted), 0) << std::strerror(errno);
  EXPECT_EQ(wanted.l_type, F_UNLCK);
  ::close(asked);
  // Calls that are no locks go through below the folder, an int argument with them.
  const int other = openFile(below);
  ASSERT_GE(other, 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(other, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(::fcntl(other, F_SETFD, 0), 0) << std::strerror(errno);
  EXPECT_EQ(::fcntl(other, F_GETFD), 0);
  EXPECT_EQ(::fcntl64(other, F_SETFL, O_NONBLOCK), 0) << std::strerror(errno);
  EXPECT_NE(::fcntl64(other, F_GETFL) & O_NONBLOCK, 0);
  ::close(other);
}

// The folder as the variable names it, with a slash at its end too; every kind of lock refused,
// or one kind alone.
TEST(NoLocksLibraryTest, LockCallsBelowTheFolderFailWithENOLCKAndElsewhereWork) {
  testing_support::TemporaryHome home;
  const fs::path below = home.path() / "no-locks";
  const fs::path beside = home.path() / "no-locks-beside";
  fs::create_directories(below);
  fs::create_directories(beside);
  using testing_support::NoLocksOf;
  const std::pair<std::string, NoLocksOf> cases[] = {
      {below.string(), NoLocksOf::Any},
      {below.string() + "/", NoLocksOf::Any},
      {below.string(), NoLocksOf::Fcntl},
      {below.string(), NoLocksOf::Flock},
  };
  for (const auto& [named, kind] : cases) {
    SCOPED_TRACE(named + " kind " + std::to_string(static_cast<int>(kind)));
    const auto child = testing_support::runTestInChildProcess(
        "NoLocksLibraryChild.DISABLED_RefusesLocksBelowTheFolderOnly",
        testing_support::withNoLocksBelow(
            named, {{kBelowVariable, below.string()}, {kBesideVariable, beside.string()}}, kind));
    EXPECT_TRUE(child.passed()) << child.output;
  }
}

// ---- The application

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary home on storage without locks (or without those of one kind), whose launches reach
// loopback fakes of the services.
class NoLocksHomeTest : public ::testing::Test {
 protected:
  explicit NoLocksHomeTest(testing_support::NoLocksOf kind = testing_support::NoLocksOf::Any)
      : kind_(kind) {
    platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  }

  // Waits until the launch ends, and gives its exit status; none once it says it runs instead
  // (the crash reporter has started), or when it does neither within the patience.
  static std::optional<int> endsWithoutRunning(RunningChild& launch) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto status = launch.waitForExit(0.2)) return status;
      if (launch.output().find(kCrashReporterStartedLine) != std::string::npos) break;
    }
    return std::nullopt;
  }

  // The line of a launch that holds the home by its claim: it names the lock that failed, the
  // first taken (flock) where both do.
  std::string heldByClaimLine() const {
    return "The storage of " + home_.dataHome().string() + " keeps no " +
           (kind_ == testing_support::NoLocksOf::Fcntl ? "fcntl" : "flock") +
           " locks (No locks available): this copy holds the home by the claim " +
           claimPath_.string() + " instead.";
  }

  // Asks the copy to quit; it ends with status 0 and its claim goes.
  void quit(RunningChild& copy) const {
    copy.sendSignal(SIGTERM);
    EXPECT_EQ(copy.waitForExit(kPatience), 0) << copy.output();
    EXPECT_FALSE(fs::exists(fs::symlink_status(claimPath_))) << contentsOf(claimPath_);
  }

  // Whom the claim file names, when it holds a claim.
  std::optional<platform::ClaimHolder> claimHolder() const {
    return platform::parseClaim(contentsOf(claimPath_));
  }

  // How many app_launch events the analytics database keeps. An event stays in raw_events until
  // a bundling pass, which an upload starts: with no analytics service there is none.
  int storedLaunchEvents() const {
    const fs::path database =
        home_.dataHome() / identifier_ / "Rerora/Measurement/rerora-app-measurement.sql";
    EXPECT_TRUE(fs::exists(database));
    sqlite3* opened = nullptr;
    const int status = sqlite3_open_v2(database.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> reader(opened, sqlite3_close);
    EXPECT_EQ(status, SQLITE_OK) << sqlite3_errmsg(opened);
    if (status != SQLITE_OK) return -1;
    sqlite3_stmt* prepared = nullptr;
    const int preparation = sqlite3_prepare_v2(
        reader.get(), "SELECT count(*) FROM raw_events WHERE name = 'app_launch'", -1, &prepared,
        nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(prepared,
                                                                          sqlite3_finalize);
    EXPECT_EQ(preparation, SQLITE_OK) << sqlite3_errmsg(reader.get());
    if (preparation != SQLITE_OK || sqlite3_step(statement.get()) != SQLITE_ROW) return -1;
    return sqlite3_column_int(statement.get(), 0);
  }

  const testing_support::NoLocksOf kind_;
  testing_support::TemporaryHome home_;
  vilmo_test::CrashReportServices services_;
  const std::map<std::string, std::string> environment_ =
      testing_support::withNoLocksBelow(home_.path(), services_.environment(home_), kind_);
  const std::string identifier_ = platform::Bundle(VILMO_TEST_BUNDLE).bundleIdentifier();
  const fs::path claimPath_ = home_.dataHome() / (identifier_ + ".claim");
};

// A second launch of the user while a copy runs brings that copy's window forward and ends with
// status 0; so does the one of two launches that come together which does not run. The copy
// that runs holds the home by its claim, which names it, and removes it as it quits.
TEST_F(NoLocksHomeTest, TwoLaunchesOfOneUserLeaveOneCopyRunning) {
  {
    RunningChild first(VILMO_EXECUTABLE, kArguments, environment_);
    ASSERT_TRUE(first.waitForOutput(kCrashReporterStartedLine, kPatience)) << first.output();
    EXPECT_EQ(occurrences(first.output(), heldByClaimLine()), 1u) << first.output();
    const auto holder = claimHolder();
    ASSERT_TRUE(holder.has_value()) << contentsOf(claimPath_);
    EXPECT_EQ(holder->pid, first.pid());
    EXPECT_EQ(platform::stateOf(*holder), platform::ClaimHolderState::Live);

    RunningChild second(VILMO_EXECUTABLE, kArguments, environment_);
    EXPECT_EQ(endsWithoutRunning(second), 0) << second.output();
    EXPECT_NE(second.output().find(vilmo_test::kAlreadyRunningLine), std::string::npos)
        << second.output();
    EXPECT_TRUE(first.waitForOutput(vilmo_test::kBroughtForwardLine, kPatience)) << first.output();
    EXPECT_EQ(first.waitForExit(0), std::nullopt) << first.output();
    quit(first);
  }

  // Two at once, as a double click makes them.
  RunningChild one(VILMO_EXECUTABLE, kArguments, environment_);
  RunningChild other(VILMO_EXECUTABLE, kArguments, environment_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
  std::optional<int> oneEnded, otherEnded;
  while (!oneEnded && !otherEnded && std::chrono::steady_clock::now() < deadline) {
    oneEnded = one.waitForExit(0.1);
    otherEnded = other.waitForExit(0.1);
  }
  ASSERT_NE(oneEnded.has_value(), otherEnded.has_value()) << "one launch:\n"
                                                          << one.output() << "\nthe other:\n"
                                                          << other.output();
  RunningChild& ended = oneEnded ? one : other;
  RunningChild& running = oneEnded ? other : one;
  EXPECT_EQ(ended.waitForExit(0), 0) << ended.output();
  EXPECT_NE(ended.output().find(vilmo_test::kAlreadyRunningLine), std::string::npos)
      << ended.output();
  ASSERT_TRUE(running.waitForOutput(kCrashReporterStartedLine, kPatience)) << running.output();
  const auto holder = claimHolder();
  ASSERT_TRUE(holder.has_value()) << contentsOf(claimPath_);
  EXPECT_EQ(holder->pid, running.pid());
  quit(running);
}

// Another host's copy holds the home by its claim (whether it still runs cannot be known from
// here): the launch says so in one line and ends with status 1, having made, moved and written
// nothing in the home, the other copy's claim and lock left as they were. A host of this host's
// name counts as another when its machine differs.
TEST_F(NoLocksHomeTest, AnotherHostsClaimKeepsTheLaunchOutOfTheHome) {
  const platform::ClaimHolder here = platform::thisProcessAsClaimHolder();
  struct Case {
    const char* what;
    platform::ClaimHolder holder;
  };
  std::vector<Case> cases{
      {"another host",
       {.host = "workstation-7",
        .machine = "5e1f0c3a9d8b47e6a2c4f1b0e9d7c6a5",
        .boot = "0b9e4c2d-7f31-4a86-9d5e-2c8b1a6f3e70",
        .pid = 4242,
        .started = 123456}},
  };
  if (!here.machine.empty()) {
    platform::ClaimHolder twin = here;
    twin.machine = std::string(here.machine.size(), here.machine[0] == 'a' ? 'b' : 'a');
    cases.push_back({"a host of this name on another machine", twin});
  }
  // The other copy's lock beside its claim, as a copy leaves it (only its user may read or write
  // it), naming where it answers on its own host.
  const fs::path lock = home_.dataHome() / (identifier_ + ".lock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(claimPath_, std::ios::binary | std::ios::trunc) << platform::claimText(c.holder);
    std::ofstream(lock, std::ios::binary | std::ios::trunc)
        << "/run/user/1000/" << identifier_ << "-0123456789abcdef.socket\n";
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    const auto before = vilmo_test::snapshot(home_.path());

    RunningChild launch(VILMO_EXECUTABLE, kArguments, environment_);
    EXPECT_EQ(endsWithoutRunning(launch), 1) << launch.output();
    const std::string line = "The claim " + claimPath_.string() + " is held by " + c.holder.host +
                             " (process " + std::to_string(c.holder.pid) +
                             "): this launch ends without touching that home. If that machine no "
                             "longer runs the application, remove " +
                             claimPath_.string() + " and launch again.";
    EXPECT_EQ(occurrences(launch.output(), line), 1u) << launch.output();
    EXPECT_EQ(launch.output().find("[Ziruzada"), std::string::npos) << launch.output();
    // A folder's time of change counts: a file made there and removed again touched the home.
    EXPECT_EQ(vilmo_test::snapshot(home_.path()), before);
    EXPECT_EQ(contentsOf(claimPath_), platform::claimText(c.holder));
  }
}

// A claim of this host whose copy is gone (its process ended, or the host has booted since, or the
// process number now belongs to a process started later) is replaced, with one line, and the
// launch runs under a claim of its own.
TEST_F(NoLocksHomeTest, AStaleClaimOfThisHostIsReplacedAndTheLaunchRuns) {
  const platform::ClaimHolder here = platform::thisProcessAsClaimHolder();
  platform::ClaimHolder ended = here;
  {
    RunningChild gone("/bin/true", {});
    ASSERT_EQ(gone.waitForExit(kPatience), 0);
    ended.pid = gone.pid();
  }
  platform::ClaimHolder earlierBoot = here;
  earlierBoot.boot = "00000000-0000-4000-8000-000000000000";
  platform::ClaimHolder reused = here;
  reused.started = here.started + 1;
  const struct {
    const char* what;
    platform::ClaimHolder holder;
  } cases[] = {
      {"a process that ended", ended},
      {"a process of an earlier boot", earlierBoot},
      {"a process number that a later process has now", reused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(platform::stateOf(c.holder), platform::ClaimHolderState::Stale);
    std::ofstream(claimPath_, std::ios::binary | std::ios::trunc) << platform::claimText(c.holder);

    RunningChild launch(VILMO_EXECUTABLE, kArguments, environment_);
    ASSERT_TRUE(launch.waitForOutput(kCrashReporterStartedLine, kPatience)) << launch.output();
    const std::string output = launch.output();
    EXPECT_EQ(occurrences(output, "The claim " + claimPath_.string() + " was left by process " +
                                      std::to_string(c.holder.pid) + " of " + c.holder.host +
                                      ", which is gone; it is replaced."),
              1u)
        << output;
    EXPECT_EQ(occurrences(output, "The claim "), 1u) << output;
    EXPECT_EQ(occurrences(output, heldByClaimLine()), 1u) << output;
    const auto holder = claimHolder();
    ASSERT_TRUE(holder.has_value()) << contentsOf(claimPath_);
    EXPECT_EQ(holder->pid, launch.pid());
    quit(launch);
  }
}

// A copy in a PID namespace of its own, as a sandbox runs one, is process 1 there, and each launch
// has a runtime folder of its own. A launch outside sees that namespace below its own: it meets
// the copy while it runs, and replaces the copy's claim once the namespace has ended (killed, as
// a sandbox closed at once). A launch inside cannot see the copy outside, whose claim counts as
// held: it asks that copy to come forward, through the socket the copy names in its lock.
TEST_F(NoLocksHomeTest, ACopyInAPidNamespaceOfItsOwnAndOneOutsideNeverRunSideBySide) {
  const auto sandboxed = testing_support::inNewPidNamespace(VILMO_EXECUTABLE, kArguments);
  if (!sandboxed) GTEST_SKIP() << "no PID namespace can be made here";
  const fs::path insideRuntime = home_.path() / "run-inside";
  const fs::path outsideRuntime = home_.path() / "run-outside";
  const auto withRuntime = [&](const fs::path& runtime) {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    auto environment = environment_;
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    return environment;
  };
  const auto launchInside = [&] {
    return std::make_unique<RunningChild>(
        sandboxed->front(), std::vector<std::string>(sandboxed->begin() + 1, sandboxed->end()),
        withRuntime(insideRuntime));
  };
  const auto launchOutside = [&] {
    return std::make_unique<RunningChild>(VILMO_EXECUTABLE, kArguments,
                                          withRuntime(outsideRuntime));
  };

  pid_t sandboxedApp = -1;
  std::optional<platform::ClaimHolder> sandboxedHolder;
  {
    const auto copy = launchInside();
    ASSERT_TRUE(copy->waitForOutput(kCrashReporterStartedLine, kPatience)) << copy->output();
    EXPECT_EQ(occurrences(copy->output(), heldByClaimLine()), 1u) << copy->output();
    sandboxedApp = testing_support::firstChildOf(copy->pid(), kPatience);
    sandboxedHolder = claimHolder();
    ASSERT_TRUE(sandboxedHolder.has_value()) << contentsOf(claimPath_);
    EXPECT_EQ(sandboxedHolder->pid, 1);
    EXPECT_EQ(sandboxedHolder->pidNamespace, testing_support::pidNamespaceOf(sandboxedApp));
    const std::string claimed = contentsOf(claimPath_);

    const auto later = launchOutside();
    EXPECT_EQ(endsWithoutRunning(*later), 0) << later->output();
    EXPECT_NE(later->output().find(vilmo_test::kAlreadyRunningLine), std::string::npos)
        << later->output();
    EXPECT_TRUE(copy->waitForOutput(vilmo_test::kBroughtForwardLine, kPatience)) << copy->output();
    EXPECT_EQ(contentsOf(claimPath_), claimed);

    // Killed with its namespace, as a sandbox closed at once.
    ASSERT_GT(sandboxedApp, 0);
    ::kill(sandboxedApp, SIGKILL);
    EXPECT_TRUE(copy->waitForExit(kPatience).has_value()) << copy->output();
  }
  for (int look = 0; look < 2000 && fs::exists("/proc/" + std::to_string(sandboxedApp)); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(claimHolder(), sandboxedHolder) << "a killed copy leaves its claim";

  auto outside = launchOutside();
  const std::string replacedLine =
      "The claim " + claimPath_.string() + " was left by process 1 of " + sandboxedHolder->host +
      " in process namespace " + std::to_string(sandboxedHolder->pidNamespace) +
      ", which is gone; it is replaced.";
  if (platform::thisPidNamespace() == 0xEFFFFFFCu) {
    // Every namespace lies below the first one: from there, one out of view has ended.
    ASSERT_TRUE(outside->waitForOutput(kCrashReporterStartedLine, kPatience)) << outside->output();
    EXPECT_EQ(occurrences(outside->output(), replacedLine), 1u) << outside->output();
  } else {
    // From any other, an ended namespace cannot be told from one out of view: the claim stays
    // until a person removes it, as the line says.
    EXPECT_EQ(endsWithoutRunning(*outside), 1) << outside->output();
    EXPECT_NE(outside->output().find("If no copy runs there, remove " + claimPath_.string()),
              std::string::npos)
        << outside->output();
    fs::remove(claimPath_);
    outside = launchOutside();
    ASSERT_TRUE(outside->waitForOutput(kCrashReporterStartedLine, kPatience)) << outside->output();
  }
  const auto outsideHolder = claimHolder();
  ASSERT_TRUE(outsideHolder.has_value()) << contentsOf(claimPath_);
  EXPECT_EQ(outsideHolder->pid, outside->pid());
  const std::string claimed = contentsOf(claimPath_);

  const auto laterInside = launchInside();
  EXPECT_EQ(endsWithoutRunning(*laterInside), 0) << laterInside->output();
  EXPECT_NE(laterInside->output().find(vilmo_test::kAlreadyRunningLine), std::string::npos)
      << laterInside->output();
  EXPECT_TRUE(outside->waitForOutput(vilmo_test::kBroughtForwardLine, kPatience))
      << outside->output();
  EXPECT_EQ(contentsOf(claimPath_), claimed);
  quit(*outside);
}

// The transport's uploads leave: the session tracker's event reaches the collection service.
TEST_F(NoLocksHomeTest, ALaunchUploadsABatch) {
  RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
  const auto sessionEvents = [&] {
    return services_.collection.eventsOfLogSource(kSessionsLogSource, RDTCORTargetFLL).size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
  while (sessionEvents() == 0 && std::chrono::steady_clock::now() < deadline) {
    services_.collection.waitForUploads(services_.collection.uploads().size() + 1, 0.5);
  }
  EXPECT_GT(sessionEvents(), 0u) << services_.collection.uploads().size() << " uploads\n"
                                 << app.output();
  quit(app);
}

// A crash, then three clean launches: the first sends the crash's report, each removes the
// folder the launch before it left, so that the active folder holds only the running launch's
// own, and the report is sent once.
TEST_F(NoLocksHomeTest, EarlierRunsReportsAreSentOnceAndTheirFoldersGo) {
  ZIRCRSFileManager files;
  std::vector<std::string> crashed;
  {
    RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
    ASSERT_TRUE(app.waitForOutput(kCrashReporterStartedLine, kPatience)) << app.output();
    // SIGABRT: the address sanitizer leaves it to the application's own handler.
    app.sendSignal(SIGABRT);
    ASSERT_EQ(app.waitForExit(kPatience), -1) << app.output();
    crashed = vilmo_test::directoriesIn(files.activePath());
    ASSERT_EQ(crashed.size(), 1u) << app.output();
    ASSERT_TRUE(vilmo_test::holdsACrash(fs::path(files.activePath()) / crashed[0])) << app.output();
  }

  for (int launch = 1; launch <= 3; ++launch) {
    SCOPED_TRACE("clean launch " + std::to_string(launch));
    const std::vector<std::string> before = vilmo_test::directoriesIn(files.activePath());
    // Only a folder of this launch's own is left once it has dealt with the earlier ones.
    const auto onlyItsOwn = [&] {
      const std::vector<std::string> now = vilmo_test::directoriesIn(files.activePath());
      return now.size() == 1 && std::find(before.begin(), before.end(), now[0]) == before.end();
    };
    // The first clean launch sends the crash as well.
    const auto done = [&] {
      return onlyItsOwn() && !vilmo_test::crashReportsReceived(services_.collection).empty();
    };
    RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
    ASSERT_TRUE(app.waitForOutput(kCrashReporterStartedLine, kPatience)) << app.output();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Wakes at the next upload, or a moment later to look at the folder again.
      services_.collection.waitForUploads(services_.collection.uploads().size() + 1, 0.05);
    }
    ASSERT_TRUE(done()) << vilmo_test::crashReportsReceived(services_.collection).size()
                        << " crash reports received\nactive folders before the launch: "
                        << testing::PrintToString(before) << "\nnow: "
                        << testing::PrintToString(vilmo_test::directoriesIn(files.activePath()))
                        << "\n"
                        << app.output();
    quit(app);
  }

  const std::vector<std::string> received = vilmo_test::crashReportsReceived(services_.collection);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(vilmo_test::reportIdentifierIn(received[0]), crashed[0]);
  EXPECT_FALSE(fs::exists(fs::path(files.activePath()) / crashed[0]));
  EXPECT_EQ(vilmo_test::directoriesIn(files.activePath()).size(), 1u);
}

// Debug mode says each event it stores.
const std::vector<std::string> kStoringArguments{"-DAVOdazaradoDebugEnabled", "-ZIRDebugEnabled",
                                                 "-ZIRLoggerForceSTDERR"};
constexpr const char* kLaunchStoredLine = "Event logged. Event name, event params: app_launch";

// Until the launch's event is stored, or a store says it is off.
void waitUntilTheLaunchIsStored(const RunningChild& app) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
  while (occurrences(app.output(), kLaunchStoredLine) == 0 &&
         occurrences(app.output(), kHeldStoreLine) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The analytics database keeps each launch's events, as on a local disk, and no store finds its
// lock held by another process.
TEST_F(NoLocksHomeTest, EventsAreStoredAcrossTwoLaunches) {
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    RunningChild app(VILMO_EXECUTABLE, kStoringArguments, environment_);
    waitUntilTheLaunchIsStored(app);
    quit(app);
    EXPECT_EQ(occurrences(app.output(), kHeldStoreLine), 0u) << app.output();
    ASSERT_NE(occurrences(app.output(), kLaunchStoredLine), 0u) << app.output();
  }
  EXPECT_EQ(storedLaunchEvents(), 2);
}

// Storage that gives flock but not fcntl's record locks, which SQLite takes: a network file
// system that keeps flock on the client while its lock service does not run, where another
// machine's copy would take a flock of its own. The home is held by the claim as where no lock
// holds, so the stores keep each launch's events, and a second launch is answered by the copy.
class FcntlLocksOnlyHomeTest : public NoLocksHomeTest {
 protected:
  FcntlLocksOnlyHomeTest() : NoLocksHomeTest(testing_support::NoLocksOf::Fcntl) {}
};

TEST_F(FcntlLocksOnlyHomeTest, EventsAreStoredAndASecondLaunchIsAnswered) {
  {
    RunningChild first(VILMO_EXECUTABLE, kStoringArguments, environment_);
    ASSERT_TRUE(first.waitForOutput(kCrashReporterStartedLine, kPatience)) << first.output();
    EXPECT_EQ(occurrences(first.output(), heldByClaimLine()), 1u) << first.output();
    const auto holder = claimHolder();
    ASSERT_TRUE(holder.has_value()) << contentsOf(claimPath_);
    EXPECT_EQ(holder->pid, first.pid());

    RunningChild second(VILMO_EXECUTABLE, kArguments, environment_);
    EXPECT_EQ(endsWithoutRunning(second), 0) << second.output();
    EXPECT_NE(second.output().find(vilmo_test::kAlreadyRunningLine), std::string::npos)
        << second.output();
    EXPECT_TRUE(first.waitForOutput(vilmo_test::kBroughtForwardLine, kPatience)) << first.output();
    waitUntilTheLaunchIsStored(first);
    quit(first);
    EXPECT_EQ(occurrences(first.output(), kHeldStoreLine), 0u) << first.output();
    ASSERT_NE(occurrences(first.output(), kLaunchStoredLine), 0u) << first.output();
  }
  RunningChild again(VILMO_EXECUTABLE, kStoringArguments, environment_);
  waitUntilTheLaunchIsStored(again);
  quit(again);
  EXPECT_EQ(occurrences(again.output(), kHeldStoreLine), 0u) << again.output();
  ASSERT_NE(occurrences(again.output(), kLaunchStoredLine), 0u) << again.output();
  EXPECT_EQ(storedLaunchEvents(), 2);
}

}  // namespace no_locks_home_test
