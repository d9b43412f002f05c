// The crash reporter's start-up, from the start of the launch sequence until the reports of
// earlier runs are handed over to the event transport (stored by it, their directories gone):
// "Launch_Project" with four stored reports (each a metadata record and a non-fatal error
// record, the most the start-up keeps), with collection on and fresh cached settings (no
// download); the transport stores the events on disk and uploads nothing. The floor
// "Launch_Floor" is the least code doing the same file work with the C++ library alone: it
// makes this run's report directory with the same record files, and for each stored report
// reads its files, writes their bytes as one file into a store directory and removes the
// report. "LaunchWithoutReports" is the product's launch with nothing to hand over, for
// telling the fixed cost of a launch from the cost per report.
//
// "LaunchWithPendingReports/N" is a launch with N reports of a real crash pending (made once by
// a child of this program that starts the crash reporter and writes through a null pointer), to
// the end of the launch's work: each report processed (its frames named from the images'
// symbol tables), packaged and stored by the transport, and what every launch does in the
// background besides (the record of its loaded images); N = 0 is the same launch with none.
// Each launch is a process of its own (this program again), so that its processor time, all
// threads, is the iteration's (manual) time and its peak resident memory is its own
// ("peak_rss_kB"); "min" is reported beside the median. What N reports add is their ratio to
// N = 0, which bench/pending_reports_launch_ratios.py works out from the JSON output.
//
// "ProcessPendingReports_Project/N" is the product's own work on N copies of that report, each
// run a process of its own timed by the processor time of that work alone: the processing that
// names their frames (the run's one map of loaded images, the image files' symbol tables, the
// demangler) and the package the transport would carry, written to a file. The first report finds
// nothing read yet, as the first of a launch does. "ProcessPendingReports_Floor/N" is the least
// code doing that work with the C and C++ libraries, the JSON library and ICU: it reads the
// record files' lines, finds each frame's image by the binary-image lines and its file by build id
// among the loaded images, names the frames in one pass over each file's symbol table (keeping
// what a file answered for the run, as the product does), demangles them, writes the named frames
// beside the record, and writes the files into one package in the order the product sends them
// (their names sorted as a collator that ignores case sorts them).
//
// Ratios printed at the end. Pin it to one core, the repetitions of the two sides interleaved,
// so that a change in the machine's load falls on both:
//   taskset -c 5 crash_startup_bench --benchmark_enable_random_interleaving=true
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unicode/coll.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORUploadCoordinator.h"
#include "bench/ratio_reporter.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSAnalyticsManager.h"
#include "crash/reports/managers/ZIRCRSContextManager.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/reports/managers/ZIRCRSReportManager.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/models/ZIRCRSReportAdapter.h"
#include "crash/reports/processing/ZIRCRSProcessReportOperation.h"
#include "crash/reports/processing/ZIRCRSSymbolResolver.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "platform/clock.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppID = "1:123:mac:abc";
constexpr int kStoredReports = 4;

// The installations service answering at once: the identity refresh of each upload costs the
// same in every run.
class AnsweringInstallations : public ZIRCRSInstallationsSource {
 public:
  void authTokenWithCompletion(ZIRInstallations::AuthTokenCompletion completion) override {
    completion(std::make_shared<ZIRInstallationsAuthTokenResult>(
                   "auth-token-1", platform::Date::fromTimeIntervalSince1970(2e9)),
               nullptr);
  }
  void installationIDWithCompletion(ZIRInstallations::IDCompletion completion) override {
    completion(std::string("installation-id-1"), nullptr);
  }
};

// The home a child launch of this program runs in, given on its command line: the parent has
// planted what the launch is to find there.
fs::path& givenHome() {
  static fs::path given;
  return given;
}

fs::path makeTemporaryFolder() {
  std::string path = (fs::temp_directory_path() / "vilmo-bench-crash-startup-XXXXXX").string();
  if (mkdtemp(path.data()) == nullptr) std::abort();
  return path;
}

// A home of its own for the whole program (or the one it was given), set before anything reads
// the per-user places; the transport's store loaded, its uploader not.
struct Home {
  Home() {
    owned = givenHome().empty();
    root = owned ? makeTemporaryFolder() : givenHome();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    RDTCOREvent::load();
    RDTCORFlatFileStorage::load();
  }
  ~Home() {
    if (owned) fs::remove_all(root);
  }
  fs::path root;
  bool owned = true;
};

Home& home() {
  static Home made;
  return made;
}

