// The thread records of a live process with threads of its own (each case in a process of its
// own, so that the test knows every thread): a crash signal handled on a named thread records
// every thread with its registers, stack, name and queue label; a recursion is cut short, and a
// deep one costs the diagnostic log no more than a short one; the recording thread's own callers
// come once each; a thread that never answers is written without registers and does not hold the
// recording up; an unreadable queue label is the empty text; a thread whose state cannot be had
// closes the threads section.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSProcess.h"
#include "crash/reports/processing/ZIRCRSELFSymbols.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "platform/dispatch.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_threads_test {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Where a thread runs: its id, name and stack, taken on the thread itself.
struct ThreadFacts {
  std::string name;
  pid_t id = 0;
  std::uintptr_t stackLow = 0;
  std::uintptr_t stackHigh = 0;

  bool holds(std::uint64_t stackPointer) const {
    return stackPointer >= stackLow && stackPointer < stackHigh;
  }
};

ThreadFacts factsOfThisThread(const char* name = nullptr) {
  ThreadFacts facts;
  if (name != nullptr) pthread_setname_np(pthread_self(), name);
  char comm[16] = {};
  pthread_getname_np(pthread_self(), comm, sizeof comm);
  facts.name = comm;
  facts.id = gettid();
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    facts.stackLow = reinterpret_cast<std::uintptr_t>(low);
    facts.stackHigh = facts.stackLow + size;
    pthread_attr_destroy(&attributes);
  }
  return facts;
}

// How many threads of this process keep the capture signal blocked, as the kernel tells in each
// thread's status: none of the test's own, but a runtime may start threads that block every
// signal (the thread checker's background thread does). No capture signal reaches them; they
// are written without registers.
std::size_t threadsBlockingTheCaptureSignal() {
  const std::uint64_t bit = std::uint64_t{1} << (ZIRCRSProcessCaptureSignal() - 1);
  std::size_t blocking = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:") && (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) {
        ++blocking;
      }
    }
  }
  return blocking;
}

// Holds threads until the test lets them go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Threads of the test that set themselves up and then wait, until the test lets them go or ends
// whichever way it ends.
class HeldThreads {
 public:
  HeldThreads() = default;
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;
  ~HeldThreads() { release(); }

  // Starts a thread and returns once its set-up has run; afterwards, once let go, it runs
  // beforeExit.
  void start(std::function<void()> setUp, std::function<void()> beforeExit = {}) {
    std::promise<void> ready;
    std::future<void> readied = ready.get_future();
    threads_.emplace_back([this, setUp = std::move(setUp), beforeExit = std::move(beforeExit),
                           ready = std::move(ready)]() mutable {
      setUp();
      ready.set_value();
      gate_.wait();
      if (beforeExit) beforeExit();
    });
    readied.wait();
  }
  // The same as a task of the queue.
  void startOn(const platform::QueuePtr& queue, std::function<void()> setUp) {
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> readied = ready->get_future();
    queue->async([this, setUp = std::move(setUp), ready] {
      setUp();
      ready->set_value();
      gate_.wait();
    });
    queues_.push_back(queue);
    readied.wait();
  }
  void release() {
    gate_.open();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    for (const platform::QueuePtr& queue : queues_) queue->sync([] {});
    queues_.clear();
  }

 private:
  Gate gate_;
  std::vector<std::thread> threads_;
  std::vector<platform::QueuePtr> queues_;
};

// Lets the stopped threads go however the test leaves.
class ResumeOnExit {
 public:
  explicit ResumeOnExit(ZIRCRSProcess* process) : process_(process) {}
  ResumeOnExit(const ResumeOnExit&) = delete;
  ResumeOnExit& operator=(const ResumeOnExit&) = delete;
  ~ResumeOnExit() { ZIRCRSProcessResumeOtherThreads(process_); }

 private:
  ZIRCRSProcess* process_;
};

// The record file, open (unbuffered, as at crash time) for the scope or until closed.
class RecordFile {
 public:
  explicit RecordFile(const std::string& path)
      : opened_(ZIRCRSFileInitWithPath(&file_, path.c_str(), false)) {}
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile() { close(); }
  bool opened() const { return opened_; }
  ZIRCRSFile* get() { return &file_; }
  void close() {
    if (opened_) ZIRCRSFileClose(&file_);
    opened_ = false;
  }

