// Every kind of thread the platform starts has an alternate signal stack, asked on the thread
// itself by a signal sent to it. Only a plain build shows ours: a sanitizer gives every thread
// one of its own.
#include "platform/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
}  // namespace platform