// One launch's collaborators, wired as the crash reporter's creation wires them.
struct Launch {
  Launch() {
    home();
    fileManager = std::make_shared<ZIRCRSFileManager>();
    appIDModel = ZIRCRSApplicationIdentifierModel::init();
    if (!appIDModel || !fileManager->createReportDirectories()) std::abort();
    settings = std::make_shared<ZIRCRSSettings>(fileManager, appIDModel);
    // Fresh settings from an earlier launch: no download.
    fs::create_directories(fileManager->settingsDirectoryPath());
    std::ofstream(fileManager->settingsFilePath())
        << R"({"settings_version":3,"cache_duration":86400,"features":{"collect_reports":true}})";
    settings->cacheSettingsWithReroraAppID(
        kAppID, platform::Clock::current().now().timeIntervalSinceReferenceDate());
    if (settings->isCacheExpired()) std::abort();

    data.reroraAppID = kAppID;
    data.reroraTransport = RDTCORTransport::initWithMappingID("1206", {}, RDTCORTargetCSH);
    data.installIDModel = std::make_shared<ZIRCRSInstallIdentifierModel>(
        std::static_pointer_cast<ZIRCRSInstallationsSource>(
            std::make_shared<AnsweringInstallations>()));
    data.fileManager = fileManager;
    data.settings = settings;
    data.dataArbiter =
        std::make_shared<ZIRCRSDataCollectionArbiter>(nullptr, platform::Dictionary{});
    data.dispatchQueue = platform::Queue::serial("com.rerora.ziruzada.zaruvika.startup");
    data.operationQueue = std::make_shared<platform::OperationQueue>();
    data.operationQueue->setMaxConcurrentOperationCount(1);
    data.operationQueue->setName("com.rerora.ziruzada.zaruvika.mac.work-queue");
    data.operationQueue->setUnderlyingQueue(data.dispatchQueue);
    data.contextManager = std::make_shared<ZIRCRSContextManager>();
    data.appIDModel = appIDModel;
    data.executionIDModel = std::make_shared<ZIRCRSExecutionIdentifierModel>();
    manager = ZIRCRSReportManager::initWithManagerData(
        data,
        std::make_shared<ZIRCRSExistingReportManager>(data,
                                                      std::make_shared<ZIRCRSReportUploader>(data)),
        ZIRCRSAnalyticsManager::initWithAnalytics(nullptr));
  }

  void storeReports(int count) const { storeReportsIn(fileManager->activePath(), count); }

  // Reports of earlier runs in the active reports, the newest last.
  static void storeReportsIn(const fs::path& active, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "00000000000000000000000000000" + std::to_string(100 + i);
      const fs::path folder = active / id;
      fs::create_directories(folder);
      std::ofstream(folder / kZIRCRSMetadataFile)
          << "{\"identity\":{\"generator\":\"Zaruvika macOS SDK/10.27.0\",\"display_version\":"
             "\"10.27.0\",\"build_version\":\"10.27.0\",\"started_at\":"
          << 1'700'000'000 + i << ",\"session_id\":\"" << id
          << "\",\"install_id\":\"\",\"absolute_log_timestamps\":true}}\n"
             "{\"host\":{\"model\":\"Standard PC\",\"machine\":\"x86_64\",\"platform\":\"mac\","
             "\"os_display_version\":\"6.1.0\",\"locale\":\"en_US\"}}\n"
             "{\"application\":{\"bundle_id\":\"com.example.vilmo\",\"build_version\":\"45\","
             "\"display_version\":\"2.1\"}}\n";
      std::ofstream(folder / "errors_a.clsrecord")
          << "{\"error\":{\"domain\":\"com.example.vilmo.sync\",\"code\":7,\"time\":1700000100,"
             "\"stacktrace\":[4096,8192,12288]}}\n";
    }
  }

  // Only this run's report is left: the earlier ones went through processing and prepared and
  // were removed there once the transport had stored them. A folder's link count is two and one
  // for each folder in it: three looks at the counts tell, at a fraction of the listings' cost,
  // whether every report folder has gone, and the listings (a stray file would not show in the
  // counts) are made only once they have.
  bool handedOver() const {
    return foldersIn(fileManager->activePath()) == 1 &&
           foldersIn(fileManager->processingPath()) == 0 &&
           foldersIn(fileManager->preparedPath()) == 0 &&
           entriesIn(fileManager->activePath()) == 1 &&
           entriesIn(fileManager->processingPath()) == 0 &&
           entriesIn(fileManager->preparedPath()) == 0;
  }

  static long foldersIn(const std::string& folder) {
    struct stat status {};
    return ::stat(folder.c_str(), &status) == 0 ? static_cast<long>(status.st_nlink) - 2 : -1;
  }

  static int entriesIn(const std::string& folder) {
    int entries = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      ++entries;
    }
    return entries;
  }

  std::shared_ptr<ZIRCRSFileManager> fileManager;
  std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel;
  std::shared_ptr<ZIRCRSSettings> settings;
  ZIRCRSManagerData data;
  std::shared_ptr<ZIRCRSReportManager> manager;
};

