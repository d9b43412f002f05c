// The reports of earlier runs as the next launch finds them: 100 (and 1,000) report directories
// in the active folder, each with the files a run leaves (metadata, binary images, logs, the
// diagnostic log; every third with non-fatal errors, every tenth with a crash's signal and
// exception). "Classify" enumerates the active folder and tells, for each directory, whether it
// holds events and whether it is a crash, against the floor of one readdir pass over the folder
// and every report directory, matching the entries' names. "Read" also opens each report from its
// metadata record (its identifier), against that pass plus reading each metadata file and
// parsing its lines as JSON, the identity's "session_id" among them. Ratio printed at the end.
// Pin it to one core:
//   taskset -c 5 crash_report_directories_bench
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 9> kEventFiles = {
    "exception.clsrecord",          "signal.clsrecord",           "custom_exception_a.clsrecord",
    "custom_exception_b.clsrecord", "metric_kit_fatal.clsrecord", "metric_kit_nonfatal.clsrecord",
    "mach_exception.clsrecord",     "errors_a.clsrecord",         "errors_b.clsrecord"};
constexpr std::array<std::string_view, 5> kCrashFiles = {
    "exception.clsrecord", "mach_exception.clsrecord", "signal.clsrecord",
    "metric_kit_fatal.clsrecord", "custom_fatal.clsrecord"};

struct Counts {
  int reports = 0;
  int withEvents = 0;
  int crashes = 0;
};

