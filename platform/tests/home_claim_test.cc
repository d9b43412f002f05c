// The claim file that holds a home on storage that keeps no locks: its text is read back only in
// its one whole form; whose it is follows the machine, the boot and /proc; a launch makes, keeps,
// replaces or leaves a claim as its holder warrants, and among launches that race for a stale
// claim exactly one comes to hold the home.
#include "platform/home_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/data.h"
#include "platform/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/file_privilege.h"
#include "tests/support/pid_namespace.h"
#include "tests/support/temp_home.h"

namespace platform {

// Failures name a holder by its fields, not by bytes.
void PrintTo(const ClaimHolder& holder, std::ostream* out) {
  *out << "{host \"" << holder.host << "\", machine \"" << holder.machine << "\", boot \""
       << holder.boot << "\", pid " << holder.pid << ", started " << holder.started << ", pidns "
       << holder.pidNamespace << "}";
}

}  // namespace platform

namespace home_claim_test {

namespace fs = std::filesystem;
using platform::ClaimHolder;
using platform::ClaimHolderState;
using platform::claimText;
using platform::HomeClaim;
using platform::homeHeldByClaim;
using platform::parseClaim;
using platform::stateOf;
using Kind = HomeClaim::Outcome::Kind;

std::string bytesOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void plant(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string firstLineOf(const fs::path& path) {
  const std::string bytes = bytesOf(path);
  return bytes.substr(0, bytes.find('\n'));
}

// Field 22 of /proc/<pid>/stat, counted past the name in parentheses, which may itself hold
// blanks and parentheses.
std::uint64_t startTicksOf(pid_t pid) {
  const std::string stat = bytesOf("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return std::stoull(field);
}

// This process as the system names it, read here without the code under test.
ClaimHolder thisProcessAsTheSystemNamesIt() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return {
      host,       firstLineOf("/etc/machine-id"), firstLineOf("/proc/sys/kernel/random/boot_id"),
      ::getpid(), startTicksOf(::getpid()),       testing_support::pidNamespaceOf(::getpid())};
}

// A process of this machine and boot that has ended and been reaped, named as a claim it had
// made would name it.
ClaimHolder goneProcess() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[1]);
    char byte;
    (void)!::read(ends[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ends[0]);
  ClaimHolder gone = thisProcessAsTheSystemNamesIt();
  gone.pid = child;
  gone.started = startTicksOf(child);
  ::close(ends[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return gone;
}

ClaimHolder with(ClaimHolder holder, void (*change)(ClaimHolder&)) {
  change(holder);
  return holder;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// -- The claim's text ---------------------------------------------------------------------------

TEST(HomeClaimText, ThisProcessIsNamedByItsHostMachineBootAndStart) {
  EXPECT_EQ(platform::thisProcessAsClaimHolder(), thisProcessAsTheSystemNamesIt());
}

// A holder whose namespace is known is written in the second form, which names it; one without
// (and every claim written before namespaces were named) in the first, read as the reader's own
// namespace's.
TEST(HomeClaimText, AHolderIsWrittenInItsOneFormAndReadsBackAsItself) {
  const ClaimHolder sample{"vm",
                           "3d1219c7c4c5404aaa1f6d2a48adfda4",
                           "34709ff7-e20c-49bc-bf5a-65392085e1bd",
                           4242,
                           123456,
                           4026532001};
  EXPECT_EQ(claimText(sample), "vilmo-home-claim 2\nhost vm\n"
                               "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\n"
                               "boot 34709ff7-e20c-49bc-bf5a-65392085e1bd\npidns 4026532001\n"
                               "pid 4242\nstarted 123456\n");
  const ClaimHolder firstForm = with(sample, [](ClaimHolder& h) { h.pidNamespace = 0; });
  EXPECT_EQ(claimText(firstForm), "vilmo-home-claim 1\nhost vm\n"
                                  "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\n"
                                  "boot 34709ff7-e20c-49bc-bf5a-65392085e1bd\npid 4242\n"
                                  "started 123456\n");
  const struct {
    const char* what;
    ClaimHolder holder;
  } cases[] = {
      {"a sample", sample},
      {"a sample in the first form", firstForm},
      {"this process", thisProcessAsTheSystemNamesIt()},
      {"no machine id", {"vm", "", "b", 1, 0}},
      {"every value at its bound",
       {std::string(255, 'h'), std::string(64, 'm'), std::string(64, 'b'), 4194304,
        std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = claimText(c.holder);
    EXPECT_LE(text.size(), platform::kMostClaimBytes);
    EXPECT_EQ(parseClaim(text), c.holder) << text;
  }
}

// The bytes are untrusted: anything but the whole form, to the last newline, is no claim.
TEST(HomeClaimText, AnythingButTheWholeFormIsNoClaim) {
  const std::string head = "vilmo-home-claim 1\n", host = "host vm\n",
                    machine = "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\n",
                    boot = "boot 34709ff7-e20c-49bc-bf5a-65392085e1bd\n", pid = "pid 4242\n",
                    started = "started 123456\n";
  const std::string whole = head + host + machine + boot + pid + started;
  const std::string namedHead = "vilmo-home-claim 2\n", pidns = "pidns 4026532001\n";
  // What the cases spoil is a claim, in either form.
  ASSERT_TRUE(parseClaim(whole));
  ASSERT_TRUE(parseClaim(namedHead + host + machine + boot + pidns + pid + started));
  const std::string nul(1, '\0');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no bytes", ""},
      {"the first line alone", head},
      {"another version", "vilmo-home-claim 3\n" + host + machine + boot + pidns + pid + started},
      {"the second form without its namespace", namedHead + host + machine + boot + pid + started},
      {"the first form naming a namespace", head + host + machine + boot + pidns + pid + started},
      {"the namespace after the pid", namedHead + host + machine + boot + pid + pidns + started},
      {"the namespace twice", namedHead + host + machine + boot + pidns + pidns + pid + started},
      {"namespace 0", namedHead + host + machine + boot + "pidns 0\n" + pid + started},
      {"an empty namespace", namedHead + host + machine + boot + "pidns \n" + pid + started},
      {"a negative namespace", namedHead + host + machine + boot + "pidns -4\n" + pid + started},
      {"a namespace past 64 bits",
       namedHead + host + machine + boot + "pidns 18446744073709551616\n" + pid + started},
      {"a namespace as the link names it",
       namedHead + host + machine + boot + "pidns pid:[4026532001]\n" + pid + started},
      {"no first line", host + machine + boot + pid + started},
      {"no boot", head + host + machine + pid + started},
      {"no machine line", head + host + boot + pid + started},
      {"no started", head + host + machine + boot + pid},
      {"a key more at the end", whole + "user 1000\n"},
      {"a key more inside", head + host + "port 7\n" + machine + boot + pid + started},
      {"a key twice", head + host + host + machine + boot + pid + started},
      {"keys reordered", head + machine + host + boot + pid + started},
      {"pid before boot", head + host + machine + pid + boot + started},
      {"a key in capitals", head + "Host vm\n" + machine + boot + pid + started},
      {"a host past 255 bytes",
       head + "host " + std::string(256, 'h') + "\n" + machine + boot + pid + started},
      {"a machine past 64 bytes",
       head + host + "machine " + std::string(65, 'm') + "\n" + boot + pid + started},
      {"a boot past 64 bytes",
       head + host + machine + "boot " + std::string(65, 'b') + "\n" + pid + started},
      {"past the bound in all", head + "host " + std::string(platform::kMostClaimBytes, 'h') +
                                    "\n" + machine + boot + pid + started},
      {"an empty host", head + "host \n" + machine + boot + pid + started},
      {"an empty boot", head + host + machine + "boot \n" + pid + started},
      {"no blank after a key", head + "hostvm\n" + machine + boot + pid + started},
      {"pid 0", head + host + machine + boot + "pid 0\n" + started},
      {"pid past the kernel's largest", head + host + machine + boot + "pid 4194305\n" + started},
      {"pid past 32 bits", head + host + machine + boot + "pid 4294967338\n" + started},
      {"a negative pid", head + host + machine + boot + "pid -1\n" + started},
      {"a pid with a sign", head + host + machine + boot + "pid +42\n" + started},
      {"a pid with a letter", head + host + machine + boot + "pid 42a\n" + started},
      {"an empty pid", head + host + machine + boot + "pid \n" + started},
      {"started past 64 bits",
       head + host + machine + boot + pid + "started 18446744073709551616\n"},
      {"started far past 64 bits",
       head + host + machine + boot + pid + "started 99999999999999999999999\n"},
      {"a negative start", head + host + machine + boot + pid + "started -1\n"},
      {"a fraction of a start", head + host + machine + boot + pid + "started 1.5\n"},
      {"an empty start", head + host + machine + boot + pid + "started \n"},
      {"a blank inside the host", head + "host my vm\n" + machine + boot + pid + started},
      {"a blank inside the boot", head + host + machine + "boot 3470 9ff7\n" + pid + started},
      {"two blanks after a key", head + "host  vm\n" + machine + boot + pid + started},
      {"a blank after a value", head + "host vm \n" + machine + boot + pid + started},
      {"a tab in a value", head + "host v\tm\n" + machine + boot + pid + started},
      {"a DEL in a value", head + "host v\x7fm\n" + machine + boot + pid + started},
      {"lines ended by CR LF", head + "host vm\r\n" + machine + boot + pid + started},
      {"no final newline", whole.substr(0, whole.size() - 1)},
      {"an empty line after", whole + "\n"},
      {"a NUL in a value", head + "host v" + nul + "m\n" + machine + boot + pid + started},
      {"a NUL after the claim", whole + nul},
      {"a claim twice", whole + whole},
      {"a claim of each form", whole + namedHead + host + machine + boot + pidns + pid + started},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parseClaim(c.bytes), std::nullopt);
  }
}

// -- Whose a claim is ---------------------------------------------------------------------------

TEST(HomeClaimHolder, IsLiveOnlyForARunningProcessOfThisMachineAndBoot) {
  const ClaimHolder me = thisProcessAsTheSystemNamesIt();
  const ClaimHolder gone = goneProcess();
  const struct {
    const char* what;
    ClaimHolder holder;
    ClaimHolderState state;
  } cases[] = {
      {"this process", me, ClaimHolderState::Live},
      // A claim written before namespaces were named is this namespace's.
      {"this process in the first form", with(me, [](ClaimHolder& h) { h.pidNamespace = 0; }),
       ClaimHolderState::Live},
      {"a process that ended, in the first form",
       with(gone, [](ClaimHolder& h) { h.pidNamespace = 0; }), ClaimHolderState::Stale},
      {"this process named by its host alone", with(me, [](ClaimHolder& h) { h.machine.clear(); }),
       ClaimHolderState::Live},
      // Only a claim this host surely made is judged here: a clone of this machine, or this one
      // renamed since, counts as another, whose claim stays.
      {"this machine under another host name", with(me, [](ClaimHolder& h) { h.host = "renamed"; }),
       ClaimHolderState::OtherHost},
      {"a process of this host that could not read its start",
       with(me, [](ClaimHolder& h) { h.started = 0; }), ClaimHolderState::Live},
      {"a process that ended and could not read its start",
       with(gone, [](ClaimHolder& h) { h.started = 0; }), ClaimHolderState::Stale},
      {"a process that ended", gone, ClaimHolderState::Stale},
      {"this pid started at another time (reused)",
       with(me, [](ClaimHolder& h) { h.started += 1; }), ClaimHolderState::Stale},
      {"this process of an earlier boot",
       with(me, [](ClaimHolder& h) { h.boot = "00000000-0000-0000-0000-000000000000"; }),
       ClaimHolderState::Stale},
      {"another machine of this host's name",
       with(me, [](ClaimHolder& h) { h.machine = std::string(32, 'f'); }),
       ClaimHolderState::OtherHost},
      {"another host without a machine id",
       with(me,
            [](ClaimHolder& h) {
              h.machine.clear();
              h.host = "elsewhere";
            }),
       ClaimHolderState::OtherHost},
      // Whether another host's process runs cannot be known from here, gone here or not.
      {"another machine, with a pid gone here",
       with(gone, [](ClaimHolder& h) { h.machine = std::string(32, 'f'); }),
       ClaimHolderState::OtherHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stateOf(c.holder), c.state);
  }
}

// -- Holders in other PID namespaces -----------------------------------------------------------

// Real seconds, for a process in a namespace of its own to start.
constexpr double kPatience = 30;

// A process sleeping as process 1 of a PID namespace of its own, below this process's, while
// this lives; ended with it.
class SleeperBelow {
 public:
  static std::optional<SleeperBelow> start() {
    const auto command = testing_support::inNewPidNamespace("/bin/sleep", {"600"});
    if (!command) return std::nullopt;
    return std::optional<SleeperBelow>(std::in_place, *command);
  }
  explicit SleeperBelow(const std::vector<std::string>& command)
      : starter_(std::make_unique<testing_support::RunningChild>(
            command.front(), std::vector<std::string>(command.begin() + 1, command.end()))),
        inside_(testing_support::firstChildOf(starter_->pid(), kPatience)) {}
  SleeperBelow(SleeperBelow&&) = default;
  // Killed at once: a sleeper that had not yet asked to end with its starter would outlive it,
  // holding the starter's output open.
  ~SleeperBelow() {
    if (starter_ && inside_ > 0) ::kill(inside_, SIGKILL);
  }

  // As this process's /proc numbers it.
  pid_t inside() const { return inside_; }
  // As a claim it had made would name it.
  ClaimHolder asHolder() const {
    ClaimHolder holder = thisProcessAsTheSystemNamesIt();
    holder.pid = 1;
    holder.started = startTicksOf(inside_);
    holder.pidNamespace = testing_support::pidNamespaceOf(inside_);
    return holder;
  }
  // Ends it, and its namespace with it once it has been reaped.
  void end() {
    if (inside_ > 0) ::kill(inside_, SIGKILL);
    starter_->waitForExit(kPatience);
    for (int look = 0; look < 1000 && fs::exists("/proc/" + std::to_string(inside_)); ++look) {
      ::usleep(5000);
    }
  }

 private:
  std::unique_ptr<testing_support::RunningChild> starter_;
  pid_t inside_;
};

// Whose a claim of a namespace below this one is follows what /proc shows of that namespace: its
// processes are all in view, each with its own number there. A namespace that has ended is out
// of view, which from the first namespace (the one every other lies below) means its holder is
// gone, and from any other cannot be told.
TEST(HomeClaimNamespaces, AHolderInANamespaceBelowIsJudgedByWhatThatNamespaceShows) {
  auto sleeper = SleeperBelow::start();
  if (!sleeper) GTEST_SKIP() << "no PID namespace can be made here";
  ASSERT_GT(sleeper->inside(), 0);
  const ClaimHolder below = sleeper->asHolder();
  ASSERT_NE(below.pidNamespace, 0u);
  ASSERT_NE(below.pidNamespace, platform::thisPidNamespace());
  auto ended = SleeperBelow::start();
  ASSERT_TRUE(ended);
  const ClaimHolder endedHolder = ended->asHolder();
  ended->end();
  const bool fromTheFirstNamespace = platform::thisPidNamespace() == 0xEFFFFFFCu;

  const struct {
    const char* what;
    ClaimHolder holder;
    ClaimHolderState state;
  } cases[] = {
      {"process 1 there", below, ClaimHolderState::Live},
      {"process 1 there, that could not read its start",
       with(below, [](ClaimHolder& h) { h.started = 0; }), ClaimHolderState::Live},
      {"process 1 there, started at another time (its number given again)",
       with(below, [](ClaimHolder& h) { h.started += 1; }), ClaimHolderState::Stale},
      {"a number no process there has", with(below, [](ClaimHolder& h) { h.pid = 2; }),
       ClaimHolderState::Stale},
      {"a namespace that has ended", endedHolder,
       fromTheFirstNamespace ? ClaimHolderState::Stale : ClaimHolderState::Unseen},
      {"a namespace below, of an earlier boot",
       with(below, [](ClaimHolder& h) { h.boot = "00000000-0000-0000-0000-000000000000"; }),
       ClaimHolderState::Stale},
      {"a namespace below, of another host",
       with(below, [](ClaimHolder& h) { h.host = "elsewhere"; }), ClaimHolderState::OtherHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stateOf(c.holder), c.state);
  }
  EXPECT_EQ(platform::describeHolder(below), "process 1 of " + below.host +
                                                 " in process namespace " +
                                                 std::to_string(below.pidNamespace));
  EXPECT_EQ(platform::describeHolder(thisProcessAsTheSystemNamesIt()),
            "process " + std::to_string(::getpid()) + " of " + below.host);
}

constexpr const char* kOuterClaimVariable = "VILMO_TEST_OUTER_CLAIM";
constexpr const char* kOuterGoneVariable = "VILMO_TEST_OUTER_GONE";
constexpr const char* kClaimFolderVariable = "VILMO_TEST_CLAIM_FOLDER";

// Run as process 1 of a namespace of its own: the namespace above is out of view, so a claim of
// it counts as held whether its process runs or not, and stays as it is; a claim in the first
// form is this namespace's.
TEST(HomeClaimNamespaceChild, DISABLED_JudgesClaimsFromInsideItsNamespace) {
  const char* outerText = std::getenv(kOuterClaimVariable);
  const char* goneText = std::getenv(kOuterGoneVariable);
  const char* folder = std::getenv(kClaimFolderVariable);
  ASSERT_TRUE(outerText != nullptr && goneText != nullptr && folder != nullptr);
  ASSERT_EQ(::getpid(), 1);
  const auto outer = parseClaim(outerText);
  const auto gone = parseClaim(goneText);
  ASSERT_TRUE(outer && gone);
  EXPECT_EQ(stateOf(*outer), ClaimHolderState::Unseen);
  EXPECT_EQ(stateOf(*gone), ClaimHolderState::Unseen);
  const ClaimHolder me = platform::thisProcessAsClaimHolder();
  EXPECT_EQ(me.pid, 1);
  EXPECT_NE(me.pidNamespace, outer->pidNamespace);
  EXPECT_EQ(me.started, startTicksOf(1));
  EXPECT_EQ(stateOf(with(me, [](ClaimHolder& h) { h.pidNamespace = 0; })), ClaimHolderState::Live);

  const fs::path claimPath = fs::path(folder) / "claim";
  for (const char* text : {outerText, goneText}) {
    SCOPED_TRACE(text);
    plant(claimPath, text);
    std::vector<std::string> said;
    {
      HomeClaim claim(claimPath);
      const auto outcome =
          claim.tryClaim([&said](const std::string& line) { said.push_back(line); });
      EXPECT_EQ(outcome.kind, Kind::HeldByUnseenCopy);
      EXPECT_EQ(outcome.holder, parseClaim(text));
      EXPECT_FALSE(homeHeldByClaim());
    }
    EXPECT_TRUE(said.empty()) << ::testing::PrintToString(said);
    EXPECT_EQ(bytesOf(claimPath), text);
    EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"claim"});
  }
}

TEST(HomeClaimNamespaces, FromANamespaceBelowAClaimOfTheOneAboveCountsAsHeld) {
  testing_support::TemporaryHome home;
  const fs::path folder = home.path() / "home";
  fs::create_directories(folder);
  const auto command = testing_support::inNewPidNamespace(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests", "--gtest_filter=HomeClaimNamespaceChild.DISABLED_"
                                          "JudgesClaimsFromInsideItsNamespace"});
  if (!command) GTEST_SKIP() << "no PID namespace can be made here";
  testing_support::RunningChild child(
      command->front(), std::vector<std::string>(command->begin() + 1, command->end()),
      {{kOuterClaimVariable, claimText(thisProcessAsTheSystemNamesIt())},
       {kOuterGoneVariable, claimText(goneProcess())},
       {kClaimFolderVariable, folder.string()}});
  EXPECT_EQ(child.waitForExit(kPatience), 0) << child.output();
  EXPECT_NE(child.output().find("[  PASSED  ] 1 test."), std::string::npos) << child.output();
}

// -- Claiming a home ----------------------------------------------------------------------------

class HomeClaimTest : public testing_support::TemporaryHomeTest {
 protected:
  HomeClaimTest() {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
  }

