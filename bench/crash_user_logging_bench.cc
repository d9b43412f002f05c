// User logging of the current report as the public interface records it, each record through to
// its file (the call returns once the logging queue has written it), against the floor: the same
// record line appended with one buffered record-file write of its own.
//   KeyValue: one custom key set (`ZIRCRSUserLoggingRecordUserKeyValue`), compactions included;
//   its floor removes its file as often as the product compacts, so that both files stay small.
//   Log: one log message (`ZIRCRSLog`), rotations between its two files included; its floor
//   reads the time of day as the product does and removes its file once it passes the same
//   limit.
// Ratio printed at the end. Pin it to one core:
//   taskset -c 5 crash_user_logging_bench
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSUserLogging.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "platform/dispatch.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace {

constexpr const char* kKey = "custom_key";
constexpr const char* kValue = "a value the app set, number 7919";
// Incremental entries between two compactions of the product.
constexpr int kEntriesPerCompaction = 64;

// The current report, set up once for the program as the reporter sets it up at start.
const std::filesystem::path& reportFolder() {
  static const std::filesystem::path* const folder = [] {
    static auto* const home = new testing_support::TemporaryHome;
    home->useBundle();
    auto* report = new std::filesystem::path(home->path() / "reports" / "active" / "report-1");
    std::filesystem::create_directories(*report);
    ZIRCRSContextInitData initData;
    initData.rootPath = report->string();
    initData.previouslyCrashedFileRootPath = home->path().string();
    initData.maxKeyValues = 64;
    initData.maxLogSize = 64000;
    initData.maxCustomExceptions = 8;
    if (!ZIRCRSContextInitialize(&initData) || !ZIRCRSContextIsInitialized()) std::abort();
    std::atexit([] { delete home; });
    return report;
  }();
  return *folder;
}

std::string fileContents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeKeyValueLine(ZIRCRSFile* file) {
  ZIRCRSFileBeginSection(file, "kv");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyHexString(file, "key", kKey);
  ZIRCRSFileWriteKeyHexString(file, "value", kValue);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

void KeyValue_Project(benchmark::State& state) {
  reportFolder();
  const std::optional<std::string_view> key = kKey;
  const platform::Value value(kValue);
  for (auto _ : state) ZIRCRSUserLoggingRecordUserKeyValue(key, value);
  ZIRCRSContextLoggingQueue()->sync([] {});
  const auto entries = ZIRCRSUserLoggingGetCompactedKVEntries(
      &_zircrs_context.readonly->logging.userKVStorage, true);
  if (!entries || (*entries)[kKey] != platform::Value(kValue)) {
    state.SkipWithError("the key was not recorded");
  }
}

void KeyValue_Floor(benchmark::State& state) {
  const std::string path = (reportFolder() / "floor_kv.clsrecord").string();
  std::filesystem::remove(path);
  int entries = 0;
  for (auto _ : state) {
    ZIRCRSFile file;
    if (!ZIRCRSFileInitWithPath(&file, path.c_str(), true)) {
      state.SkipWithError("open failed");
      break;
    }
    writeKeyValueLine(&file);
    ZIRCRSFileClose(&file);
    if (++entries == kEntriesPerCompaction) {
      std::filesystem::remove(path);
      entries = 0;
    }
  }
  ZIRCRSFile file;
  ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, true);
  writeKeyValueLine(&file);
  ZIRCRSFileClose(&file);
  if (fileContents(path) != "{\"kv\":{\"key\":\"637573746f6d5f6b6579\",\"value\":\"612076616c7565"
                            "2074686520617070207365742c206e756d6265722037393139\"}}\n") {
    state.SkipWithError("the floor wrote another line");
  }
}

constexpr const char* kLogMessage = "a line the app logged, number 7919";
constexpr const char* kLogMessageHex =
    "61206c696e652074686520617070206c6f676765642c206e756d6265722037393139";
// The log size limit of the report set up above.
constexpr std::uint64_t kLogLimit = 64000;

// Every log line up to its time.
std::string logLinePrefix() {
  return std::string("{\"log\":{\"msg\":\"") + kLogMessageHex + "\",\"time\":";
}

void Log_Project(benchmark::State& state) {
  reportFolder();
  for (auto _ : state) ZIRCRSLog(kLogMessage);
  ZIRCRSContextLoggingQueue()->sync([] {});
  const std::string contents = fileContents(_zircrs_context.writable->logging.activeUserLogPath);
  if (contents.find(logLinePrefix()) == std::string::npos) {
    state.SkipWithError("the message was not recorded");
  }
}

void Log_Floor(benchmark::State& state) {
  const std::string path = (reportFolder() / "floor_log.clsrecord").string();
  std::filesystem::remove(path);
  for (auto _ : state) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                       static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    ZIRCRSFile file;
    if (!ZIRCRSFileInitWithPath(&file, path.c_str(), true)) {
      state.SkipWithError("open failed");
      break;
    }
    ZIRCRSFileBeginSection(&file, "log");
    ZIRCRSFileBeginObject(&file);
    ZIRCRSFileWriteKeyHexString(&file, "msg", kLogMessage);
    ZIRCRSFileWriteKeyUnsigned(&file, "time", milliseconds);
    ZIRCRSFileEndObject(&file);
    ZIRCRSFileEndSection(&file);
    std::uint64_t size = 0;
    ZIRCRSFileCloseWithOffset(&file, &size);
    if (size > kLogLimit) std::filesystem::remove(path);
  }
  // Empty only when the last line filled the file up.
  const std::string contents = fileContents(path);
  if (!contents.empty() && contents.find(logLinePrefix()) == std::string::npos) {
    state.SkipWithError("the floor wrote another line");
  }
}

}  // namespace

BENCHMARK(KeyValue_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(KeyValue_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Log_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Log_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