// From the start of start-up until it resolved (on the main queue, after the work queue ran
// what it was given) and the transport has taken every stored report.
void runLaunches(benchmark::State& state, int storedReports) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Launch> launch(std::in_place);
    fs::remove_all(launch->fileManager->activePath());
    if (!launch->fileManager->createReportDirectories()) std::abort();
    launch->storeReports(storedReports);
    state.ResumeTiming();

    const ZBLPromisePtr started = launch->manager->startWithProfiling();
    if (!platform::RunLoop::runUntil([&] { return !started->isPending(); }, 60)) {
      state.SkipWithError("start-up did not finish");
      break;
    }
    // Polled without the run loop's pause between looks; the main queue keeps its turns.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!launch->handedOver()) {
      if (platform::RunLoop::drain() == 0) std::this_thread::yield();
      if (std::chrono::steady_clock::now() > giveUp) break;
    }
    if (!launch->handedOver()) {
      std::string left;
      for (const auto& entry : fs::recursive_directory_iterator(
               fs::path(launch->fileManager->activePath()).parent_path())) {
        left += entry.path().string() + "\n";
      }
      state.SkipWithError(("reports were not handed over:\n" + left).c_str());
      break;
    }

    state.PauseTiming();
    const platform::Value* running = started->value().asValue();
    if (running == nullptr || !running->boolValue()) state.SkipWithError("start-up failed");
    launch->data.operationQueue->waitUntilAllOperationsAreFinished();
    launch->data.dispatchQueue->sync([] {});
    launch.reset();
    state.ResumeTiming();
  }
  state.counters["reports"] = storedReports;
}

void Launch_Project(benchmark::State& state) { runLaunches(state, kStoredReports); }
void LaunchWithoutReports(benchmark::State& state) { runLaunches(state, 0); }

// The names of the files a launch leaves in this run's report directory, taken from one real
// launch, so that the floor makes as many.
struct CurrentReport {
  fs::path activePath;
  std::vector<std::string> fileNames;
};

const CurrentReport& currentReport() {
  static const CurrentReport made = [] {
    CurrentReport found;
    Launch launch;
    found.activePath = launch.fileManager->activePath();
    fs::remove_all(launch.fileManager->activePath());
    if (!launch.fileManager->createReportDirectories()) std::abort();
    const ZBLPromisePtr started = launch.manager->startWithProfiling();
    if (!platform::RunLoop::runUntil([&] { return !started->isPending(); }, 60)) std::abort();
    launch.data.operationQueue->waitUntilAllOperationsAreFinished();
    launch.data.dispatchQueue->sync([] {});
    for (const auto& report : fs::directory_iterator(launch.fileManager->activePath())) {
      for (const auto& file : fs::directory_iterator(report.path())) {
        if (file.is_regular_file()) found.fileNames.push_back(file.path().filename().string());
      }
    }
    if (found.fileNames.empty()) std::abort();
    return found;
  }();
  return made;
}