 private:
  ZIRCRSFile file_{};
  bool opened_;
};

const std::vector<std::string> kRegisterNames = {"rax", "rbx", "rcx", "rdx",    "rdi", "rsi", "rbp",
                                                 "rsp", "r8",  "r9",  "r10",    "r11", "r12", "r13",
                                                 "r14", "r15", "rip", "rflags", "cs",  "fs",  "gs"};

const platform::Value& sectionNamed(const std::vector<platform::Value>& sections,
                                    const std::string& name) {
  for (const platform::Value& section : sections) {
    if (const platform::Value* value = section.asDictionary()->find(name)) return *value;
  }
  static const platform::Value none;
  ADD_FAILURE() << "no section " << name;
  return none;
}

std::vector<std::string> textsOf(const platform::Value& array) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < array.count(); ++i) {
    const std::string* text = array[i].asString();
    texts.push_back(text ? *text : "<not a text>");
  }
  return texts;
}

std::vector<std::uint64_t> framesOf(const platform::Value& thread) {
  std::vector<std::uint64_t> frames;
  const platform::Value& stacktrace = thread["stacktrace"];
  for (std::size_t i = 0; i < stacktrace.count(); ++i) frames.push_back(*stacktrace[i].asUInt());
  return frames;
}

// The index of the one thread record whose stack pointer lies in the thread's stack.
std::optional<std::size_t> recordOf(const platform::Value& threads, const ThreadFacts& facts) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < threads.count(); ++i) {
    const std::optional<std::uint64_t> sp = threads[i]["registers"]["rsp"].asUInt();
    if (sp && facts.holds(*sp)) {
      EXPECT_FALSE(found) << facts.name << " has two records";
      found = i;
    }
  }
  return found;
}

// The function holding the address, named from the symbol tables of the file it was loaded from.
// The dynamic linker alone names only exported functions, and a program that links the capture
// core in statically exports none of it.
std::string symbolAt(std::uint64_t address) {
  Dl_info info{};
  link_map* image = nullptr;
  if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&image),
              RTLD_DL_LINKMAP) == 0 ||
      image == nullptr) {
    return "";
  }
  const std::string path = image->l_name[0] != '\0' ? image->l_name : "/proc/self/exe";
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::optional<ZIRCRSELFSymbolAnswers> symbols =
      ZIRCRSELFSymbolsForAddressesFromBytes(bytes.data(), bytes.size(), {address - image->l_addr});
  return symbols && symbols->front() ? symbols->front()->name : "";
}

