// One running copy per home, in one process: each SingleInstance is a launch (the lock belongs to
// the open file, so two of them exclude each other as two processes would). A later launch is
// answered once the running copy's window came forward; a copy that holds the lock without
// answering is waited for while it quits, and given up on if it never ends; a lock whose holder
// was killed is taken over; the lock and socket follow the home.
#include "vilmo/shell/SingleInstance.h"

#include <QApplication>
#include <QMainWindow>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"
#include "platform/url_session.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_service.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"
#include "vilmo/shell/ApplicationShell.h"
#include "vilmo/tests/app_child_environment.h"
#include "vilmo/tests/folder_snapshot.h"

namespace single_instance_test {

namespace fs = std::filesystem;
using shell::SingleInstance;
using Claim = SingleInstance::Claim;
using namespace std::chrono_literals;

// Real seconds, for a child process to start.
constexpr double kPatience = 20;

class SingleInstanceTest : public testing_support::TemporaryHomeTest {
 protected:
  SingleInstanceTest() {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
  }

  // The later launch claims on a thread of its own while this thread turns the event loop, as
  // the running copy's main thread does.
  Claim claimMeanwhile(SingleInstance& later, std::chrono::milliseconds quitWait,
                       const std::function<void()>& meanwhile = {}) {
    auto claimed = std::async(std::launch::async, [&] { return later.claim(quitWait); });
    const auto started = std::chrono::steady_clock::now();
    bool ranMeanwhile = false;
    while (claimed.wait_for(5ms) != std::future_status::ready) {
      QCoreApplication::processEvents();
      if (meanwhile && !ranMeanwhile && std::chrono::steady_clock::now() - started > 300ms) {
        meanwhile();
        ranMeanwhile = true;
      }
    }
    return claimed.get();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(*linesMutex_);
    return *lines_;
  }

  const fs::path folder_ = home_.path() / "run";
  int argc_ = 1;
  char name_[6] = "vilmo";
  char* argv_[2] = {name_, nullptr};
  QApplication application_{argc_, argv_};
  std::shared_ptr<std::mutex> linesMutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  struct SinkScope {
    explicit SinkScope(platform::SystemLog::Sink sink)
        : previous(platform::SystemLog::setCaptureSink(std::move(sink))) {}
    ~SinkScope() { platform::SystemLog::setCaptureSink(previous); }
    platform::SystemLog::Sink previous;
  } sink_{[mutex = linesMutex_, lines = lines_](const platform::SystemLog::Entry& entry) {
    std::lock_guard lock(*mutex);
    lines->push_back(entry.message);
  }};
};

TEST_F(SingleInstanceTest, LaterLaunchesAreAnsweredOnceTheWindowCameForward) {
  SingleInstance running(folder_, "vilmo");
  ASSERT_EQ(running.claim(), Claim::Run);
  int broughtForward = 0;
  running.answerLaterLaunches([&] { ++broughtForward; });
  // Only this user may take the lock or ask.
  for (const fs::path& path : {running.lockPath(), running.socketPath()}) {
    EXPECT_EQ(fs::symlink_status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << path;
  }
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    SingleInstance later(folder_, "vilmo");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(claimMeanwhile(later, SingleInstance::kQuitWait), Claim::AnotherCopyAnswered);
    EXPECT_LT(std::chrono::steady_clock::now() - started, SingleInstance::kAnswerWait);
    EXPECT_EQ(broughtForward, launch);
  }
  // Another name is another application: it runs beside.
  SingleInstance other(folder_, "other");
  EXPECT_EQ(other.claim(), Claim::Run);
  // A copy that starts quitting no longer answers, and its socket goes.
  running.stopAnswering();
  EXPECT_FALSE(fs::exists(running.socketPath()));
  EXPECT_TRUE(lines().empty()) << lines().front();
}

TEST_F(SingleInstanceTest, ACopyThatIsQuittingIsWaitedForAndOneThatNeverEndsGivenUpOn) {
  auto quitting = std::make_unique<SingleInstance>(folder_, "vilmo");
  ASSERT_EQ(quitting->claim(), Claim::Run);
  quitting->answerLaterLaunches([] { ADD_FAILURE() << "a quitting copy answered"; });
  quitting->stopAnswering();
  {
    SingleInstance later(folder_, "vilmo");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(claimMeanwhile(later, SingleInstance::kQuitWait, [&] { quitting.reset(); }),
              Claim::Run);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(lines().empty());
  }

  SingleInstance hung(folder_, "vilmo");
  ASSERT_EQ(hung.claim(), Claim::Run);
  SingleInstance later(folder_, "vilmo");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(claimMeanwhile(later, 300ms), Claim::AnotherCopyHung);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Another copy holds the lock " + hung.lockPath().string() +
                                      " but neither answers nor ends; this launch "
                                      "stops."}));
}