void Launch_Floor(benchmark::State& state) {
  const std::vector<std::string>& recordFiles = currentReport().fileNames;
  // The project's own place for reports, with nothing of the project running.
  const fs::path active = currentReport().activePath;
  const fs::path root = home().root / "floor";
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::remove_all(active);
    fs::create_directories(active);
    Launch::storeReportsIn(active, kStoredReports);
    std::vector<fs::path> stored;
    for (const auto& entry : fs::directory_iterator(active)) stored.push_back(entry.path());
    const fs::path store = root / "store";
    state.ResumeTiming();

    const fs::path current = active / ("current-" + std::to_string(run++));
    fs::create_directories(current);
    for (const std::string& name : recordFiles) std::ofstream(current / name) << '\n';
    fs::create_directories(store);
    int event = 0;
    for (const fs::path& report : stored) {
      std::string bytes;
      for (const auto& file : fs::directory_iterator(report)) {
        std::ifstream in(file.path(), std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      std::ofstream(store / std::to_string(event++), std::ios::binary) << bytes;
      fs::remove_all(report);
    }
    benchmark::DoNotOptimize(event);
  }
  state.counters["reports"] = kStoredReports;
}

// ---- A launch with a crash report of an earlier run pending, each launch a process of its own.

constexpr const char* kHomeArgument = "--home=";
constexpr const char* kCrashChild = "--crash-once-started";
constexpr const char* kLaunchChild = "--launch-once";

// Out of line, so that the report names the function it happened in.
[[gnu::noinline]] void crashStartupBenchFault() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

// The crash child: the crash reporter's start-up in the given home, then a fault, which the
// capture core records as the report the launches find pending.
int crashOnceStarted() {
  Launch launch;
  const ZBLPromisePtr started = launch.manager->startWithProfiling();
  if (!platform::RunLoop::runUntil([&] { return !started->isPending(); }, 60)) return 2;
  launch.data.operationQueue->waitUntilAllOperationsAreFinished();
  crashStartupBenchFault();
  return 3;
}

// The process's processor time so far, all threads, in microseconds.
long processorMicroseconds(rusage* usage) {
  getrusage(RUSAGE_SELF, usage);
  return (usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) * 1'000'000L + usage->ru_utime.tv_usec +
         usage->ru_stime.tv_usec;
}

// The line a child leaves for its parent: the processor time since the given moment and the peak
// resident memory.
void printUsage(long sinceMicroseconds) {
  rusage usage{};
  const long cpuMicroseconds = processorMicroseconds(&usage) - sinceMicroseconds;
  std::printf("cpu_us=%ld peak_kB=%ld\n", cpuMicroseconds, usage.ru_maxrss);
  std::fflush(stdout);
}

// The launch child: the crash reporter's start-up in the given home until every pending report
// is handed over; then what the process used, all threads, as one line for the parent.
int launchOnce() {
  Launch launch;
  const ZBLPromisePtr started = launch.manager->startWithProfiling();
  if (!platform::RunLoop::runUntil([&] { return !started->isPending(); }, 60)) return 2;
  // Waited for with the run loop's pause between looks: a busy wait would count as the
  // launch's own processor time, the more the longer its work takes. The folders are listed
  // only once the work queue is empty (no report is handed over before), since a look at them
  // costs a tenth of a millisecond or so, also the waiter's and not the launch's.
  if (!platform::RunLoop::runUntil(
          [&] {
            return launch.data.operationQueue->operationCount() == 0 && launch.handedOver();
          },
          60)) {
    return 3;
  }
  // What every launch starts in the background, whatever it finds pending, is the launch's too:
  // a launch with nothing to hand over would otherwise end partway through its list of loaded
  // images, and one with reports after it, counting work that has nothing to do with them.
  launch.data.operationQueue->waitUntilAllOperationsAreFinished();
  launch.data.dispatchQueue->sync([] {});
  for (const auto& queue : {ZIRCRSContextBinaryImageQueue(), ZIRCRSContextLoggingQueue(),
                            ZIRCRSContextExceptionQueue()}) {
    if (queue) queue->sync([] {});
  }
  // So is what the store does after the last report left (the event published) and what that
  // sets going in the upload coordinator (its look at the network before a forced upload, which
  // asks again on the same queue): counted whole, not as far as it got by the time of the count.
  RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
  for (int hop = 0; hop < 2; ++hop) {
    RDTCORUploadCoordinator::sharedInstance()->coordinationQueue()->sync([] {});
  }
  printUsage(0);
  // What the launch left running ends with the process, in both runs alike.
  std::_Exit(0);
}

// The report a crash left, and where in a home it lies.
struct PendingReport {
  fs::path crashHome;
  fs::path report;
  fs::path activeInHome;
};

fs::path thisProgram() { return fs::read_symlink("/proc/self/exe"); }

const PendingReport& pendingReport() {
  static const PendingReport made = [] {
    PendingReport found;
    // Inside this program's own home, which goes when it ends.
    found.crashHome = home().root / "crashed";
    fs::create_directories(found.crashHome);
    testing_support::RunningChild child(thisProgram(),
                                        {kCrashChild, kHomeArgument + found.crashHome.string()});
    if (child.waitForExit(120) != -1) {
      std::fprintf(stderr, "the crash child did not crash:\n%s\n", child.output().c_str());
      std::abort();
    }
    for (const auto& entry : fs::recursive_directory_iterator(found.crashHome)) {
      if (entry.path().filename() == "signal.clsrecord") found.report = entry.path().parent_path();
    }
    if (found.report.empty()) std::abort();
    found.activeInHome = fs::relative(found.report.parent_path(), found.crashHome);
    return found;
  }();
  return made;
}

// What a child run of this program used, from the line it printed last: its processor time in
// seconds, all threads, and its peak resident memory.
std::pair<double, long> usageOfChild(const std::vector<std::string>& arguments) {
  testing_support::RunningChild child(thisProgram(), arguments);
  const std::optional<int> status = child.waitForExit(120);
  long cpuMicroseconds = -1;
  long peakKilobytes = -1;
  const std::string output = child.output();
  const std::size_t line = output.rfind("cpu_us=");
  if (status != 0 || line == std::string::npos ||
      std::sscanf(output.c_str() + line, "cpu_us=%ld peak_kB=%ld", &cpuMicroseconds,
                  &peakKilobytes) != 2) {
    std::fprintf(stderr, "the child run failed:\n%s\n", output.c_str());
    std::abort();
  }
  return {static_cast<double>(cpuMicroseconds) / 1e6, peakKilobytes};
}

// One launch in a fresh home, with that many copies of the crash report planted there.
std::pair<double, long> launchInAProcess(int reports) {
  const PendingReport& pending = pendingReport();
  const fs::path root = makeTemporaryFolder();
  const fs::path active = root / pending.activeInHome;
  fs::create_directories(active);
  for (int i = 0; i < reports; ++i) {
    // Folders of runs of their own; the newest is the crash's own.
    std::string name = pending.report.filename().string();
    name.replace(name.size() - 2, 2, std::to_string(10 + i));
    fs::copy(pending.report, active / name, fs::copy_options::recursive);
  }
  const auto usage = usageOfChild({kLaunchChild, kHomeArgument + root.string()});
  fs::remove_all(root);
  return usage;
}

void LaunchWithPendingReports(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    const auto [cpuSeconds, peakKilobytes] = launchInAProcess(static_cast<int>(state.range(0)));
    state.SetIterationTime(cpuSeconds);
    peak += static_cast<double>(peakKilobytes);
  }
  state.counters["peak_rss_kB"] = peak / static_cast<double>(state.iterations());
}