class ZIRCRSThreadsTest : public testing_support::TemporaryHomeTest {
 protected:
  std::vector<platform::Value> readRecord() const {
    return ZIRCRSFileReadSections(path_.c_str(), false).value_or(std::vector<platform::Value>{});
  }
  std::string recordText() const {
    std::ifstream file(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  crash_test_support::DiagnosticLogScope log_{home_.path()};
  const std::string path_ = (home_.path() / "signal.clsrecord").string();
};

// What the crash handler of the first case records, in the order of the crash-time recorder.
struct CrashRecording {
  const char* path = nullptr;
  bool suspended = false;
  bool allThreadsWritten = false;
  bool recorded = false;
};
CrashRecording gCrashRecording;

void recordCrash(int, siginfo_t*, void* userContext) {
  ZIRCRSFile file{};
  if (!ZIRCRSFileInitWithPath(&file, gCrashRecording.path, false)) return;
  ZIRCRSProcess process{};
  if (ZIRCRSProcessInit(&process, gettid(), static_cast<ucontext_t*>(userContext))) {
    gCrashRecording.suspended = ZIRCRSProcessSuspendOtherThreads(&process);
    gCrashRecording.allThreadsWritten = ZIRCRSProcessRecordAllThreads(&process, &file);
    ZIRCRSProcessRecordRuntimeInfo(&process, &file);
    ZIRCRSProcessRecordDispatchQueueNames(&process, &file);
    ZIRCRSProcessRecordThreadNames(&process, &file);
    ZIRCRSProcessRecordStats(&process, &file);
    ZIRCRSProcessResumeOtherThreads(&process);
    gCrashRecording.recorded = true;
  }
  ZIRCRSFileClose(&file);
}

TEST_F(ZIRCRSThreadsTest, CrashOnANamedThreadRecordsEveryThreadWithNameAndQueue) {
  const ThreadFacts mainThread = factsOfThisThread();
  HeldThreads held;
  ThreadFacts idle;
  ThreadFacts queued;
  ThreadFacts crasher;
  held.start([&] { idle = factsOfThisThread("vilmo-idle"); });
  const platform::QueuePtr queue = platform::Queue::serial("vilmo.test.recording");
  held.startOn(queue, [&] { queued = factsOfThisThread("vilmo-queued"); });

  // The crash: a signal on a thread, recorded by its handler from the signal's context.
  gCrashRecording = {path_.c_str()};
  struct sigaction action {};
  action.sa_sigaction = recordCrash;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::thread crasherThread([&] {
    crasher = factsOfThisThread("vilmo-crasher");
    pthread_kill(pthread_self(), SIGUSR1);
  });
  crasherThread.join();
  sigaction(SIGUSR1, &previous, nullptr);
  held.release();

  ASSERT_TRUE(gCrashRecording.recorded);
  const std::size_t blocking = threadsBlockingTheCaptureSignal();
  EXPECT_EQ(gCrashRecording.suspended, blocking == 0);
  EXPECT_TRUE(gCrashRecording.allThreadsWritten);
  const std::vector<platform::Value> sections = readRecord();
  ASSERT_EQ(sections.size(), 5u) << recordText();
  std::vector<std::string> names;
  for (const platform::Value& section : sections) {
    names.push_back(section.asDictionary()->keys().front());
  }
  EXPECT_THAT(names, ElementsAre("threads", "runtime", "dispatch_queue_names", "thread_names",
                                 "process_stats"));

  const platform::Value& threads = sectionNamed(sections, "threads");
  const std::vector<std::string> threadNames = textsOf(sectionNamed(sections, "thread_names"));
  const std::vector<std::string> labels = textsOf(sectionNamed(sections, "dispatch_queue_names"));
  ASSERT_GE(threads.count(), 4u);
  EXPECT_EQ(threadNames.size(), threads.count());
  EXPECT_EQ(labels.size(), threads.count());

  // Every thread answered but those that block the signal: all registers, in order, and a stack
  // from its own PC. Each state is a context the kernel saved, whose code segment selector tells
  // the report's symbolication that the first frame is where the thread stopped, not a return
  // address.
  std::size_t crashedCount = 0;
  std::size_t withoutRegisters = 0;
  for (std::size_t i = 0; i < threads.count(); ++i) {
    SCOPED_TRACE(testing::Message() << "thread " << i);
    if (threads[i]["registers"].count() == 0) {
      ++withoutRegisters;
      EXPECT_EQ(threads[i]["stacktrace"].count(), 0u);
      continue;
    }
    EXPECT_EQ(threads[i]["registers"].asDictionary()->keys(), kRegisterNames);
    const std::vector<std::uint64_t> frames = framesOf(threads[i]);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), *threads[i]["registers"]["rip"].asUInt());
    EXPECT_NE(threads[i]["registers"]["cs"].asUInt(), 0u);
    if (threads[i].asDictionary()->contains("crashed")) {
      ++crashedCount;
      EXPECT_EQ(threads[i]["crashed"].asBool(), true);
    }
  }
  EXPECT_EQ(crashedCount, 1u);
  EXPECT_EQ(withoutRegisters, blocking);

