// Record lines written through the buffered record-file writer, as the logging queue writes a
// compacted key-value file (64 "kv" lines of hex texts) and a batch of non-fatal errors (8
// "error" lines with a 32-frame stack), against the floor of the same bytes, already in memory,
// handed to one write. Both sides open the same file truncated, write and close it, each run.
// Ratio printed at the end. Pin it to one core:
//   taskset -c 5 crash_record_bench
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "platform/files.h"

namespace {

constexpr int kKeyValues = 64;
constexpr int kErrors = 8;
constexpr int kFrames = 32;

struct KeyValue {
  std::string key;
  std::string value;
};

// Built once, on the first call, and never freed, so the entries stay valid while exit handlers
// run.
const std::vector<KeyValue>& keyValues() {
  static const auto* const entries = [] {
    auto* made = new std::vector<KeyValue>;
    for (int i = 0; i < kKeyValues; ++i) {
      // Values grow with the index. For example, i = 2 gives "a value the app set, number 15838".
      made->push_back({"custom_key_" + std::to_string(i),
                       "a value the app set, number " + std::to_string(i * 7919)});
    }
    return made;
  }();
  return *entries;
}

// Each frame address is a fixed base plus 0x1000 per error plus 0x4c per frame. For example, error
// 1, frame 2 gives 0x55d4a3c00000 + 0x1000 + 0x98 = 0x55d4a3c01098. Both sides write it in
// decimal.
std::uint64_t frame(int error, int frame) {
  return 0x55d4a3c00000ull + static_cast<std::uint64_t>(error) * 0x1000 +
         static_cast<std::uint64_t>(frame) * 0x4c;
}

// The floor's bytes, made without the writer: what the record format says the lines are.
std::string hexOf(const std::string& text) {
  // Each byte becomes two lowercase digits, high nibble first. For example, 'k' (0x6b) becomes
  // "6b".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

// These are the bytes the writer's output must equal. The check comes after the timed loop.
std::string keyValueLines() {
  std::string lines;
  for (const KeyValue& entry : keyValues()) {
    lines += "{\"kv\":{\"key\":\"" + hexOf(entry.key) + "\",\"value\":\"" + hexOf(entry.value) +
             "\"}}\n";
  }
  return lines;
}

std::string errorLines() {
  std::string lines;
  for (int e = 0; e < kErrors; ++e) {
    // The code is written as "-" followed by the positive number, to match the writer's signed
    // value -(1000 + e).
    lines += "{\"error\":{\"domain\":\"" + hexOf("com.example.vilmo.ErrorDomain") +
             "\",\"code\":-" + std::to_string(1000 + e) +
             ",\"time\":" + std::to_string(1700000000 + e) + ",\"stacktrace\":[";
    for (int f = 0; f < kFrames; ++f) {
      // Every frame but the first is preceded by a comma.
      if (f > 0) lines += ",";
      lines += std::to_string(frame(e, f));
    }
    lines += "]}}\n";
  }
  return lines;
}

// The calls follow keyValueLines line for line. One section is written per entry, and both texts
// go through the writer's hex form.
void writeKeyValues(ZIRCRSFile* file) {
  for (const KeyValue& entry : keyValues()) {
    ZIRCRSFileBeginSection(file, "kv");
    ZIRCRSFileBeginObject(file);
    ZIRCRSFileWriteKeyHexString(file, "key", entry.key.c_str());
    ZIRCRSFileWriteKeyHexString(file, "value", entry.value.c_str());
    ZIRCRSFileEndObject(file);
    ZIRCRSFileEndSection(file);
  }
}

void writeErrors(ZIRCRSFile* file) {
  for (int e = 0; e < kErrors; ++e) {
    ZIRCRSFileBeginSection(file, "error");
    ZIRCRSFileBeginObject(file);
    ZIRCRSFileWriteKeyHexString(file, "domain", "com.example.vilmo.ErrorDomain");
    ZIRCRSFileWriteKeySigned(file, "code", -(1000 + e));
    ZIRCRSFileWriteKeyUnsigned(file, "time", 1700000000 + e);
    // The key is written alone, then the frames follow as an array of unsigned values.
    ZIRCRSFileWriteKey(file, "stacktrace");
    ZIRCRSFileBeginArray(file);
    for (int f = 0; f < kFrames; ++f) ZIRCRSFileAppendUnsigned(file, frame(e, f));
    ZIRCRSFileEndArray(file);
    ZIRCRSFileEndObject(file);
    ZIRCRSFileEndSection(file);
  }
}

const std::string& recordPath() {
  // mkdtemp replaces the X's in place, giving one fresh folder per process. The path is never
  // freed, so the exit handler can still read it.
  static const std::string* const path = [] {
    std::string folder = (platform::temporaryDirectory() / "vilmo-crash-record-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    return new std::string(folder + "/record.clsrecord");
  }();
  // Registered once, on the first call. At exit it removes the folder together with the record
  // inside it.
  static const bool removedAtExit = [] {
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(*path).parent_path()); });
    return true;
  }();
  (void)removedAtExit;
  return *path;
}

std::string fileContents() {
  std::ifstream file(recordPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeThroughTheWriter(benchmark::State& state, void (*lines)(ZIRCRSFile*),
                           const std::string& expected) {
  // Each iteration opens, writes and closes the same path, so the file left after the loop holds
  // exactly one run's bytes.
  for (auto _ : state) {
    ZIRCRSFile file;
    if (!ZIRCRSFileInitWithPathMode(&file, recordPath().c_str(), false, true)) {
      state.SkipWithError("open failed");
      break;
    }
    lines(&file);
    ZIRCRSFileClose(&file);
  }
  // The contents are read back outside the timed loop. A mismatch marks the run skipped rather
  // than reporting a time for different bytes.
  if (fileContents() != expected) state.SkipWithError("the writer wrote other bytes");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
}

void writeInOneCall(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // O_TRUNC starts each run on an empty file, just as the writer side does.
    int fd = ::open(recordPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure, the same as a failed open.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
  }
  if (fileContents() != bytes) state.SkipWithError("the floor wrote other bytes");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void KeyValues_Project(benchmark::State& state) {
  // The expected bytes are built once, before the timed loop starts.
  writeThroughTheWriter(state, writeKeyValues, keyValueLines());
}

void KeyValues_Floor(benchmark::State& state) { writeInOneCall(state, keyValueLines()); }

void Errors_Project(benchmark::State& state) {
  writeThroughTheWriter(state, writeErrors, errorLines());
}

void Errors_Floor(benchmark::State& state) { writeInOneCall(state, errorLines()); }

}  // namespace

BENCHMARK(KeyValues_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(KeyValues_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Errors_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Errors_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// runWithRatios runs the registered benches and ends the report with the ratios.
int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