// A home keeps locks only where both kinds hold: the running copy holds a record lock (fcntl's,
// which the stores take) on the lock file as well as its flock. A record lock held where this
// machine's flock does not reach, as another machine's copy holds one on a network file system
// that keeps flock on each client, keeps the launch from running beside it.
TEST_F(SingleInstanceTest, TheCopyHoldsBothKindsOfLockAndARecordLockHeldElsewhereKeepsItOut) {
  // Another open file of the lock, whose record lock is another's.
  const auto recordLockOn = [](const fs::path& path, short type) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    const int result = ::fcntl(fd, F_OFD_SETLK, &whole) == 0 ? 0 : errno;
    return std::pair(fd, result);
  };
  {
    SingleInstance running(folder_, "vilmo");
    ASSERT_EQ(running.claim(), Claim::Run);
    const auto [fd, result] = recordLockOn(running.lockPath(), F_RDLCK);
    EXPECT_EQ(result, EAGAIN);
    ::close(fd);
  }

  SingleInstance later(folder_, "vilmo");
  const auto [elsewhere, result] = recordLockOn(later.lockPath(), F_WRLCK);
  ASSERT_EQ(result, 0) << std::strerror(result);
  EXPECT_EQ(later.claim(300ms), Claim::AnotherCopyHung);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Another copy holds the lock " + later.lockPath().string() +
                                      " but neither answers nor ends; this launch stops."}));
  // Its flock was let go with the attempt.
  const int other = ::open(later.lockPath().c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::close(other);
  ::close(elsewhere);
  EXPECT_EQ(later.claim(300ms), Claim::Run);
}

TEST_F(SingleInstanceTest, TheLockAndSocketOfAKilledCopyAreTakenOver) {
  SingleInstance taking(folder_, "vilmo");
  {
    // A shell that locks the file on a descriptor of its own and becomes a sleep keeping it.
    testing_support::RunningChild killed(
        "/bin/sh", {"-c", "exec 9>>\"$0\" && flock 9 && echo locked && exec sleep 60",
                    taking.lockPath().string()});
    ASSERT_TRUE(killed.waitForOutput("locked", kPatience)) << killed.output();
    killed.sendSignal(SIGKILL);
    killed.waitForExit(kPatience);
  }
  // And the socket it answered on, with nobody listening any more.
  const int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, taking.socketPath().c_str());
  ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(leftover);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(taking.claim(), Claim::Run);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  int broughtForward = 0;
  taking.answerLaterLaunches([&] { ++broughtForward; });
  SingleInstance later(folder_, "vilmo");
  EXPECT_EQ(claimMeanwhile(later, SingleInstance::kQuitWait), Claim::AnotherCopyAnswered);
  EXPECT_EQ(broughtForward, 1);
}

