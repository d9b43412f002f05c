// User logging into A/B files: the log rotating at its size limit and errors at their entry
// limit, a zero limit that writes nothing, over-long messages cut between characters, the error
// record as one JSON line, and nothing recorded before the context is initialised. The context
// is process-wide: each case runs in a process of its own.
#include "crash/capture/ZIRCRSUserLogging.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/tests/context_init_data.h"
#include "foundation/ZULLogger.h"
#include "platform/dispatch.h"
#include "platform/hex.h"
#include "platform/json.h"
#include "platform/system_log.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_user_logging_test {

// Reads raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Log messages, error domains and error info are stored as the hex text of their bytes.
std::string hexOf(std::string_view text) { return platform::hex::encode(text); }

// A null C path cannot build a std::string, so it is shown as "(none)" and a failed comparison can
// still print it.
std::string textAt(const char* path) { return path == nullptr ? "(none)" : path; }

// A member's text, so that a failed comparison prints it.
std::string textOf(const platform::Value& value) {
  const std::string* text = value.asString();
  return text != nullptr ? *text : "(not a text: " + value.description() + ")";
}

std::vector<platform::Value> sectionsOf(const std::filesystem::path& path) {
  // Each record line in the file parsed as a value. A file that cannot be read gives no sections,
  // so a missing file counts as empty.
  return ZIRCRSFileReadSections(path.c_str(), false).value_or(std::vector<platform::Value>{});
}

// Waits for the writes and the rotation checks queued behind them.
void drainLoggingQueue() {
  // The active path changes only once the rotation check queued after a write has run, so checks
  // of the active file come after this.
  ZIRCRSContextLoggingQueue()->sync([] {});
}

