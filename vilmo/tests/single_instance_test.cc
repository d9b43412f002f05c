// One running copy per home, in one process: each SingleInstance is a launch (the lock belongs to
// the open file, so two of them exclude each other as two processes would). A later launch is
// answered once the running copy's window came forward; a copy that holds the lock without
// answering is waited for while it quits, and given up on if it never ends; a lock whose holder
// was killed is taken over; the lock and socket follow the home.
#include "vilmo/shell/SingleInstance.h"

#include <QApplication>
#include <QMainWindow>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_log.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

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

// Where a launch looks for the running copy: the runtime folder when it is one of the user's,
// with the data folder's digest in the name; else beside the data folder. Two homes never meet.
TEST_F(SingleInstanceTest, TheLockAndSocketFollowTheHome) {
  home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
  const fs::path file = home_.path() / "file";
  std::ofstream(file) << "x";
  const fs::path dataHome = home_.dataHome();
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    fs::path expectedFolder;
  };
  const Case cases[] = {
      {"a runtime folder", folder_.string(), folder_},
      {"no runtime folder", std::nullopt, dataHome},
      {"a relative runtime folder", "run", dataHome},
      {"a file as runtime folder", file.string(), dataHome},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
    const SingleInstance instance;
    EXPECT_EQ(instance.lockPath().parent_path(), c.expectedFolder);
    EXPECT_EQ(instance.socketPath().parent_path(), c.expectedFolder);
    const std::string name = instance.lockPath().stem().string();
    EXPECT_EQ(instance.socketPath().filename(), name + ".socket");
    if (c.expectedFolder == folder_) {
      EXPECT_EQ(name.rfind("com.example.vilmo-", 0), 0u) << name;
      // Another home: another name in the same runtime folder.
      testing_support::ScopedEnvironment elsewhere("XDG_DATA_HOME", (home_.path() / "d").string());
      EXPECT_NE(SingleInstance().lockPath(), instance.lockPath());
    } else {
      EXPECT_EQ(name, "com.example.vilmo");
    }
  }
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

}  // namespace single_instance_test