// Where a launch looks for the running copy: the lock beside the data folder whatever the
// environment says; the socket in the runtime folder when it is the user's own and only theirs,
// with the data folder's digest in the name, else beside the lock. Two homes never meet.
TEST_F(SingleInstanceTest, TheLockFollowsTheHomeAndTheSocketAUsableRuntimeFolder) {
  home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
  const fs::path file = home_.path() / "file";
  std::ofstream(file) << "x";
  const fs::path open = home_.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  const fs::path dataHome = home_.dataHome();
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    fs::path socketFolder;
  };
  const Case cases[] = {
      {"a runtime folder", folder_.string(), folder_},
      {"no runtime folder", std::nullopt, dataHome},
      {"a relative runtime folder", "run", dataHome},
      {"a file as runtime folder", file.string(), dataHome},
      {"a runtime folder others may enter", open.string(), dataHome},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
    const SingleInstance instance;
    EXPECT_EQ(instance.lockPath(), dataHome / "com.example.vilmo.lock");
    EXPECT_EQ(instance.socketPath().parent_path(), c.socketFolder);
    const std::string name = instance.socketPath().stem().string();
    if (c.socketFolder == folder_) {
      EXPECT_EQ(name.rfind("com.example.vilmo-", 0), 0u) << name;
      // Another home: another name in the same runtime folder.
      testing_support::ScopedEnvironment elsewhere("XDG_DATA_HOME", (home_.path() / "d").string());
      EXPECT_NE(SingleInstance().socketPath(), instance.socketPath());
      EXPECT_NE(SingleInstance().lockPath(), instance.lockPath());
    } else {
      EXPECT_EQ(name, "com.example.vilmo");
    }
  }
}

// The lock file is read by every later launch, whoever wrote it: only one whole line holding an
// absolute path that fits a socket address says where to ask, and a file of any length is read
// no further than that line can reach.
TEST_F(SingleInstanceTest, TheLockFileNamesASocketOnlyInOneWholeLineThatFitsAnAddress) {
  const std::string longest = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'a');
  struct Case {
    const char* what;
    std::string contents;
    std::optional<fs::path> socket;
  };
  const Case cases[] = {
      {"a path", "/run/user/1000/com.vilmo.app.socket\n", "/run/user/1000/com.vilmo.app.socket"},
      {"the longest path", longest + "\n", longest},
      {"a path one byte too long", longest + "a\n", std::nullopt},
      {"no newline: still being written", "/run/user/1000/s.socket", std::nullopt},
      {"a NUL inside", std::string("/run/a\0b.socket\n", 16), std::nullopt},
      {"two lines", "/tmp/a.socket\n/tmp/b.socket\n", std::nullopt},
      {"a relative path", "run/s.socket\n", std::nullopt},
      {"a newline alone", "\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"a path and then a megabyte", "/tmp/s.socket\n" + std::string(1 << 20, 'x'), std::nullopt},
      {"a megabyte of newlines", std::string(1 << 20, '\n'), std::nullopt},
  };
  const fs::path lock = folder_ / "vilmo.lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SingleInstance::announcedSocket(c.contents), c.socket);
    std::ofstream(lock, std::ios::binary | std::ios::trunc) << c.contents;
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SingleInstance::readAnnouncedSocket(fd), c.socket);
    ::close(fd);
  }
  // A descriptor that cannot be read says nothing.
  EXPECT_EQ(SingleInstance::readAnnouncedSocket(-1), std::nullopt);
}

TEST_F(SingleInstanceTest, BringingForwardRestoresAMinimisedMainWindow) {
  QMainWindow window;
  window.show();
  window.setWindowState(Qt::WindowMinimized);
  QMainWindow hidden;
  shell::bringMainWindowsForward();
  EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
  EXPECT_FALSE(hidden.isVisible());
}

// ---- Launches as processes of their own