double smallest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// One launch an iteration, each timed by its own processor time; fifteen of them for each count: a
// shared machine spreads single launches by a third.
BENCHMARK(LaunchWithPendingReports)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ComputeStatistics("min", smallest)
    ->Unit(benchmark::kMillisecond);

// ---- The own work of pending reports, the product's and its floor's, each run a process of its
// own: its first report finds nothing read yet, as at a launch, and later ones what the run has
// read, as the later reports of a launch.

constexpr const char* kProcessChild = "--process-reports=";
constexpr const char* kFloorArgument = "--floor";
constexpr const char* kReportArgument = "--report=";

// The product: each report processed (its frames named) and packaged as the transport would carry
// it, the package written to a file.
void processReportsWithProject(const std::vector<fs::path>& reports, const fs::path& packages) {
  int written = 0;
  for (const fs::path& report : reports) {
    const auto internal = ZIRCRSInternalReport::initWithPath(report.string());
    if (!internal) std::abort();
    ZIRCRSProcessReportOperation(internal, std::make_shared<ZIRCRSSymbolResolver>()).start();
    // With the installation's identity, as a launch has it by then.
    const auto adapter = ZIRCRSReportAdapter::initWithPathAndInstallID(
        report.string(), kAppID, std::string("installation-id-1"), std::string("installation-id-1"),
        std::string("auth-token-1"));
    const platform::Data package = adapter->transportBytes();
    std::ofstream(packages / std::to_string(written++), std::ios::binary)
        .write(reinterpret_cast<const char*>(package.bytes()),
               static_cast<std::streamsize>(package.length()));
  }
}

// The floor's loaded images: build id text (its first 16 bytes in hex, as the records have it)
// to the image's file, made once for the run as the product's map is.
const std::map<std::string, std::string>& floorLoadedImages() {
  static const std::map<std::string, std::string> images = [] {
    std::map<std::string, std::string> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
          auto* found = static_cast<std::map<std::string, std::string>*>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& note = info->dlpi_phdr[i];
            if (note.p_type != PT_NOTE) continue;
            const auto* at = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + note.p_vaddr);
            const std::uint8_t* end = at + note.p_memsz;
            const std::size_t align = note.p_align == 8 ? 8 : 4;
            while (at + sizeof(ElfW(Nhdr)) <= end) {
              const auto* header = reinterpret_cast<const ElfW(Nhdr)*>(at);
              const std::uint8_t* descriptor =
                  at + ((sizeof(ElfW(Nhdr)) + header->n_namesz + align - 1) & ~(align - 1));
              if (header->n_type == NT_GNU_BUILD_ID && descriptor + header->n_descsz <= end) {
                char text[33] = {};
                for (std::size_t b = 0; b < 16; ++b) {
                  std::snprintf(text + 2 * b, 3, "%02x", b < header->n_descsz ? descriptor[b] : 0);
                }
                found->emplace(text, *info->dlpi_name != 0 ? info->dlpi_name : "/proc/self/exe");
                return 0;
              }
              at = descriptor + ((header->n_descsz + align - 1) & ~(align - 1));
            }
          }
          return 0;
        },
        &found);
    return found;
  }();
  return images;
}