  // Each of the test's threads at its own place in all three lists.
  struct Expected {
    const ThreadFacts& facts;
    std::string label;
    bool crashed;
  } const expected[] = {
      {mainThread, "main-thread", false},
      {idle, "", false},
      {queued, "vilmo.test.recording", false},
      {crasher, "", true},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.facts.name);
    const std::optional<std::size_t> index = recordOf(threads, e.facts);
    ASSERT_TRUE(index);
    EXPECT_EQ(threadNames[*index], e.facts.name);
    EXPECT_EQ(labels[*index], e.label);
    EXPECT_EQ(threads[*index].asDictionary()->contains("crashed"), e.crashed);
  }
  EXPECT_THAT(threadNames, ::testing::Contains("vilmo-idle"));
  EXPECT_EQ(crasher.name, "vilmo-crasher");

  const platform::Value& runtime = sectionNamed(sections, "runtime");
  EXPECT_EQ(runtime["objc_selector"].asString() ? *runtime["objc_selector"].asString() : "?", "");
  EXPECT_EQ(runtime["crash_info_entries"].count(), 0u);
  EXPECT_TRUE(runtime["crash_info_entries"].isArray());
  EXPECT_THAT(log_.contents(), HasSubstr("] Completed recording all thread data\n"));
}

// Where the last call of recordAsCrashedThread returned to.
std::uintptr_t gRecorderReturnAddress = 0;

// Recurses with frame pointers, so that every level returns to the same place, and records at
// the bottom as the crashed thread itself.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void
recordAsCrashedThread(const std::string& path, bool* written) {
  gRecorderReturnAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ZIRCRSFile file{};
  if (!ZIRCRSFileInitWithPath(&file, path.c_str(), false)) return;
  ZIRCRSProcess process{};
  if (ZIRCRSProcessInit(&process, gettid(), nullptr)) {
    ZIRCRSProcessSuspendOtherThreads(&process);
    *written = ZIRCRSProcessRecordAllThreads(&process, &file);
    ZIRCRSProcessResumeOtherThreads(&process);
  }
  ZIRCRSFileClose(&file);
}

// The same through the crash-time recorder, which fills the live image table before it writes
// the threads, as every crash path does.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void
recordThroughTheRecorder(const std::string& path, bool* written) {
  gRecorderReturnAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ZIRCRSFile file{};
  if (!ZIRCRSFileInitWithPath(&file, path.c_str(), false)) return;
  ZIRCRSCrashTimeRecord(&file, gettid(), nullptr);
  *written = ZIRCRSFileClose(&file);
}

using Recording = void (*)(const std::string& path, bool* written);

// Calls the recording directly, as a template argument: the same code as with the call written
// out, and so the same call-frame programs to step through.
template <Recording record = recordAsCrashedThread>
__attribute__((noinline, optimize("no-omit-frame-pointer"))) int
recurseThenRecord(int depth, const std::string& path, bool* written) {
  if (depth == 0) {
    record(path, written);
    return 0;
  }
  const int levels = recurseThenRecord<record>(depth - 1, path, written);
  asm volatile("" ::: "memory");
  return levels + 1;
}

TEST_F(ZIRCRSThreadsTest, RecursionIsWrittenForTenFramesAndSummedUp) {
  bool written = false;
  ASSERT_EQ(recurseThenRecord(20, path_, &written), 20);
  ASSERT_TRUE(written);
  const std::vector<platform::Value> sections = readRecord();
  ASSERT_EQ(sections.size(), 1u) << recordText();
  const platform::Value& threads = sectionNamed(sections, "threads");
  const platform::Value* recorder = nullptr;
  for (std::size_t i = 0; i < threads.count(); ++i) {
    if (threads[i].asDictionary()->contains("crashed")) recorder = &threads[i];
  }
  ASSERT_NE(recorder, nullptr);
  const std::vector<std::uint64_t> frames = framesOf(*recorder);
  ASSERT_FALSE(frames.empty());

  // The recorder describes itself from inside the function that writes the threads, by a
  // return address; its made-up state has no code segment selector, which tells the report's
  // symbolication so.
  EXPECT_EQ(frames.front(), *(*recorder)["registers"]["rip"].asUInt());
  EXPECT_EQ((*recorder)["registers"]["cs"].asUInt(), 0u);
  EXPECT_THAT(symbolAt(frames.front()), HasSubstr("ZIRCRSProcessRecordAllThreads"));

  // Twenty levels return to one place: ten are written, the rest summed up.
  ASSERT_TRUE((*recorder)["repeated_pc"].asUInt());
  const std::uint64_t repeated = *(*recorder)["repeated_pc"].asUInt();
  EXPECT_EQ((*recorder)["repeat_count"].asUInt(), 19u);
  const auto first = std::find(frames.begin(), frames.end(), repeated);
  ASSERT_NE(first, frames.end());
  ASSERT_LE(first - frames.begin() + 11, static_cast<std::ptrdiff_t>(frames.size()));
  EXPECT_EQ(std::count(frames.begin(), frames.end(), repeated), 10);
  EXPECT_EQ(std::count(first, first + 10, repeated), 10);
  // The frame after the recursion, the test's own, is written again.
  EXPECT_NE(*(first + 10), repeated);

  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("WARN  \\[writeStacktrace:[0-9]+\\] Possible infinite recursion - "
                                 "suppressing logging\n"));
  EXPECT_EQ(log.find("Possible infinite recursion"), log.rfind("Possible infinite recursion"));
  EXPECT_EQ(log_.writable().internalLogging.logLevel, 1);
}