// The console lines of the capture core, as the shared logger hands them to the system log.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    // The sink may be called from logging threads while take runs, hence the mutex.
    platform::SystemLog::setCaptureSink([this](const platform::SystemLog::Entry& entry) {
      std::lock_guard lock(mutex_);
      lines_.push_back(entry.message);
    });
  }
  // Cleared so the system log never calls back into a destroyed capture.
  ~ConsoleCapture() { platform::SystemLog::setCaptureSink(nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The lines so far that hold the text, and forgets every line.
  int take(const std::string& text) {
    // Flushed first so that lines the shared logger still buffers reach the sink before counting.
    // take("") is also used just to discard the lines so far.
    ZULLoggerFlush();
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) ++count;
    }
    lines_.clear();
    return count;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The warning ends with the message itself, formatted, appended after the newline.
const std::string kEarlyWarning =
    "WARNING: ZIRCRSLog has been used before (or concurrently with) Zaruvika initialization and "
    "cannot be recorded. The message was: \n";

// The exact text for a message of length units cut to maximum; for example, truncationWarning(5,
// 0) is the warning for "hello" under a limit of zero.
std::string truncationWarning(int length, int maximum) {
  return "WARNING: Attempted to write " + std::to_string(length) + " bytes, but " +
         std::to_string(maximum) + " is the maximum size of the log. Truncating to " +
         std::to_string(maximum) + " bytes.\n";
}

class ZIRCRSUserLoggingTest : public testing_support::TemporaryHomeTest {
 protected:
  // The shared helper builds init data whose paths all lie under report_. The cases below depend
  // on its log limit of 64000 bytes and error limit of 8 entries.
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    std::filesystem::create_directories(report_);
    initData_ = crash_test::contextInitData(report_, home_.path());
  }

  std::filesystem::path inReport(const char* name) const { return report_ / name; }
  // Copied into a std::string so that a later rotation, which changes the pointer, cannot change a
  // value already taken.
  static std::string activeLog() { return _zircrs_context.writable->logging.activeUserLogPath; }
  static std::string activeErrors() { return _zircrs_context.writable->logging.activeErrorLogPath; }

  const std::filesystem::path report_ = home_.path() / "reports" / "active" / "report-1";
  ZIRCRSContextInitData initData_;
  // A quarter of a second past a whole second, so that the log's milliseconds show.
  testing_support::ManualClockScope clock_{
      platform::Date::fromTimeIntervalSince1970(1'700'000'000.25)};
};

TEST_F(ZIRCRSUserLoggingTest, PrepareStartsEveryStorageAtItsAFileWithCountersAtZero) {
  ZIRCRSUserLoggingReadOnlyContext readonly{};
  readonly.logStorage.aPath = "/r/log_a";
  readonly.logStorage.bPath = "/r/log_b";
  readonly.errorStorage.aPath = "/r/errors_a";
  readonly.errorStorage.bPath = "/r/errors_b";
  readonly.customExceptionStorage.aPath = "/r/custom_a";
  readonly.customExceptionStorage.bPath = "/r/custom_b";
  // What a context of an earlier set-up could have left.
  ZIRCRSUserLoggingWritableContext writable{"/r/log_b", "/r/errors_b", "/r/custom_b", 5, 6, 7, 8};
  // Prepare makes every A file active, zeroes all four counters and sets both key-value storages'
  // incremental limit to 64.
  ZIRCRSUserLoggingPrepare(&readonly, &writable);
  EXPECT_EQ(readonly.userKVStorage.maxIncrementalCount, 64u);
  EXPECT_EQ(readonly.internalKVStorage.maxIncrementalCount, 64u);
  EXPECT_EQ(writable.activeUserLogPath, readonly.logStorage.aPath);
  EXPECT_EQ(writable.activeErrorLogPath, readonly.errorStorage.aPath);
  EXPECT_EQ(writable.activeCustomExceptionPath, readonly.customExceptionStorage.aPath);
  EXPECT_EQ(writable.userKVCount, 0u);
  EXPECT_EQ(writable.internalKVCount, 0u);
  EXPECT_EQ(writable.errorsCount, 0u);
  EXPECT_EQ(writable.customExceptionCount, 0u);

  // The context's set-up prepares its own.
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  const ZIRCRSUserLoggingReadOnlyContext& logging = _zircrs_context.readonly->logging;
  EXPECT_EQ(logging.userKVStorage.maxIncrementalCount, 64u);
  EXPECT_EQ(logging.internalKVStorage.maxIncrementalCount, 64u);
  EXPECT_EQ(activeLog(), inReport("log_a.clsrecord").string());
  EXPECT_EQ(activeErrors(), inReport("errors_a.clsrecord").string());
  EXPECT_EQ(textAt(_zircrs_context.writable->logging.activeCustomExceptionPath),
            inReport("custom_exception_a.clsrecord").string());
}

TEST_F(ZIRCRSUserLoggingTest, LogSwapsFilesOnceTheActiveOneExceedsTheSizeLimit) {
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  const std::filesystem::path a = inReport("log_a.clsrecord");
  const std::filesystem::path b = inReport("log_b.clsrecord");
  // Left from elsewhere: deleted when B becomes active.
  std::ofstream(b) << "{\"log\":{\"msg\":\"7374616c65\",\"time\":1}}\n";
  const std::string filler(300, 'x');

  // Until A has grown past the limit, everything goes to it.
  int written = 0;
  // One message per step, draining each time, so the active path is checked before each write. The
  // cap stops the loop if rotation never happens.
  while (!std::filesystem::exists(a) || std::filesystem::file_size(a) <= 64000) {
    ASSERT_EQ(activeLog(), a.string()) << "after " << written << " messages";
    ZIRCRSLog("message %d %@", {written++, filler});
    drainLoggingQueue();
    ASSERT_LT(written, 1000);
  }
  // The write that took A past the limit still went to A. Only afterwards did B become active, and
  // the stale B file was deleted.
  EXPECT_EQ(activeLog(), b.string());
  EXPECT_FALSE(std::filesystem::exists(b));
  // No message was lost during the swap: A holds every one written.
  EXPECT_EQ(sectionsOf(a).size(), static_cast<std::size_t>(written));

  const auto sizeOfA = std::filesystem::file_size(a);
  ZIRCRSLog("first in B");
  drainLoggingQueue();
  const std::vector<platform::Value> inB = sectionsOf(b);
  ASSERT_EQ(inB.size(), 1u);
  // The record holds the hex of the message and its time in milliseconds, with the clock's quarter
  // second giving 250.
  EXPECT_EQ(inB[0], platform::Value(platform::Dictionary{
                        {"log", platform::Dictionary{{"msg", hexOf("first in B")},
                                                     {"time", std::uint64_t{1700000000250}}}}}))
      << inB[0].description();
  // Writing to B leaves A untouched.
  EXPECT_EQ(std::filesystem::file_size(a), sizeOfA);

  // B past the limit: A is deleted and active again.
  while (activeLog() == b.string()) {
    ZIRCRSLog("message %d %@", {written++, filler});
    drainLoggingQueue();
    ASSERT_LT(written, 2000);
  }
  EXPECT_GT(std::filesystem::file_size(b), 64000u);
  EXPECT_EQ(activeLog(), a.string());
  // When A becomes active again its old file is deleted, so the earliest messages are gone from
  // the report.
  EXPECT_FALSE(std::filesystem::exists(a));
  ZIRCRSLog("first in A again");
  drainLoggingQueue();
  const std::vector<platform::Value> inA = sectionsOf(a);
  ASSERT_EQ(inA.size(), 1u);
  EXPECT_EQ(textOf(inA[0]["log"]["msg"]), hexOf("first in A again"));
}

TEST_F(ZIRCRSUserLoggingTest, ErrorsSwapFilesAtTheEntryLimit) {
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  const std::filesystem::path a = inReport("errors_a.clsrecord");
  const std::filesystem::path b = inReport("errors_b.clsrecord");
  std::ofstream(b) << "left from elsewhere\n";
  // A reference, so it follows the live counter after each record.
  const std::uint32_t& count = _zircrs_context.writable->logging.errorsCount;
  const auto recordError = [](int code) {
    ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo", code), {}, std::nullopt);
  };

  // Seven errors stay under the limit of 8, so B, left from elsewhere, still exists.
  for (int code = 1; code <= 7; ++code) recordError(code);
  drainLoggingQueue();
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(activeErrors(), a.string());
  EXPECT_TRUE(std::filesystem::exists(b));

  // The 8th still goes to A; then B is deleted and becomes active.
  recordError(8);
  drainLoggingQueue();
  EXPECT_EQ(sectionsOf(a).size(), 8u);
  EXPECT_EQ(activeErrors(), b.string());
  EXPECT_FALSE(std::filesystem::exists(b));
  // Swapping resets the counter, so it counts only the entries in the newly active file.
  EXPECT_EQ(count, 0u);

  recordError(9);
  drainLoggingQueue();
  const std::vector<platform::Value> inB = sectionsOf(b);
  ASSERT_EQ(inB.size(), 1u);
  EXPECT_EQ(inB[0]["error"]["code"], platform::Value(9));
  EXPECT_EQ(sectionsOf(a).size(), 8u);
  // The error in B is counted from zero, and A keeps its 8.
  EXPECT_EQ(count, 1u);
}

TEST_F(ZIRCRSUserLoggingTest, RecordAfterTheLimitGoesToTheNewFileWithoutWaiting) {
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  // From a task of the logging queue itself, where nothing queued behind it can run before the
  // next record: the rotation must be done by the time the record that reached the limit is.
  ZIRCRSContextLoggingQueue()->sync([] {
    for (int code = 1; code <= 9; ++code) {
      ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo", code), {},
                                   std::nullopt);
    }
  });
  drainLoggingQueue();
  // Within one task, the eighth record itself completed the swap, so the ninth went to B.
  EXPECT_EQ(sectionsOf(inReport("errors_a.clsrecord")).size(), 8u);
  const std::vector<platform::Value> inB = sectionsOf(inReport("errors_b.clsrecord"));
  ASSERT_EQ(inB.size(), 1u);
  EXPECT_EQ(inB[0]["error"]["code"], platform::Value(9));
  EXPECT_EQ(activeErrors(), inReport("errors_b.clsrecord").string());
}

TEST_F(ZIRCRSUserLoggingTest, ZeroLimitWritesNothingAndCreatesNoFile) {
  ConsoleCapture console;
  {
    SCOPED_TRACE("errors disabled");
    // With errors disabled, a record creates no file and is not counted, and the active path stays
    // at A.
    initData_.errorsEnabled = false;
    ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
    ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo", 1), {}, std::nullopt);
    drainLoggingQueue();
    EXPECT_FALSE(std::filesystem::exists(inReport("errors_a.clsrecord")));
    EXPECT_FALSE(std::filesystem::exists(inReport("errors_b.clsrecord")));
    EXPECT_EQ(_zircrs_context.writable->logging.errorsCount, 0u);
    EXPECT_EQ(activeErrors(), inReport("errors_a.clsrecord").string());
  }
  {
    SCOPED_TRACE("log limit 0");
    initData_.maxLogSize = 0;
    // Initialised again in the same process, now with a log limit of zero.
    ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
    console.take("");
    ZIRCRSLog("hello");
    ZIRCRSLog("again");
    drainLoggingQueue();
    // Every message is warned about.
    EXPECT_EQ(console.take(truncationWarning(5, 0)), 2);
    EXPECT_FALSE(std::filesystem::exists(inReport("log_a.clsrecord")));
    EXPECT_FALSE(std::filesystem::exists(inReport("log_b.clsrecord")));
  }
}

TEST_F(ZIRCRSUserLoggingTest, OverLongMessageIsCutBetweenCharactersWithAWarning) {
  initData_.maxLogSize = 10;
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  ConsoleCapture console;
  // Lengths in units, traced: 9 'a' plus the emoji's 2 plus 'b' make 12, and the limit falls
  // inside the emoji, so 9 units are kept. 8 'a' plus 2 euro signs plus 'b' make 11, and 10 are
  // kept. 9 letters plus the bad byte plus 3 letters make 13.
  struct Case {
    const char* label;
    std::string message;
    std::string recorded;
    // In UTF-16 units; 0 when no warning is due.
    int warnedLength;
  } const cases[] = {
      {"plain text", "abcdefghijkl", "abcdefghij", 12},
      {"exactly the limit", "abcdefghij", "abcdefghij", 0},
      // Twenty bytes, ten units: a cut by bytes would keep five.
      {"two-byte letters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 11},
      // The tenth unit is the first half of the emoji: it goes whole.
      {"character across the limit", "aaaaaaaaa\U0001F600b", "aaaaaaaaa", 12},
      {"three-byte character at the end", "aaaaaaaa\u20ac\u20acb", "aaaaaaaa\u20ac\u20ac", 11},
      // A byte that is no character counts one unit and stays as it is.
      {"ill-formed byte",
       "abcdefghi\xff"
       "xyz",
       "abcdefghi\xff", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every line is over the limit, so each message starts a fresh file.
    const std::string target = activeLog();
    // Called directly with the unformatted message, so the text under test is exactly the case's
    // bytes.
    ZIRCRSLogToStorage(&_zircrs_context.readonly->logging.logStorage,
                       &_zircrs_context.writable->logging.activeUserLogPath, c.message);
    drainLoggingQueue();
    const std::vector<platform::Value> sections = sectionsOf(target);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(textOf(sections[0]["log"]["msg"]), hexOf(c.recorded));
    EXPECT_EQ(console.take("WARNING: Attempted to write"), c.warnedLength > 0 ? 1 : 0);
    if (c.warnedLength > 0) {
      // The first take matched only the warning's start and cleared the lines, so the message is
      // written again to check the full text with its length.
      ZIRCRSLogToStorage(&_zircrs_context.readonly->logging.logStorage,
                         &_zircrs_context.writable->logging.activeUserLogPath, c.message);
      EXPECT_EQ(console.take(truncationWarning(c.warnedLength, 10)), 1);
    }
    // Lets this second write's rotation finish, so the next case's target is the fresh active
    // file.
    drainLoggingQueue();
  }
}

TEST_F(ZIRCRSUserLoggingTest, ErrorRecordIsOneJSONLine) {
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  // Rollouts are passed as JSON text and stored parsed, not as hex.
  const std::string rollouts =
      R"([{"rollout_id":"rollout_1","parameter_key":"color","parameter_value":"blue",)"
      R"("variant_id":"control","template_version":3}])";
  // The user info holds a text, a number and an underlying error. Extra info and rollouts are
  // given as well.
  ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo.ErrorDomain", -1009,
                                                   {{"reason", "offline"}, {"attempt", 3}},
                                                   platform::makeError("NSURLErrorDomain", -1004)),
                               platform::Dictionary{{"screen", "checkout"}}, rollouts);
  // Nothing to add: no "info", "extra_info" or "rollouts".
  ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo", 2), platform::Dictionary{},
                               std::nullopt);
  // A null extra dictionary is handled like an empty one.
  ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo", 3), nullptr, std::nullopt);
  // No error, no record.
  ZIRCRSUserLoggingRecordError(nullptr, platform::Dictionary{{"screen", "checkout"}}, rollouts);
  drainLoggingQueue();

  const std::filesystem::path path = inReport("errors_a.clsrecord");
  const std::string text = readFile(path);
  // Three records, each exactly one line: the call with no error wrote nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  const std::vector<platform::Value> sections = sectionsOf(path);
  ASSERT_EQ(sections.size(), 3u);

  const platform::Value& full = sections[0]["error"];
  ASSERT_TRUE(full.isDictionary());
  // The keys appear in this fixed order, and the optional ones come only when there is something
  // to put in them.
  EXPECT_EQ(full.asDictionary()->keys(),
            (std::vector<std::string>{"domain", "code", "time", "stacktrace", "info", "extra_info",
                                      "rollouts"}));
  EXPECT_EQ(textOf(full["domain"]), hexOf("com.example.vilmo.ErrorDomain"));
  EXPECT_EQ(full["code"], platform::Value(-1009));
  EXPECT_EQ(full["time"], platform::Value(1700000000));
  // User info becomes pairs of hex texts in order. The number appears as its text "3", and the
  // underlying error as the hex of its description.
  EXPECT_EQ(
      full["info"],
      platform::Value(platform::Array{
          platform::Array{hexOf("reason"), hexOf("offline")},
          platform::Array{hexOf("attempt"), hexOf("3")},
          platform::Array{hexOf("NSUnderlyingError"),
                          hexOf(platform::makeError("NSURLErrorDomain", -1004)->description())}}));
  EXPECT_EQ(full["extra_info"], platform::Value(platform::Array{platform::Value(
                                    platform::Array{hexOf("screen"), hexOf("checkout")})}))
      << full["extra_info"].description();
  EXPECT_EQ(full["rollouts"], platform::json::parse(rollouts).value())
      << full["rollouts"].description();

  // The recording thread's stack, innermost first: the first return address lies in our code.
  const platform::Array* stack = full["stacktrace"].asArray();
  ASSERT_NE(stack, nullptr);
  ASSERT_GE(stack->size(), 3u);
  // Every frame is an unsigned number, so a frame of any other type fails here.
  for (const platform::Value& frame : *stack) ASSERT_TRUE(frame.asUInt()) << frame.description();
  Dl_info info{};
  // A non-zero result from dladdr means the first address lies in a loaded image.
  EXPECT_NE(dladdr(reinterpret_cast<void*>(*stack->front().asUInt()), &info), 0);

  // The bare records, codes 2 and 3, hold only the four keys that are always written.
  for (std::size_t i : {1u, 2u}) {
    const platform::Value& bare = sections[i]["error"];
    ASSERT_TRUE(bare.isDictionary());
    EXPECT_EQ(bare.asDictionary()->keys(),
              (std::vector<std::string>{"domain", "code", "time", "stacktrace"}));
    EXPECT_EQ(bare["code"], platform::Value(static_cast<int>(i + 1)));
  }
}