// What a launch says on its standard output, one line each.
constexpr const char* kRuns = "launch: runs";
constexpr const char* kAnswered = "launch: answered";
constexpr const char* kHung = "launch: hung";
constexpr const char* kAnotherUsers = "launch: another user's home";
constexpr const char* kBusy = "launch: busy";
constexpr const char* kEnded = "launch: ended";

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// One launch as the program's entry makes it (the tests below start it in processes of their
// own): the claim before anything else; the copy that runs answers later launches, then shows
// its window through the shell, which quits on a stop signal, the Quit command or the window's
// close. With VILMO_TEST_BUSY_SECONDS its main thread is held busy that long once it runs; with
// VILMO_TEST_SLOW_SERVICE a background task waits on a request to that address, as an upload to
// a slow service does.
TEST(SingleInstanceLaunch, DISABLED_RunsAsTheProgramsEntryDoes) {
  // As a program started from a desktop or a terminal has them, whatever ran these tests; and
  // should a quit be lost, the child ends instead of waiting for ever.
  ::signal(SIGTERM, SIG_DFL);
  ::alarm(90);
  // As the application's log has it once set up: the platform's lines reach standard error.
  platform::SystemLog::copyToStandardError();
  platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  SingleInstance instance;
  const Claim claim = instance.claim();
  if (const auto status = SingleInstance::exitStatus(claim)) {
    say(claim == Claim::AnotherCopyAnswered ? kAnswered
        : claim == Claim::AnotherCopyHung   ? kHung
                                            : kAnotherUsers);
    std::_Exit(*status);
  }
  int argc = 1;
  char name[] = "vilmo";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  platform::RunLoop::setMainThread();
  instance.answerLaterLaunches([] { say("launch: brought forward"); });
  {
    shell::ApplicationShell shell;
    QMainWindow window;
    window.show();
    if (const char* busy = std::getenv("VILMO_TEST_BUSY_SECONDS")) {
      platform::Queue::main()->async([seconds = std::atof(busy)] {
        say(kBusy);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      });
    }
    std::shared_ptr<platform::URLSessionDataTask> upload;
    if (const char* slow = std::getenv("VILMO_TEST_SLOW_SERVICE")) {
      auto app = platform::Application::sharedApplication();
      const platform::BackgroundTaskIdentifier task =
          app->beginBackgroundTask("upload to the slow service", [&upload] { upload->cancel(); });
      upload = platform::URLSession::sharedSession()->dataTask(
          platform::URLRequest(platform::URL(slow)),
          [app, task](auto&&...) { app->endBackgroundTask(task); });
      upload->resume();
    }
    say(kRuns);
    QApplication::exec();
  }
  instance.stopAnswering();
  say(kEnded);
}

class LaunchTest : public SingleInstanceTest {
 protected:
  LaunchTest() {
    platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
    for (const fs::path& runtime : {runtimeA_, runtimeB_}) {
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }
  }

  // A launch with this runtime folder (none: unset) and the given variables.
  std::unique_ptr<testing_support::RunningChild>
  launch(const std::optional<fs::path>& runtime,
         const std::map<std::string, std::string>& environment = {}) {
    testing_support::ScopedEnvironment variable(
        "XDG_RUNTIME_DIR", runtime ? std::optional(runtime->string()) : std::nullopt);
    return std::make_unique<testing_support::RunningChild>(
        "/proc/self/exe",
        std::vector<std::string>{"--gtest_also_run_disabled_tests",
                                 "--gtest_filter=SingleInstanceLaunch.*"},
        environment);
  }

  // Waits until the launch said what it came to: run, answered or hung.
  std::string outcome(const testing_support::RunningChild& child) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string output = child.output();
      for (const char* said : {kRuns, kAnswered, kHung, kAnotherUsers}) {
        if (output.find(said) != std::string::npos) return said;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "nothing\n" + child.output();
  }

  // A copy quits on SIGTERM and ends with status 0.
  static void quit(testing_support::RunningChild& copy) {
    copy.sendSignal(SIGTERM);
    EXPECT_EQ(copy.waitForExit(kPatience), 0) << copy.output();
    EXPECT_NE(copy.output().find(kEnded), std::string::npos) << copy.output();
  }

  // Where this home's launches look for the lock and the socket, with that runtime folder.
  static SingleInstance placesWith(const std::optional<fs::path>& runtime) {
    testing_support::ScopedEnvironment variable(
        "XDG_RUNTIME_DIR", runtime ? std::optional(runtime->string()) : std::nullopt);
    return SingleInstance();
  }