// Recorded by the crash-time recorder, which fills the empty live image table before it writes
// the threads, so that the walks take the program's call-frame information.
class ZIRCRSThreadsLoadedImagesTest : public ZIRCRSThreadsTest {
 protected:
  void SetUp() override {
    _zircrs_context.readonly->initialized = true;
    _zircrs_context.readonly->binaryImagePath = imagesPath_.c_str();
  }
  void TearDown() override {
    // The recorder named the images it added to the table.
    std::ifstream file(imagesPath_, std::ios::binary);
    const std::string images{std::istreambuf_iterator<char>(file), {}};
    EXPECT_THAT(images, HasSubstr("{\"load\":{\"path\":"));
  }
  // The recording thread's record in the last threads section of the record.
  std::optional<platform::Value> lastRecorderRecord() const {
    const std::vector<platform::Value> sections = readRecord();
    for (auto section = sections.rbegin(); section != sections.rend(); ++section) {
      const platform::Value* threads = section->asDictionary()->find("threads");
      if (threads == nullptr) continue;
      for (std::size_t i = 0; i < threads->count(); ++i) {
        if ((*threads)[i].asDictionary()->contains("crashed")) return (*threads)[i];
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  const std::string imagesPath_ = (home_.path() / "binary_images.clsrecord").string();
};

// The recording thread describes itself by the frame it returns to, with that frame's own frame
// pointer, so that the step from it is its caller's and no frame comes twice.
TEST_F(ZIRCRSThreadsLoadedImagesTest, RecordingThreadsCallersComeOnceEachInOrder) {
  bool written = false;
  ASSERT_EQ(recurseThenRecord<recordThroughTheRecorder>(2, path_, &written), 2);
  ASSERT_TRUE(written);
  const std::optional<platform::Value> recorder = lastRecorderRecord();
  ASSERT_TRUE(recorder) << recordText();
  const std::vector<std::uint64_t> frames = framesOf(*recorder);
  ASSERT_GE(frames.size(), 7u);

  // A frame pointer at or above the stack pointer: it describes the frame the PC lies in.
  const platform::Value& registers = (*recorder)["registers"];
  EXPECT_GE(*registers["rbp"].asUInt(), *registers["rsp"].asUInt());
  // Inside the function that writes the threads; then where it returns in the crash-time
  // recorder; where that returns in recordThroughTheRecorder (a few hundred bytes of code in any
  // build); where that returns in the recursion's last level; and twice the recursion's own
  // return address, into its two levels above.
  EXPECT_EQ(frames[0], *registers["rip"].asUInt());
  EXPECT_THAT(symbolAt(frames[0]), HasSubstr("ZIRCRSProcessRecordAllThreads"));
  EXPECT_THAT(symbolAt(frames[1]), HasSubstr("ZIRCRSCrashTimeRecord"));
  const auto recorderStart = reinterpret_cast<std::uint64_t>(&recordThroughTheRecorder);
  EXPECT_GT(frames[2], recorderStart);
  EXPECT_LT(frames[2], recorderStart + 4096);
  EXPECT_EQ(frames[3], gRecorderReturnAddress);
  EXPECT_NE(frames[4], frames[3]);
  EXPECT_EQ(frames[5], frames[4]);
  EXPECT_NE(frames[6], frames[5]);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::count(frames.begin(), frames.end(), frames[i]), 1) << "frame " << i;
  }
}

// A recursion thousands of levels deep costs the diagnostic log no more than a short one: once
// the recursion is seen, the lines each further step writes (the call-frame programs run for it,
// instruction by instruction) are held back until the walk leaves it.
TEST_F(ZIRCRSThreadsLoadedImagesTest, DeepRecursionDoesNotGrowTheDiagnosticLog) {
  const auto recordAtDepth = [&](int depth) {
    const std::size_t before = log_.contents().size();
    bool written = false;
    EXPECT_EQ(recurseThenRecord<recordThroughTheRecorder>(depth, path_, &written), depth);
    EXPECT_TRUE(written);
    const std::optional<platform::Value> recorder = lastRecorderRecord();
    EXPECT_TRUE(recorder);
    // The walk went through the whole recursion.
    if (recorder) {
      EXPECT_EQ((*recorder)["repeat_count"].asUInt(), depth - 1u) << depth;
    }
    return log_.contents().size() - before;
  };
  const std::size_t shallow = recordAtDepth(20);
  const std::size_t deep = recordAtDepth(3000);
  EXPECT_LT(deep, shallow + 16 * 1024)
      << "20 levels: " << shallow << " bytes, 3000 levels: " << deep << " bytes";
  EXPECT_EQ(log_.writable().internalLogging.logLevel, 1);
}

TEST_F(ZIRCRSThreadsTest, ThreadThatNeverAnswersIsWrittenWithoutRegisters) {
  sigset_t all;
  sigfillset(&all);
  HeldThreads held;
  ThreadFacts deaf;
  held.start(
      [&] {
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        deaf = factsOfThisThread("vilmo-deaf");
      },
      // The request waiting for it comes in now and is turned away.
      [&] { pthread_sigmask(SIG_UNBLOCK, &all, nullptr); });

  RecordFile file(path_);
  ASSERT_TRUE(file.opened());
  ZIRCRSProcess process{};
  ASSERT_TRUE(ZIRCRSProcessInit(&process, gettid(), nullptr));
  bool suspended = true;
  bool allWritten = false;
  {
    suspended = ZIRCRSProcessSuspendOtherThreads(&process);
    const ResumeOnExit resume(&process);
    allWritten = ZIRCRSProcessRecordAllThreads(&process, file.get());
    ZIRCRSProcessRecordDispatchQueueNames(&process, file.get());
    ZIRCRSProcessRecordThreadNames(&process, file.get());
  }
  file.close();
  held.release();

  EXPECT_FALSE(suspended);
  EXPECT_TRUE(allWritten);
  const std::vector<platform::Value> sections = readRecord();
  ASSERT_EQ(sections.size(), 3u) << recordText();
  const platform::Value& threads = sectionNamed(sections, "threads");
  const std::vector<std::string> threadNames = textsOf(sectionNamed(sections, "thread_names"));
  const std::vector<std::string> labels = textsOf(sectionNamed(sections, "dispatch_queue_names"));
  const auto at = std::find(threadNames.begin(), threadNames.end(), "vilmo-deaf");
  ASSERT_NE(at, threadNames.end());
  const std::size_t index = static_cast<std::size_t>(at - threadNames.begin());
  ASSERT_LT(index, threads.count());
  EXPECT_EQ(threads[index].asDictionary()->keys(),
            (std::vector<std::string>{"registers", "stacktrace"}));
  EXPECT_EQ(threads[index]["registers"].count(), 0u);
  EXPECT_TRUE(threads[index]["registers"].isDictionary());
  EXPECT_EQ(threads[index]["stacktrace"].count(), 0u);
  EXPECT_TRUE(threads[index]["stacktrace"].isArray());
  EXPECT_EQ(labels[index], "");

  const std::string log = log_.contents();
  EXPECT_THAT(log, HasSubstr("] Thread " + std::to_string(deaf.id) + " did not stop in time\n"));
  EXPECT_THAT(log, HasSubstr("] Thread " + std::to_string(deaf.id) +
                             " did not answer, written without registers\n"));
  EXPECT_THAT(log, ContainsRegex("WARN  \\[ZIRCRSProcessRecordDispatchQueueNames:[0-9]+\\] Unable "
                                 "to get thread info\n"));
}

TEST_F(ZIRCRSThreadsTest, UnreadableQueueLabelAndNoQueueGiveTheEmptyText) {
  HeldThreads held;
  ThreadFacts idle;
  ThreadFacts queued;
  held.start([&] { idle = factsOfThisThread("vilmo-idle"); });
  const platform::QueuePtr queue = platform::Queue::serial("vilmo.test.labelled");
  held.startOn(queue, [&] { queued = factsOfThisThread(); });
  void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);