TEST_F(ZIRCRSUserLoggingTest, NothingIsRecordedBeforeTheContextIsInitialised) {
  ConsoleCapture console;
  // No context at all.
  ZIRCRSLog("early %@", {"bird"});
  ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo", 1), {}, std::nullopt);
  EXPECT_EQ(console.take(kEarlyWarning + "early bird"), 1);

  // A context that is set up but not yet marked initialised.
  ZIRCRSContextAllocate();
  ZIRCRSReadOnlyContext& readonly = *_zircrs_context.readonly;
  ZIRCRSWritableContext& writable = *_zircrs_context.writable;
  const std::string root = report_.string();
  readonly.logPath = ZIRCRSContextAppendToRoot(root.c_str(), "sdk.log");
  ZIRCRSUserLoggingABStorage& log = readonly.logging.logStorage;
  // The log is bounded at 64000 bytes and not by entries. The errors are bounded at 8 entries and
  // counted in the writable errorsCount.
  log = {ZIRCRSContextAppendToRoot(root.c_str(), "log_a.clsrecord"),
         ZIRCRSContextAppendToRoot(root.c_str(), "log_b.clsrecord"),
         64000,
         0,
         true,
         nullptr};
  ZIRCRSUserLoggingABStorage& errors = readonly.logging.errorStorage;
  errors = {ZIRCRSContextAppendToRoot(root.c_str(), "errors_a.clsrecord"),
            ZIRCRSContextAppendToRoot(root.c_str(), "errors_b.clsrecord"),
            0,
            8,
            false,
            &writable.logging.errorsCount};
  // Makes the A files active before any write.
  ZIRCRSUserLoggingPrepare(&readonly.logging, &writable.logging);

  ZIRCRSLog("still early");
  ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo", 2), {}, std::nullopt);
  drainLoggingQueue();
  // Being set up is not enough: nothing is written or counted until the flag is set.
  EXPECT_EQ(console.take(kEarlyWarning + "still early"), 1);
  EXPECT_FALSE(std::filesystem::exists(inReport("log_a.clsrecord")));
  EXPECT_FALSE(std::filesystem::exists(inReport("errors_a.clsrecord")));
  EXPECT_EQ(writable.logging.errorsCount, 0u);

  // The same context once marked: both are recorded.
  readonly.initialized = true;
  ZIRCRSLog("on time");
  ZIRCRSUserLoggingRecordError(platform::makeError("com.example.vilmo", 3), {}, std::nullopt);
  drainLoggingQueue();
  EXPECT_EQ(console.take(kEarlyWarning), 0);
  EXPECT_EQ(sectionsOf(inReport("log_a.clsrecord")).size(), 1u);
  EXPECT_EQ(sectionsOf(inReport("errors_a.clsrecord")).size(), 1u);
}