  const fs::path runtimeA_ = home_.path() / "run-a";
  const fs::path runtimeB_ = home_.path() / "run-b";
};

// Launches from the desktop, ssh, cron or sudo disagree about the runtime folder; all of them
// meet the one copy of their home.
TEST_F(LaunchTest, LaunchesInOneHomeMeetOneCopyWhateverTheirRuntimeFolder) {
  auto running = launch(runtimeA_);
  ASSERT_EQ(outcome(*running), kRuns);
  const std::optional<fs::path> others[] = {std::nullopt, runtimeB_, runtimeA_};
  for (const auto& runtime : others) {
    SCOPED_TRACE(runtime ? runtime->string() : "no runtime folder");
    auto later = launch(runtime);
    EXPECT_EQ(outcome(*later), kAnswered);
    EXPECT_EQ(later->waitForExit(kPatience), 0) << later->output();
  }
  quit(*running);
}

// Someone else's lock where the runtime folder is open to others: the folder does not serve, and
// the launch runs with its socket beside its lock.
TEST_F(LaunchTest, AnotherUsersLockInAnOpenRuntimeFolderDecidesNothing) {
  fs::permissions(runtimeA_, fs::perms::all, fs::perm_options::replace);
  // Where a runtime folder's lock for this home would be named, held by its owner.
  const fs::path dataFolder = platform::applicationSupportDirectory();
  const platform::Data digest =
      platform::crypto::sha256(platform::Data::fromString(dataFolder.native()));
  const fs::path planted =
      runtimeA_ / (dataFolder.filename().string() + "-" +
                   platform::hex::encode(std::span(digest.bytes(), 8)) + ".lock");
  std::ofstream(planted) << "";
  fs::permissions(planted, fs::perms(0666), fs::perm_options::replace);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  testing_support::RunningChild holder(
      "/bin/sh",
      {"-c", "exec 9>>\"$0\" && flock 9 && echo locked && exec sleep 60", planted.string()});
  ASSERT_TRUE(holder.waitForOutput("locked", kPatience)) << holder.output();

  auto running = launch(runtimeA_);
  ASSERT_EQ(outcome(*running), kRuns);
  EXPECT_EQ(placesWith(runtimeA_).socketPath().parent_path(), home_.dataHome());
  auto later = launch(runtimeA_);
  EXPECT_EQ(outcome(*later), kAnswered);
  quit(*running);
  holder.sendSignal(SIGKILL);
}

// A file, folder, pipe or link where the lock or the socket belongs: set aside once, with one
// line, and the copy runs and answers the next launch.
class InTheWayTest : public LaunchTest, public testing::WithParamInterface<bool> {};