  RecordFile file(path_);
  ASSERT_TRUE(file.opened());
  ZIRCRSProcess process{};
  ASSERT_TRUE(ZIRCRSProcessInit(&process, gettid(), nullptr));
  std::size_t queuedIndex = process.threadCount;
  std::size_t idleIndex = process.threadCount;
  for (std::size_t i = 0; i < process.threadCount; ++i) {
    if (process.threads[i] == queued.id) queuedIndex = i;
    if (process.threads[i] == idle.id) idleIndex = i;
  }
  ASSERT_LT(queuedIndex, process.threadCount);
  ASSERT_LT(idleIndex, process.threadCount);
  bool suspended = false;
  {
    suspended = ZIRCRSProcessSuspendOtherThreads(&process);
    const ResumeOnExit resume(&process);
    ZIRCRSProcessRecordDispatchQueueNames(&process, file.get());
    // The queue's label as if its memory had gone bad.
    process.answers[queuedIndex].queueLabel = static_cast<const char*>(unreadable);
    ZIRCRSProcessRecordDispatchQueueNames(&process, file.get());
  }
  file.close();
  held.release();
  munmap(unreadable, 4096);

  EXPECT_EQ(suspended, threadsBlockingTheCaptureSignal() == 0);
  const std::vector<platform::Value> sections = readRecord();
  ASSERT_EQ(sections.size(), 2u) << recordText();
  const std::vector<std::string> readable = textsOf(sections[0]["dispatch_queue_names"]);
  const std::vector<std::string> unreadableLabels = textsOf(sections[1]["dispatch_queue_names"]);
  ASSERT_EQ(readable.size(), process.threadCount);
  ASSERT_EQ(unreadableLabels.size(), process.threadCount);
  EXPECT_EQ(readable[queuedIndex], "vilmo.test.labelled");
  EXPECT_EQ(unreadableLabels[queuedIndex], "");
  EXPECT_EQ(readable[idleIndex], "");
  EXPECT_EQ(unreadableLabels[idleIndex], "");
}