TEST_F(ZIRCRSUserLoggingTest, RecordThatCannotBeWrittenLeavesTheRotationAsItWas) {
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  std::uint32_t count = 3;
  const std::string gone = (home_.path() / "gone").string();
  const std::string aPath = gone + "/a.clsrecord";
  const std::string bPath = gone + "/b.clsrecord";
  // Both files lie in a folder that does not exist, with an entry limit of 4 and the local count
  // as their counter.
  const ZIRCRSUserLoggingABStorage storage{aPath.c_str(), bPath.c_str(), 0, 4, false, &count};
  const char* active = storage.aPath;
  // The writer callback writes one empty "log" section into whichever file is open.
  ZIRCRSUserLoggingWriteAndCheckABFiles(&storage, &active, [](ZIRCRSFile* file) {
    ZIRCRSFileBeginSection(file, "log");
    ZIRCRSFileEndSection(file);
  });
  drainLoggingQueue();
  // The failed write is not counted, and the active file stays A.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(active, storage.aPath);
  const std::string diagnostics = readFile(inReport("sdk.log"));
  EXPECT_NE(diagnostics.find("] Unable to open log file\n"), std::string::npos) << diagnostics;

  // Restricted by entries without a counter: reported, nothing swapped.
  const ZIRCRSUserLoggingABStorage uncounted{aPath.c_str(), bPath.c_str(), 0, 4, false, nullptr};
  // A storage limited by entries but given no counter is reported as an error and left with A
  // active.
  ZIRCRSUserLoggingCheckAndSwapABFiles(&uncounted, &active, 0);
  EXPECT_EQ(active, storage.aPath);
  EXPECT_NE(readFile(inReport("sdk.log")).find("ERROR [ZIRCRSUserLoggingCheckAndSwapABFiles:"),
            std::string::npos);
  EXPECT_NE(readFile(inReport("sdk.log"))
                .find("] Error: storage has invalid pointer, but is restricted by entry count\n"),
            std::string::npos);
}

}  // namespace zircrs_user_logging_test