// What the floor's image files answered in this run: file, then offset from the image's start,
// to the function holding it and the function's offset; none when nothing holds it.
struct FloorSymbol {
  std::string name;
  std::uint64_t start;
};
using FloorAnswers = std::map<std::uint64_t, std::optional<FloorSymbol>>;
std::map<std::string, FloorAnswers>& floorAnswers() {
  static std::map<std::string, FloorAnswers> answers;
  return answers;
}

// Answers the offsets the file has not answered yet in one pass over its symbol table (".symtab",
// else ".dynsym"): each offset is held by the nearest function below it that reaches it.
void floorAnswer(const std::string& path, std::vector<std::uint64_t> offsets) {
  FloorAnswers& answers = floorAnswers()[path];
  std::erase_if(offsets, [&](std::uint64_t offset) { return answers.contains(offset); });
  if (offsets.empty()) return;
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  for (const std::uint64_t offset : offsets) answers[offset];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Read with plain reads: only the headers, the table and the names that answer.
  const auto readAt = [fd](std::uint64_t at, void* into, std::size_t length) {
    return pread(fd, into, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
  };
  ElfW(Ehdr) elf{};
  std::vector<ElfW(Phdr)> programs;
  std::vector<ElfW(Shdr)> sections;
  if (readAt(0, &elf, sizeof elf)) {
    programs.resize(elf.e_phnum);
    sections.resize(elf.e_shnum);
  }
  if (!readAt(elf.e_phoff, programs.data(), programs.size() * sizeof(ElfW(Phdr))) ||
      !readAt(elf.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr)))) {
    close(fd);
    return;
  }
  // The address the image's start has in the file: its lowest loadable segment's.
  std::uint64_t lowest = UINT64_MAX;
  for (const ElfW(Phdr) & program : programs) {
    if (program.p_type == PT_LOAD) {
      lowest = std::min<std::uint64_t>(lowest, program.p_vaddr - program.p_offset);
    }
  }
  const ElfW(Shdr)* table = nullptr;
  for (const ElfW(Shdr) & section : sections) {
    if (section.sh_type == SHT_SYMTAB || (table == nullptr && section.sh_type == SHT_DYNSYM)) {
      table = &section;
    }
  }
  std::vector<ElfW(Sym)> symbols(table != nullptr ? table->sh_size / sizeof(ElfW(Sym)) : 0);
  if (table == nullptr ||
      !readAt(table->sh_offset, symbols.data(), symbols.size() * sizeof(ElfW(Sym)))) {
    close(fd);
    return;
  }
  std::vector<const ElfW(Sym)*> holders(offsets.size());
  for (const ElfW(Sym) & symbol : symbols) {
    if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0) continue;
    const std::uint64_t at = symbol.st_value - lowest;
    const std::uint64_t reach = std::max<std::uint64_t>(symbol.st_size, 1);
    for (auto held = std::lower_bound(offsets.begin(), offsets.end(), at);
         held != offsets.end() && *held - at < reach; ++held) {
      const ElfW(Sym)*& holder = holders[held - offsets.begin()];
      if (holder == nullptr || symbol.st_value >= holder->st_value) holder = &symbol;
    }
  }
  const std::uint64_t names = sections[table->sh_link].sh_offset;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (holders[i] == nullptr) continue;
    std::string name;
    char piece[256];
    for (std::uint64_t at = names + holders[i]->st_name;; at += sizeof piece) {
      const ssize_t got = pread(fd, piece, sizeof piece, static_cast<off_t>(at));
      if (got <= 0) break;
      const auto* end = static_cast<const char*>(std::memchr(piece, '\0', got));
      name.append(piece, end != nullptr ? end - piece : got);
      if (end != nullptr) break;
    }
    answers[offsets[i]] = FloorSymbol{std::move(name), holders[i]->st_value - lowest};
  }
  close(fd);
}