void writeRecord(const fs::path& path, const char* section, const char* key, const char* value) {
  ZIRCRSFile file{};
  ZIRCRSFileInitWithPath(&file, path.c_str(), false);
  ZIRCRSFileBeginSection(&file, section);
  ZIRCRSFileBeginObject(&file);
  ZIRCRSFileWriteKeyString(&file, key, value);
  ZIRCRSFileWriteKeyUnsigned(&file, "time", 1'700'000'100);
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileClose(&file);
}

// The metadata record's three first sections as the capture core writes them.
void writeMetadata(const fs::path& path, const std::string& sessionId) {
  std::ofstream(path)
      << "{\"identity\":{\"generator\":\"Zaruvika macOS SDK/10.27.0\",\"display_version\":"
         "\"10.27.0\",\"build_version\":\"10.27.0\",\"started_at\":1700000123,\"session_id\":\""
      << sessionId
      << "\",\"app_quality_session_id\":\"aqs0000000000000000000000000001\",\"install_id\":\"\","
         "\"beta_token\":\"\",\"absolute_log_timestamps\":true}}\n"
         "{\"host\":{\"model\":\"Standard PC\",\"machine\":\"x86_64\",\"cpu\":\"(failed)\","
         "\"os_build_version\":\"6.1.0-13-amd64\",\"os_display_version\":\"6.1.0\",\"platform\":"
         "\"mac\",\"ziruzada_platform\":\"macos\",\"locale\":\"en_US\"}}\n"
         "{\"application\":{\"bundle_id\":\"com.example.vilmo\",\"custom_bundle_id\":null,"
         "\"build_version\":\"45\",\"display_version\":\"2.1\",\"extension_id\":null}}\n"
         "{\"executable\":{\"architecture\":\"x86_64\",\"uuid\":"
         "\"4c4c446d55553144a13283d8693104ca\",\"base\":94000000000000,\"size\":1048576}}\n";
}

// The tree of `reports` reports under a Caches of its own, made once for the whole program.
struct Tree {
  explicit Tree(int reports) {
    std::string path = (fs::temp_directory_path() / "vilmo-bench-reports-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
    root = path;
    setenv("XDG_CACHE_HOME", path.c_str(), 1);
    fileManager = std::make_unique<ZIRCRSFileManager>();
    if (!fileManager->createReportDirectories()) std::abort();
    for (int i = 0; i < reports; ++i) {
      const std::string identifier = ZIRCRSExecutionIdentifierModel().executionID();
      const fs::path report = fs::path(fileManager->activePath()) / identifier;
      fs::create_directories(report);
      writeMetadata(report / "metadata.clsrecord", identifier);
      writeRecord(report / "binary_images.clsrecord", "load", "path", "/usr/lib/libc.so.6");
      writeRecord(report / "log_a.clsrecord", "log", "msg", "6c6f67206c696e65");
      std::ofstream(report / "sdk.log") << "INFO  [start:12] started\n";
      if (i % 3 == 0) writeRecord(report / "errors_a.clsrecord", "error", "domain", "646f6d");
      if (i % 10 == 0) {
        writeRecord(report / "signal.clsrecord", "signal", "name", "SIGSEGV");
        writeRecord(report / "exception.clsrecord", "exception", "name", "6f6f70");
      }
      expected.reports += 1;
      expected.withEvents += (i % 3 == 0 || i % 10 == 0) ? 1 : 0;
      expected.crashes += i % 10 == 0 ? 1 : 0;
    }
  }
  ~Tree() { fs::remove_all(root); }

  fs::path root;
  std::unique_ptr<ZIRCRSFileManager> fileManager;
  Counts expected;
};

const Tree& tree(int reports) {
  static std::map<int, std::unique_ptr<Tree>> made;
  std::unique_ptr<Tree>& found = made[reports];
  if (!found) found = std::make_unique<Tree>(reports);
  return *found;
}

bool checkCounts(benchmark::State& state, const Counts& counts, const Counts& expected) {
  if (counts.reports == expected.reports && counts.withEvents == expected.withEvents &&
      counts.crashes == expected.crashes) {
    return true;
  }
  state.SkipWithError("the reports were told apart wrongly");
  return false;
}

template <typename List> bool isOneOf(const char* name, const List& names) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// Whether a metadata record's identity holds a "session_id", every line of the record parsed as
// JSON (the report keeps all its sections).
bool hasSessionID(std::string_view record) {
  bool found = false;
  for (std::size_t at = 0; at < record.size();) {
    const std::size_t end = std::min(record.find('\n', at), record.size());
    const nlohmann::json line = nlohmann::json::parse(record.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (!line.is_object()) continue;
    const auto identity = line.find("identity");
    if (identity == line.end() || !identity->is_object()) continue;
    const auto session = identity->find("session_id");
    found = found || (session != identity->end() && session->is_string());
  }
  return found;
}

// One readdir pass over the active folder and every report directory in it, each entry's name
// matched against the two lists; with readMetadata, each directory's metadata file read whole and
// parsed.
Counts floorPass(const Tree& tree, bool readMetadata) {
  Counts counts;
  const std::string active = tree.fileManager->activePath();
  DIR* folder = opendir(active.c_str());
  if (folder == nullptr) return counts;
  static char buffer[64 << 10];
  while (const dirent* report = readdir(folder)) {
    if (report->d_name[0] == '.') continue;
    const int descriptor = openat(dirfd(folder), report->d_name, O_RDONLY | O_DIRECTORY);
    if (descriptor < 0) continue;
    if (readMetadata) {
      const int metadata = openat(descriptor, "metadata.clsrecord", O_RDONLY);
      const ssize_t length = metadata < 0 ? -1 : read(metadata, buffer, sizeof buffer);
      if (metadata >= 0) close(metadata);
      if (length <= 0 ||
          !hasSessionID(std::string_view(buffer, static_cast<std::size_t>(length)))) {
        close(descriptor);
        continue;
      }
    }
    DIR* files = fdopendir(descriptor);
    if (files == nullptr) {
      close(descriptor);
      continue;
    }
    bool events = false;
    bool crash = false;
    while (const dirent* file = readdir(files)) {
      if (file->d_name[0] == '.') continue;
      events = events || isOneOf(file->d_name, kEventFiles);
      crash = crash || isOneOf(file->d_name, kCrashFiles);
    }
    closedir(files);
    ++counts.reports;
    counts.withEvents += events ? 1 : 0;
    counts.crashes += crash ? 1 : 0;
  }
  closedir(folder);
  return counts;
}

Counts projectPass(const Tree& tree, bool readMetadata) {
  Counts counts;
  for (const std::string& path : tree.fileManager->activePathContents()) {
    const std::shared_ptr<ZIRCRSInternalReport> report =
        readMetadata ? ZIRCRSInternalReport::reportWithPath(path)
                     : ZIRCRSInternalReport::initWithPath(path, fs::path(path).filename().string());
    if (!report) continue;
    ++counts.reports;
    counts.withEvents += report->hasAnyEvents() ? 1 : 0;
    counts.crashes += report->isCrash() ? 1 : 0;
  }
  return counts;
}

void run(benchmark::State& state, Counts (*pass)(const Tree&, bool), bool readMetadata) {
  const Tree& made = tree(static_cast<int>(state.range(0)));
  Counts counts;
  for (auto _ : state) {
    counts = pass(made, readMetadata);
    benchmark::DoNotOptimize(counts);
  }
  if (checkCounts(state, counts, made.expected)) {
    state.SetItemsProcessed(state.iterations() * made.expected.reports);
  }
}

void Classify_Project(benchmark::State& state) { run(state, projectPass, false); }
void Classify_Floor(benchmark::State& state) { run(state, floorPass, false); }
void Read_Project(benchmark::State& state) { run(state, projectPass, true); }
void Read_Floor(benchmark::State& state) { run(state, floorPass, true); }

}  // namespace

BENCHMARK(Classify_Project)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Classify_Floor)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Read_Project)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Read_Floor)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