  platform::StoreLineSink sayInto(std::vector<std::string>& said) {
    return [&said](const std::string& line) { said.push_back(line); };
  }

  // Whatever was set aside beside the claim.
  std::vector<fs::path> setAside() {
    std::vector<fs::path> aside;
    for (const std::string& name : entriesOf(folder_)) {
      if (name.rfind("claim.damaged-", 0) == 0) aside.push_back(folder_ / name);
    }
    return aside;
  }

  const fs::path folder_ = home_.path() / "home";
  const fs::path claim_ = folder_ / "claim";
  const ClaimHolder me_ = thisProcessAsTheSystemNamesIt();
};

TEST_F(HomeClaimTest, AnEmptyHomeIsClaimedForThisProcessUntilReleased) {
  std::vector<std::string> said;
  {
    HomeClaim claim(claim_);
    EXPECT_FALSE(homeHeldByClaim());
    EXPECT_FALSE(fs::exists(fs::symlink_status(claim_))) << "nothing is made before tryClaim";
    ASSERT_EQ(claim.tryClaim(sayInto(said)).kind, Kind::Held);
    EXPECT_TRUE(claim.held());
    EXPECT_TRUE(homeHeldByClaim());
    const std::string held = bytesOf(claim_);
    EXPECT_EQ(parseClaim(held), me_) << held;
    // The temporary file it was made from is gone.
    EXPECT_EQ(entriesOf(folder_), std::vector<std::string>{"claim"});
    EXPECT_TRUE(said.empty());

    {
      // Another launch, here in this very process, finds the home held by a copy that runs.
      HomeClaim later(claim_);
      const auto outcome = later.tryClaim(sayInto(said));
      EXPECT_EQ(outcome.kind, Kind::HeldByLiveCopy);
      EXPECT_EQ(outcome.holder, me_);
      EXPECT_FALSE(later.held());
      later.release();
    }
    // Letting go of what it never held leaves the claim and this process's hold.
    EXPECT_EQ(bytesOf(claim_), held);
    EXPECT_TRUE(homeHeldByClaim());
    EXPECT_TRUE(said.empty());

    claim.release();
    EXPECT_FALSE(claim.held());
    EXPECT_FALSE(homeHeldByClaim());
    EXPECT_TRUE(entriesOf(folder_).empty());
  }
  {
    HomeClaim claim(claim_);
    ASSERT_EQ(claim.tryClaim().kind, Kind::Held);
    EXPECT_TRUE(homeHeldByClaim());
  }
  EXPECT_FALSE(homeHeldByClaim()) << "the claim's end lets go of it";
  EXPECT_TRUE(entriesOf(folder_).empty());
}

// A claim that came to name another copy while this one held the home is that copy's.
TEST_F(HomeClaimTest, ReleaseLeavesAClaimThatNoLongerNamesThisProcess) {
  HomeClaim claim(claim_);
  ASSERT_EQ(claim.tryClaim().kind, Kind::Held);
  const std::string theirs =
      claimText(with(me_, [](ClaimHolder& h) { h.machine = std::string(32, 'f'); }));
  plant(claim_, theirs);
  claim.release();
  EXPECT_FALSE(homeHeldByClaim());
  EXPECT_EQ(bytesOf(claim_), theirs);
}

TEST_F(HomeClaimTest, AStaleClaimIsReplacedWithOneLine) {
  const ClaimHolder gone = goneProcess();
  const struct {
    const char* what;
    ClaimHolder holder;
  } cases[] = {
      {"a process that ended", gone},
      {"this pid started at another time (reused)",
       with(me_, [](ClaimHolder& h) { h.started -= 1; })},
      {"a process of an earlier boot",
       with(gone, [](ClaimHolder& h) { h.boot = "00000000-0000-0000-0000-000000000000"; })},
      {"a process that ended, in the first form",
       with(gone, [](ClaimHolder& h) { h.pidNamespace = 0; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plant(claim_, claimText(c.holder));
    std::vector<std::string> said;
    HomeClaim claim(claim_);
    EXPECT_EQ(claim.tryClaim(sayInto(said)).kind, Kind::Held);
    EXPECT_TRUE(homeHeldByClaim());
    EXPECT_EQ(parseClaim(bytesOf(claim_)), me_);
    EXPECT_EQ(said,
              std::vector<std::string>{"The claim " + claim_.string() + " was left by process " +
                                       std::to_string(c.holder.pid) + " of " + c.holder.host +
                                       ", which is gone; it is replaced."});
    // No marker of the take and nothing set aside stays.
    EXPECT_EQ(entriesOf(folder_), std::vector<std::string>{"claim"});
    claim.release();
  }
}

// A launch killed while it replaced a stale claim left its marker, which names it: the next
// launch replaces the marker the same way, then the claim. What killed launches of this host
// left beside the claim goes once the home is held; a live launch's marker stays.
TEST_F(HomeClaimTest, AReplacementLeftByAKilledLaunchIsFinishedAndItsLeftoversGo) {
  const ClaimHolder left = goneProcess();
  const ClaimHolder killedTaker = goneProcess();
  const std::string stale = claimText(left);
  plant(claim_, stale);
  const platform::Data digest = platform::crypto::sha256(platform::Data::fromString(stale));
  const std::string marker =
      "claim.take-" + platform::hex::encode(std::span(digest.bytes(), std::size_t{8}));
  plant(folder_ / marker, claimText(killedTaker));
  plant(folder_ / "claim.somehost-1-00ff.new", claimText(killedTaker));
  plant(folder_ / "claim.take-00000000000000ff", claimText(me_));
  std::vector<std::string> said;
  HomeClaim claim(claim_);
  EXPECT_EQ(claim.tryClaim(sayInto(said)).kind, Kind::Held);
  EXPECT_EQ(parseClaim(bytesOf(claim_)), me_);
  EXPECT_EQ(said,
            std::vector<std::string>{"The claim " + claim_.string() + " was left by process " +
                                     std::to_string(left.pid) + " of " + left.host +
                                     ", which is gone; it is replaced."});
  EXPECT_EQ(entriesOf(folder_), (std::vector<std::string>{"claim", "claim.take-00000000000000ff"}));
}

TEST_F(HomeClaimTest, ADamagedClaimIsKeptBesideAndReplaced) {
  const std::string mine = claimText(me_);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"an empty file", ""},
      {"no claim at all", "not a claim\n"},
      {"a claim cut short", mine.substr(0, mine.size() / 2)},
      {"a claim with a line more", mine + "user 0\n"},
      {"a claim followed by a long tail", mine + std::string(64 << 10, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    plant(claim_, c.bytes);
    std::vector<std::string> said;
    HomeClaim claim(claim_);
    EXPECT_EQ(claim.tryClaim(sayInto(said)).kind, Kind::Held);
    EXPECT_EQ(parseClaim(bytesOf(claim_)), me_);
    const auto aside = setAside();
    ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(entriesOf(folder_));
    EXPECT_EQ(bytesOf(aside[0]), c.bytes);
    EXPECT_EQ(entriesOf(folder_).size(), 2u) << ::testing::PrintToString(entriesOf(folder_));
    EXPECT_EQ(said, std::vector<std::string>{"The claim " + claim_.string() +
                                             " is damaged; it is replaced, and kept as " +
                                             aside[0].string()});
    claim.release();
  }
}

TEST_F(HomeClaimTest, AnotherHostsClaimIsLeftByteForByte) {
  const ClaimHolder gone = goneProcess();
  const struct {
    const char* what;
    ClaimHolder holder;
  } cases[] = {
      {"another machine of this host's name",
       with(gone, [](ClaimHolder& h) { h.machine = std::string(32, 'f'); })},
      {"another host without a machine id", with(gone,
                                                 [](ClaimHolder& h) {
                                                   h.machine.clear();
                                                   h.host = "elsewhere";
                                                 })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string theirs = claimText(c.holder);
    plant(claim_, theirs);
    {
      HomeClaim claim(claim_);
      const auto outcome = claim.tryClaim();
      EXPECT_EQ(outcome.kind, Kind::HeldByOtherHost);
      EXPECT_EQ(outcome.holder, c.holder);
      EXPECT_FALSE(claim.held());
      EXPECT_FALSE(homeHeldByClaim());
    }
    EXPECT_EQ(bytesOf(claim_), theirs);
    EXPECT_EQ(entriesOf(folder_), std::vector<std::string>{"claim"});
  }
}

// Another user's file is theirs, whatever it holds: not read as ours, replaced or set aside.
TEST_F(HomeClaimTest, AnotherUsersClaimFileIsLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a stale claim", claimText(goneProcess())},
      {"damaged bytes", "not a claim\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plant(claim_, c.bytes);
    ASSERT_EQ(::chown(claim_.c_str(), 54321, 54321), 0);
    {
      HomeClaim claim(claim_);
      const auto outcome = claim.tryClaim();
      EXPECT_EQ(outcome.kind, Kind::OtherUsers);
      EXPECT_EQ(outcome.owner, 54321u);
      EXPECT_FALSE(homeHeldByClaim());
    }
    EXPECT_EQ(bytesOf(claim_), c.bytes);
    struct stat status {};
    ASSERT_EQ(::lstat(claim_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 54321u);
    EXPECT_EQ(entriesOf(folder_), std::vector<std::string>{"claim"});
  }
}

// Whose an unreadable claim is cannot be known: it counts as held, and stays as it is even when
// what it holds would be stale.
TEST_F(HomeClaimTest, AnUnreadableClaimCountsAsHeldAndStays) {
  const std::string stale = claimText(goneProcess());
  plant(claim_, stale);
  fs::permissions(claim_, fs::perms::none);
  {
    HomeClaim claim(claim_);
    HomeClaim::Outcome outcome;
    {
      // Root reads a file of mode 000 all the same; not while this lives.
      std::optional<testing_support::WithoutFileReadPrivilege> asUser;
      if (::geteuid() == 0) asUser.emplace();
      outcome = claim.tryClaim();
    }
    EXPECT_EQ(outcome.kind, Kind::Unreadable);
    EXPECT_FALSE(outcome.problem.empty());
    EXPECT_FALSE(claim.held());
    EXPECT_FALSE(homeHeldByClaim());
  }
  EXPECT_EQ(fs::status(claim_).permissions(), fs::perms::none);
  fs::permissions(claim_, fs::perms::owner_read);
  EXPECT_EQ(bytesOf(claim_), stale);
  EXPECT_EQ(entriesOf(folder_), std::vector<std::string>{"claim"});
}

TEST_F(HomeClaimTest, AHomeThatCannotBeWrittenIsNotClaimed) {
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  HomeClaim claim(claim_);
  HomeClaim::Outcome outcome;
  {
    std::optional<testing_support::WithoutFileReadPrivilege> asUser;
    if (::geteuid() == 0) asUser.emplace();
    outcome = claim.tryClaim();
  }
  fs::permissions(folder_, fs::perms::owner_all);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_FALSE(outcome.problem.empty());
  EXPECT_FALSE(claim.held());
  EXPECT_FALSE(homeHeldByClaim());
  EXPECT_TRUE(entriesOf(folder_).empty());
}

// A link (to anywhere), a folder or a pipe where the claim belongs is set aside as it stands,
// with one line, and a claim of this process takes its place; a link's target stays untouched.
TEST_F(HomeClaimTest, WhatIsNoFileAtTheClaimsPlaceIsSetAsideOnce) {
  const fs::path outside = home_.path() / "outside";
  const std::string outsideBytes = claimText(goneProcess());
  const struct {
    const char* what;
    fs::file_type type;
    void (*make)(const fs::path& claim, const fs::path& outside);
  } cases[] = {
      {"a link to a stale claim elsewhere", fs::file_type::symlink,
       [](const fs::path& claim, const fs::path& outside) { fs::create_symlink(outside, claim); }},
      {"a link to nowhere", fs::file_type::symlink,
       [](const fs::path& claim, const fs::path& outside) {
         fs::create_symlink(outside.string() + "-missing", claim);
       }},
      {"a folder", fs::file_type::directory,
       [](const fs::path& claim, const fs::path&) {
         fs::create_directory(claim);
         plant(claim / "inside", "kept");
       }},
      {"a pipe", fs::file_type::fifo,
       [](const fs::path& claim, const fs::path&) { ASSERT_EQ(::mkfifo(claim.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    plant(outside, outsideBytes);
    c.make(claim_, outside);
    std::vector<std::string> said;
    {
      HomeClaim claim(claim_);
      EXPECT_EQ(claim.tryClaim(sayInto(said)).kind, Kind::Held);
      EXPECT_EQ(fs::symlink_status(claim_).type(), fs::file_type::regular);
      EXPECT_EQ(parseClaim(bytesOf(claim_)), me_);
      const auto aside = setAside();
      ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(entriesOf(folder_));
      EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.type);
      if (c.type == fs::file_type::directory) {
        EXPECT_EQ(bytesOf(aside[0] / "inside"), "kept");
      }
      ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
      const std::string kind = c.type == fs::file_type::symlink     ? "a link"
                               : c.type == fs::file_type::directory ? "a folder"
                                                                    : "a pipe";
      const std::string tail = " " + claim_.string() + " was " + kind +
                               ", not a file of this user's own; it was set aside as " +
                               aside[0].string();
      EXPECT_TRUE(said[0].size() > tail.size() &&
                  said[0].compare(said[0].size() - tail.size(), tail.size(), tail) == 0)
          << said[0];
      EXPECT_EQ(entriesOf(folder_).size(), 2u) << ::testing::PrintToString(entriesOf(folder_));
    }
    EXPECT_EQ(bytesOf(outside), outsideBytes);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside.string() + "-missing")));
  }
}

// -- Launches that race -------------------------------------------------------------------------

// What one racing launch tells the test.
struct Report {
  pid_t launch;
  int kind;
  pid_t holder;
  int lines;
};

struct RacePipes {
  int start[2];
  int reports[2];
  int done[2];
};

// A launch in a child process: it waits for the start, tries the claim once, reports, and then
// keeps whatever it holds until every launch has reported, so that none meets a claim let go.
[[noreturn]] void raceOnce(const fs::path& path, const RacePipes& pipes) {
  ::close(pipes.start[1]);
  ::close(pipes.reports[0]);
  ::close(pipes.done[1]);
  char byte;
  (void)!::read(pipes.start[0], &byte, 1);
  int lines = 0;
  HomeClaim claim(path);
  const auto outcome = claim.tryClaim([&](const std::string&) { ++lines; });
  const Report report{::getpid(), outcome.kind, outcome.holder.pid, lines};
  const bool sent = ::write(pipes.reports[1], &report, sizeof report) == sizeof report;
  ::close(pipes.reports[1]);
  (void)!::read(pipes.done[0], &byte, 1);
  // Nothing of the test's process is torn down here: the claim stays, naming a process that
  // is about to be gone, as a killed copy's would.
  ::_exit(sent ? 0 : 1);
}

TEST_F(HomeClaimTest, OfLaunchesRacingForAStaleClaimExactlyOneHoldsIt) {
  constexpr int kLaunches = 8;
  constexpr int kRounds = 4;
  // Each later round races for the claim the last round's holder left when it ended.
  plant(claim_, claimText(goneProcess()));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RacePipes pipes;
    ASSERT_EQ(::pipe2(pipes.start, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(pipes.reports, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(pipes.done, O_CLOEXEC), 0);
    std::vector<pid_t> launches;
    for (int i = 0; i < kLaunches; ++i) {
      const pid_t child = ::fork();
      if (child == 0) raceOnce(claim_, pipes);
      EXPECT_GT(child, 0);
      if (child > 0) launches.push_back(child);
    }
    ::close(pipes.start[0]);
    ::close(pipes.reports[1]);
    ::close(pipes.done[0]);
    // Every launch starts at once.
    ::close(pipes.start[1]);
    std::vector<Report> reports;
    Report report;
    while (::read(pipes.reports[0], &report, sizeof report) == sizeof report) {
      reports.push_back(report);
    }
    ::close(pipes.reports[0]);
    // Looked at while the holder still runs.
    const std::string held = bytesOf(claim_);
    const std::vector<std::string> entries = entriesOf(folder_);
    std::vector<pid_t> holders;
    for (const Report& r : reports) {
      if (r.kind == Kind::Held) holders.push_back(r.launch);
    }
    const std::optional<std::uint64_t> holderStart =
        holders.size() == 1 ? std::optional(startTicksOf(holders[0])) : std::nullopt;
    ::close(pipes.done[1]);
    for (const pid_t launch : launches) {
      int status = 0;
      EXPECT_EQ(::waitpid(launch, &status, 0), launch);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    ASSERT_EQ(reports.size(), static_cast<std::size_t>(kLaunches));
    ASSERT_EQ(holders.size(), 1u) << "launches that came to hold the home";
    const pid_t holder = holders[0];
    for (const Report& r : reports) {
      SCOPED_TRACE("launch " + std::to_string(r.launch));
      if (r.launch == holder) {
        EXPECT_EQ(r.lines, 1) << "the holder says it replaced the stale claim";
      } else {
        EXPECT_EQ(r.kind, Kind::HeldByLiveCopy);
        EXPECT_EQ(r.holder, holder);
        EXPECT_EQ(r.lines, 0) << "only the launch that replaced the claim says so";
      }
    }
    const auto named = parseClaim(held);
    ASSERT_TRUE(named) << held;
    EXPECT_EQ(named->pid, holder);
    EXPECT_EQ(named->started, holderStart);
    // Neither a take's marker nor a launch's temporary file stays behind.
    EXPECT_EQ(entries, std::vector<std::string>{"claim"});
  }
}

}  // namespace home_claim_test