// The floor: each report's records read as JSON lines, each frame's image found by the
// binary-image lines and its file by build id among the loaded images, the frames named from the
// files' symbol tables and demangled, written beside the record, and the report's files written
// as one package.
void processReportsWithFloor(const std::vector<fs::path>& reports, const fs::path& packages) {
  const auto linesOf = [](const fs::path& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
  };
  int written = 0;
  for (const fs::path& report : reports) {
    struct Entry {
      std::uint64_t base, size;
      std::string file, library;
    };
    std::vector<Entry> entries;
    for (const auto& line : linesOf(report / "binary_images.clsrecord")) {
      const auto load = line.find("load");
      if (load == line.end() || !load->contains("base") || !(*load)["base"].is_number_unsigned() ||
          !load->contains("size") || !(*load)["size"].is_number_unsigned()) {
        continue;
      }
      const auto text = [&load](const char* key) {
        return load->contains(key) && (*load)[key].is_string() ? (*load)[key].get<std::string>()
                                                               : "";
      };
      // An image this run has not loaded may be another build: its frames stay unnamed.
      const auto loaded = floorLoadedImages().find(text("uuid"));
      if (loaded == floorLoadedImages().end()) continue;
      entries.push_back({(*load)["base"].get<std::uint64_t>(), (*load)["size"].get<std::uint64_t>(),
                         loaded->second, fs::path(text("path")).filename().string()});
    }
    for (const char* name : {"exception.clsrecord", "mach_exception.clsrecord", "signal.clsrecord",
                             "metric_kit_fatal.clsrecord", "custom_fatal.clsrecord"}) {
      const fs::path record = report / name;
      const nlohmann::json* threads = nullptr;
      const std::vector<nlohmann::json> lines = linesOf(record);
      for (const auto& line : lines) {
        if (line.contains("threads")) {
          threads = &line["threads"];
          break;
        }
      }
      if (threads == nullptr) continue;
      // Each frame's image and its offset there: where a thread stopped, then the calls before.
      std::vector<std::vector<std::pair<const Entry*, std::uint64_t>>> frames;
      std::map<std::string, std::vector<std::uint64_t>> offsetsByFile;
      for (const auto& thread : *threads) {
        auto& placed = frames.emplace_back();
        for (const auto& address : thread.value("stacktrace", nlohmann::json::array())) {
          const std::uint64_t pc = address.get<std::uint64_t>();
          const Entry* image = nullptr;
          for (const Entry& entry : entries) {
            if (pc >= entry.base && pc - entry.base < entry.size) {
              image = &entry;
              break;
            }
          }
          const std::uint64_t offset = image == nullptr ? 0 : pc - image->base - !placed.empty();
          placed.emplace_back(image, offset);
          if (image != nullptr) offsetsByFile[image->file].push_back(offset);
        }
      }
      for (auto& [file, offsets] : offsetsByFile) floorAnswer(file, std::move(offsets));
      nlohmann::json named = nlohmann::json::array();
      for (const auto& placed : frames) {
        nlohmann::json thread = nlohmann::json::array();
        for (const auto& [image, offset] : placed) {
          nlohmann::json frame = {{"symbol", nullptr}, {"offset", 0}, {"library", nullptr}};
          const std::optional<FloorSymbol>* answer =
              image == nullptr ? nullptr : &floorAnswers()[image->file][offset];
          if (answer != nullptr && *answer) {
            const std::string& raw = (*answer)->name;
            int status = 0;
            char* demangled = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
            frame["symbol"] = demangled != nullptr ? demangled : raw;
            if (demangled != nullptr) frame["raw_symbol"] = raw;
            std::free(demangled);
            frame["offset"] = offset - (*answer)->start;
            frame["library"] = image->library;
          }
          thread.push_back(std::move(frame));
        }
        named.push_back(std::move(thread));
      }
      std::ofstream(record.string() + ".symbolicated")
          << nlohmann::json{{"threads", named}}.dump() << '\n';
    }
    // The files in the order the package has them: by name, compared as the user's language
    // does without case. Where the language sorts plain ASCII as the root order does (none
    // named, or English) such names need no collator: each character's place in that order,
    // a letter's two cases alike, compared one after the other.
    static const std::string language = [] {
      const char* variable = std::getenv("LANG");
      const std::string named =
          variable == nullptr ? "" : std::string(variable, std::strcspn(variable, ".@"));
      return named == "C" || named == "POSIX" ? std::string() : named;
    }();
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(report)) {
      names.push_back(file.path().filename().string());
    }
    static constexpr std::string_view kRootOrder =
        " _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<std::string> keys;
    bool plain = language.empty() || language == "en" ||
                 (language.size() == 5 && language.compare(0, 3, "en_") == 0);
    for (const std::string& name : names) {
      std::string key;
      for (const char c : name) {
        const std::size_t place =
            kRootOrder.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        plain = plain && c >= 0x20 && c < 0x7F && place != std::string_view::npos;
        key.push_back(static_cast<char>(place + 1));
      }
      keys.push_back(std::move(key));
    }
    if (plain) {
      std::vector<std::size_t> order(names.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
      std::vector<std::string> sorted;
      for (const std::size_t i : order) sorted.push_back(std::move(names[i]));
      names = std::move(sorted);
    } else {
      static const std::unique_ptr<icu::Collator> collator = [] {
        const icu::Locale locale = language.empty()
                                       ? icu::Locale::getRoot()
                                       : icu::Locale::createCanonical(language.c_str());
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) std::abort();
        made->setStrength(icu::Collator::SECONDARY);
        return made;
      }();
      std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        UErrorCode status = U_ZERO_ERROR;
        return collator->compareUTF8(a, b, status) == UCOL_LESS;
      });
    }
    std::string package;
    for (const std::string& name : names) {
      package += name;
      const std::size_t at = package.size();
      package.resize(at + fs::file_size(report / name));
      std::ifstream(report / name, std::ios::binary)
          .read(package.data() + at, static_cast<std::streamsize>(package.size() - at));
    }
    std::ofstream(packages / std::to_string(written++), std::ios::binary) << package;
  }
}