TEST_F(ZIRCRSThreadsTest, ThreadsSectionIsClosedWhenAThreadsStateCannotBeHad) {
  HeldThreads held;
  held.start([] { factsOfThisThread("vilmo-other"); });

  // Without a stop no other thread has given its state.
  RecordFile file(path_);
  ASSERT_TRUE(file.opened());
  ZIRCRSProcess process{};
  ASSERT_TRUE(ZIRCRSProcessInit(&process, gettid(), nullptr));
  ASSERT_GE(process.threadCount, 2u);
  std::size_t firstOther = 0;
  while (process.threads[firstOther] == gettid()) ++firstOther;
  const bool allWritten = ZIRCRSProcessRecordAllThreads(&process, file.get());
  file.close();
  held.release();

  EXPECT_FALSE(allWritten);
  const std::string text = recordText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with("]}\n")) << text;
  const std::vector<platform::Value> sections = readRecord();
  ASSERT_EQ(sections.size(), 1u) << text;
  // The threads before the failing one are written whole, none after it.
  const platform::Value& threads = sectionNamed(sections, "threads");
  EXPECT_EQ(threads.count(), firstOther);
  const std::string log = log_.contents();
  EXPECT_THAT(log, ContainsRegex("ERROR \\[ZIRCRSProcessRecordAllThreads:[0-9]+\\] Unable to get "
                                 "thread state\n"));
  EXPECT_THAT(log, HasSubstr("] Failed to record thread state. Closing threads JSON to prevent "
                             "malformed crash report.\n"));
  EXPECT_THAT(log, Not(HasSubstr("Completed recording all thread data")));
}

}  // namespace zircrs_threads_test