TEST_P(InTheWayTest, WhateverStandsThereIsSetAsideOnce) {
  const SingleInstance places = placesWith(std::nullopt);
  const fs::path place = GetParam() ? places.lockPath() : places.socketPath();
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  struct Thing {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const Thing things[] = {
      // (Not at the lock's place, where a file of the user's own is a lock all the same.)
      {"a file", [](const fs::path& at) { std::ofstream(at) << "planted"; }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(outside / "made", at); }},
      {"a link to a file",
       [&](const fs::path& at) {
         std::ofstream(outside / "target") << "";
         fs::create_symlink(outside / "target", at);
       }},
  };
  for (const Thing& thing : things) {
    SCOPED_TRACE(thing.what);
    if (std::string(thing.what) == "a file" && place == places.lockPath()) continue;
    // The lock the round before left.
    fs::remove(place);
    thing.plant(place);
    auto running = launch(std::nullopt);
    ASSERT_EQ(outcome(*running), kRuns);
    auto later = launch(std::nullopt);
    EXPECT_EQ(outcome(*later), kAnswered);
    quit(*running);
    // One line, naming the place and where what stood there went.
    const std::string output = running->output();
    const std::string said = place.string() + " was ";
    const std::size_t line = output.find(said);
    EXPECT_NE(line, std::string::npos) << output;
    EXPECT_EQ(output.find(said, line + 1), std::string::npos) << output;
    std::vector<fs::path> setAside;
    for (const auto& entry : fs::directory_iterator(place.parent_path())) {
      if (entry.path().filename().string().starts_with(place.filename().string() + ".damaged-")) {
        setAside.push_back(entry.path());
      }
    }
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_NE(output.find("set aside as " + setAside.front().string()), std::string::npos)
        << output;
    fs::remove_all(setAside.front());
    // Nothing was made or written through a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made")));
    if (fs::exists(outside / "target")) {
      EXPECT_EQ(fs::file_size(outside / "target"), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AtTheLockAndAtTheSocket, InTheWayTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Lock" : "Socket";
                         });

// A file of that user at the place; a socket when asked, bound and left as a copy leaves it.
void plantOthers(const fs::path& at, bool socket, uid_t owner) {
  if (socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  } else {
    std::ofstream(at) << "theirs\n";
  }
  ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
}

// A folder of that user at the place (made when missing), answered as the place the line names.
fs::path plantFolderOf(const fs::path& at, uid_t owner) {
  fs::create_directories(at);
  EXPECT_EQ(::chown(at.c_str(), owner, owner), 0);
  return at;
}

// Another user's lock or socket in the home, or a home (or the folder above a missing data home),
// config folder or cache folder (or the folder above a missing one), or the runtime folder of
// theirs: whoever they are,
// root included, the launch says in one line whose it is and ends with status 1, having made,
// moved and written nothing; launches that come together do the same, and none of them runs.
TEST_F(LaunchTest, AnotherUsersHomeLockOrSocketIsTheirsAndNoLaunchRunsInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
  const SingleInstance places = placesWith(std::nullopt);
  const fs::path runtime = home_.path() / "runtime";
  struct Case {
    const char* what;
    std::function<fs::path()> plant;  // answers the path the line names
    uid_t owner;
  };
  const Case cases[] = {
      {"a lock of nobody's",
       [&] {
         plantOthers(places.lockPath(), false, 65534);
         return places.lockPath();
       },
       65534},
      {"a lock of an unused user's",
       [&] {
         plantOthers(places.lockPath(), false, 54321);
         return places.lockPath();
       },
       54321},
      {"a file at the socket's place",
       [&] {
         plantOthers(places.socketPath(), false, 65534);
         return places.socketPath();
       },
       65534},
      {"a socket of nobody's",
       [&] {
         plantOthers(places.socketPath(), true, 65534);
         return places.socketPath();
       },
       65534},
      {"a data home of nobody's",
       [&] {
         fs::create_directories(home_.dataHome());
         EXPECT_EQ(::chown(home_.dataHome().c_str(), 65534, 65534), 0);
         return home_.dataHome();
       },
       65534},
      {"a missing data home below a folder of nobody's",
       [&] {
         fs::remove_all(home_.dataHome());
         EXPECT_EQ(::chown(home_.dataHome().parent_path().c_str(), 65534, 65534), 0);
         return home_.dataHome().parent_path();
       },
       65534},
      {"a config folder of an unused user's",
       [&] { return plantFolderOf(platform::preferencesDirectory(), 54321); }, 54321},
      {"a missing config folder below a folder of an unused user's",
       [&] { return plantFolderOf(home_.configHome(), 54321); }, 54321},
      {"a cache folder of an unused user's",
       [&] { return plantFolderOf(platform::cachesDirectory(), 54321); }, 54321},
      {"a missing cache folder below a folder of an unused user's",
       [&] { return plantFolderOf(home_.cacheHome(), 54321); }, 54321},
      // As a launch through sudo keeps the user's: the launches' runtime folder, which stands only
      // here.
      {"a runtime folder of an unused user's", [&] { return plantFolderOf(runtime, 54321); },
       54321},
  };
  for (const Case& planted : cases) {
    SCOPED_TRACE(planted.what);
    fs::create_directories(home_.dataHome());
    const fs::path named = planted.plant();
    const auto before = vilmo_test::snapshot(home_.path());
    // The application itself, twice at once, as a double click or two users starting together
    // make it.
    const auto environment =
        vilmo_test::appChildEnvironment(home_, {{"XDG_RUNTIME_DIR", runtime.string()}});
    testing_support::RunningChild first(VILMO_EXECUTABLE, {"-ZIRLoggerForceSTDERR"}, environment);
    testing_support::RunningChild second(VILMO_EXECUTABLE, {"-ZIRLoggerForceSTDERR"}, environment);
    for (auto* child : {&first, &second}) {
      EXPECT_EQ(child->waitForExit(kPatience), 1) << child->output();
      const std::string output = child->output();
      const std::string said = named.string() + " belongs to user " + std::to_string(planted.owner);
      const std::size_t line = output.find(said);
      EXPECT_NE(line, std::string::npos) << output;
      EXPECT_EQ(output.find(said, line + 1), std::string::npos) << output;
      EXPECT_EQ(output.find(" was "), std::string::npos) << output;
    }
    EXPECT_EQ(vilmo_test::snapshot(home_.path()), before);
    // Given back, for the next case.
    ::chown(home_.dataHome().parent_path().c_str(), 0, 0);
    ::chown(home_.dataHome().c_str(), 0, 0);
    fs::remove(places.lockPath());
    fs::remove(places.socketPath());
    for (const fs::path& folder : {home_.configHome(), home_.cacheHome()}) {
      ::chown(folder.c_str(), 0, 0);
    }
    fs::remove_all(platform::preferencesDirectory());
    fs::remove_all(platform::cachesDirectory());
    fs::remove_all(runtime);
  }
}

// A launch 0.2 s after the running copy was asked to quit, while the quit waits for an upload to
// a service that never answers in time: the quit ends within its bound, saying what it gave up
// on, and the launch waits for it and runs.
TEST_F(LaunchTest, ALaunchDuringAQuitHeldByASlowServiceRunsOnceTheQuitEnds) {
  testing_support::FakeService slow;
  slow.on("GET", "/upload", {.body = "late", .delaySeconds = 120});
  auto running = launch(std::nullopt, {{"VILMO_TEST_SLOW_SERVICE", slow.baseURL() + "/upload"}});
  ASSERT_EQ(outcome(*running), kRuns);
  ASSERT_TRUE(slow.waitForRequests(1, kPatience));
  running->sendSignal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  auto later = launch(std::nullopt);
  EXPECT_EQ(running->waitForExit(kPatience), 0) << running->output();
  const auto quitTook = std::chrono::steady_clock::now() - signalled;
  // Within the wait a later launch grants a quitting copy.
  EXPECT_LT(quitTook, SingleInstance::kQuitWait);
  EXPECT_NE(running->output().find(
                "Quitting without waiting longer for background tasks still running after 10 s: "
                "upload to the slow service"),
            std::string::npos)
      << running->output();
  EXPECT_EQ(outcome(*later), kRuns);
  quit(*later);
}

// SIGTERM while the main thread is busy, and a launch meanwhile, whose request waits in the
// socket's queue: the quitting copy answers it no more, and the launch runs once it is gone.
TEST_F(LaunchTest, ALaunchWhileABusyCopyIsAskedToQuitRunsAfterIt) {
  auto running = launch(runtimeA_, {{"VILMO_TEST_BUSY_SECONDS", "3"}});
  ASSERT_TRUE(running->waitForOutput(kBusy, kPatience)) << running->output();
  running->sendSignal(SIGTERM);
  auto later = launch(runtimeA_);
  EXPECT_EQ(outcome(*later), kRuns);
  EXPECT_EQ(running->waitForExit(kPatience), 0) << running->output();
  EXPECT_EQ(running->output().find("brought forward"), std::string::npos) << running->output();
  // The copy that runs now answers.
  auto last = launch(std::nullopt);
  EXPECT_EQ(outcome(*last), kAnswered);
  quit(*later);
}

}  // namespace single_instance_test