// The child: that many copies of the given report in its home, made before the timing starts,
// then the product's work or the floor's on all of them; what that work used, for the parent.
int processReportsOnce(int count, bool floor, const fs::path& pending) {
  const fs::path work = home().root / "work";
  const fs::path packages = work / "packages";
  fs::create_directories(packages);
  std::vector<fs::path> reports;
  for (int i = 0; i < count; ++i) {
    reports.push_back(work / std::to_string(i));
    fs::copy(pending, reports.back(), fs::copy_options::recursive);
  }
  rusage usage{};
  const long start = processorMicroseconds(&usage);
  if (floor) {
    processReportsWithFloor(reports, packages);
  } else {
    processReportsWithProject(reports, packages);
  }
  printUsage(start);
  std::_Exit(0);
}

double processInAProcess(int reports, bool floor) {
  const fs::path root = makeTemporaryFolder();
  std::vector<std::string> arguments = {kProcessChild + std::to_string(reports),
                                        kReportArgument + pendingReport().report.string(),
                                        kHomeArgument + root.string()};
  if (floor) arguments.push_back(kFloorArgument);
  const double cpuSeconds = usageOfChild(arguments).first;
  fs::remove_all(root);
  return cpuSeconds;
}

void ProcessPendingReports_Project(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(processInAProcess(static_cast<int>(state.range(0)), false));
  }
}

void ProcessPendingReports_Floor(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(processInAProcess(static_cast<int>(state.range(0)), true));
  }
}

// A run an iteration, timed by the processor time of the work alone; fifteen of them for each count.
BENCHMARK(ProcessPendingReports_Project)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ComputeStatistics("min", smallest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessPendingReports_Floor)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ComputeStatistics("min", smallest)
    ->Unit(benchmark::kMillisecond);

// Each launch sets up a capture context of its own, which the process keeps: a bounded count.
BENCHMARK(Launch_Project)->Iterations(40)->Repetitions(5)->UseRealTime();
BENCHMARK(Launch_Floor)->Iterations(40)->Repetitions(5)->UseRealTime();
BENCHMARK(LaunchWithoutReports)->Iterations(40)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bool crashChild = false;
  bool launchChild = false;
  int reportsToProcess = 0;
  bool floor = false;
  fs::path report;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument.starts_with(kHomeArgument)) {
      givenHome() = argument.substr(std::strlen(kHomeArgument));
    }
    if (argument.starts_with(kProcessChild)) {
      reportsToProcess = std::atoi(argv[index] + std::strlen(kProcessChild));
    }
    if (argument.starts_with(kReportArgument))
      report = argument.substr(std::strlen(kReportArgument));
    crashChild = crashChild || argument == kCrashChild;
    launchChild = launchChild || argument == kLaunchChild;
    floor = floor || argument == kFloorArgument;
  }
  if (crashChild) return crashOnceStarted();
  if (launchChild) return launchOnce();
  if (reportsToProcess > 0) return processReportsOnce(reportsToProcess, floor, report);
  return bench_support::runWithRatios(argc, argv);
}
