// Every kind of thread the platform starts has an alternate signal stack, asked on the thread
// itself by a signal sent to it, and so does a thread a library starts with pthread_create, which
// the program's own pthread_create gives one. Only a plain build shows ours: a sanitizer gives
// every thread one of its own.
#include "platform/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/url_session.h"
#include "tests/support/foreign_thread.h"

namespace platform {
namespace {

enum Answer : int { kNoAnswer, kHasStack, kHasNone };
std::atomic<int> gAnswer{kNoAnswer};

void answerWhetherThisThreadHasAnAlternateStack(int) {
  stack_t current{};
  const bool has = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
  gAnswer.store(has ? kHasStack : kHasNone);
}

// The process's threads by name.
std::map<std::string, std::vector<pid_t>> threadsByName() {
  std::map<std::string, std::vector<pid_t>> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) {
      threads[name].push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return threads;
}

// What the thread answers; kNoAnswer when it has gone or does not answer within a few seconds.
Answer ask(pid_t thread) {
  gAnswer.store(kNoAnswer);
  if (syscall(SYS_tgkill, getpid(), thread, SIGUSR2) != 0) return kNoAnswer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gAnswer.load() == kNoAnswer && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return static_cast<Answer>(gAnswer.load());
}

TEST(PlatformThreadTest, EveryThreadThePlatformStartsHasAnAlternateSignalStack) {
  struct sigaction action {};
  action.sa_handler = answerWhetherThisThreadHasAnAlternateStack;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, nullptr), 0);

  // One of each: a worker, the timer thread, the descriptor watcher, a URL session's thread
  // (its request goes nowhere and never needs to finish), and a thread of the helper itself.
  const QueuePtr queue = Queue::serial("test.thread");
  queue->async([] {});
  queue->after(600, [] {});
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  const auto reader = ReadSource::create(pipeEnds[0], queue, [] {});
  ASSERT_NE(reader, nullptr);
  URLSession::sharedSession()->dataTask(URLRequest(URL("http://127.0.0.1:1/")), {})->resume();
  std::atomic<bool> stop{false};
  std::thread helper = startThread([&stop] {
    pthread_setname_np(pthread_self(), "test.helper");
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });

  const std::vector<std::string> names = {"dispatch.worker", "dispatch.timer", "dispatch.reader",
                                          "url.session", "test.helper"};
  std::map<std::string, std::vector<pid_t>> threads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    threads = threadsByName();
    bool all = true;
    for (const std::string& name : names) all = all && threads.contains(name);
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(threads.contains(name));
    int answered = 0;
    for (const pid_t thread : threads[name]) {
      const Answer answer = ask(thread);
      // A worker may end after going idle; the others last.
      if (answer == kNoAnswer) continue;
      ++answered;
      EXPECT_EQ(answer, kHasStack) << "thread " << thread << " runs without an alternate stack";
    }
    EXPECT_GT(answered, 0);
  }

  stop.store(true);
  helper.join();
  reader->cancel();
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

// What a library's thread finds: its alternate stack while it runs, and at its very end (the C
// library's thread-specific destructors run after everything else of the thread's).
struct ForeignThreadSeen {
  enum class Ending { kReturns, kExits, kIsCancelled, kInstallsItsOwnStackThenReturns };
  Ending ending;
  stack_t whileRunning{};
  stack_t atEnd{};
  void* ownStack = nullptr;
};

pthread_key_t gAtEndKey;

void recordAtEnd(void* seen) {
  sigaltstack(nullptr, &static_cast<ForeignThreadSeen*>(seen)->atEnd);
}

void* foreignThreadBody(void* opaque) {
  auto* seen = static_cast<ForeignThreadSeen*>(opaque);
  sigaltstack(nullptr, &seen->whileRunning);
  pthread_setspecific(gAtEndKey, seen);
  switch (seen->ending) {
  case ForeignThreadSeen::Ending::kReturns:
    return nullptr;
  case ForeignThreadSeen::Ending::kExits:
    pthread_exit(nullptr);
  case ForeignThreadSeen::Ending::kIsCancelled:
    pthread_cancel(pthread_self());
    for (;;) pthread_testcancel();
  case ForeignThreadSeen::Ending::kInstallsItsOwnStackThenReturns: {
    seen->ownStack =
        mmap(nullptr, SIGSTKSZ, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack_t own{};
    own.ss_sp = seen->ownStack;
    own.ss_size = SIGSTKSZ;
    sigaltstack(&own, nullptr);
    return nullptr;
  }
  }
  return nullptr;
}

bool isMapped(void* address) {
  return msync(address, AlternateSignalStack::kSize, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(PlatformThreadTest, ALibrarysThreadHasAnAlternateStackTakenDownHoweverItEnds) {
  ASSERT_EQ(pthread_key_create(&gAtEndKey, recordAtEnd), 0);
  using Ending = ForeignThreadSeen::Ending;
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {{"returns", Ending::kReturns},
               {"pthread_exit", Ending::kExits},
               {"cancelled", Ending::kIsCancelled},
               {"installs its own stack", Ending::kInstallsItsOwnStackThenReturns}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignThreadSeen seen{c.ending};
    ASSERT_TRUE(testing_support::runOnForeignThread(foreignThreadBody, &seen));

    EXPECT_EQ(seen.whileRunning.ss_flags & SS_DISABLE, 0) << "no alternate stack";
    EXPECT_EQ(seen.whileRunning.ss_size, AlternateSignalStack::kSize);
    ASSERT_NE(seen.whileRunning.ss_sp, nullptr);
    EXPECT_FALSE(isMapped(seen.whileRunning.ss_sp)) << "our stack outlived its thread";
    if (c.ending == Ending::kInstallsItsOwnStackThenReturns) {
      // The thread's own stack is left to it.
      EXPECT_EQ(seen.atEnd.ss_flags & SS_DISABLE, 0);
      EXPECT_EQ(seen.atEnd.ss_sp, seen.ownStack);
      munmap(seen.ownStack, SIGSTKSZ);
    } else {
      EXPECT_NE(seen.atEnd.ss_flags & SS_DISABLE, 0) << "still installed at the thread's end";
    }
  }
  pthread_key_delete(gAtEndKey);
}

}  // namespace
}  // namespace platform
