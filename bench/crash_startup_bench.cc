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
// symbol tables), packaged and stored by the transport; N = 0 is the same launch with none.
// Each launch is a process of its own (this program again), so that its processor time, all
// threads, is the iteration's (manual) time and its peak resident memory is its own
// ("peak_rss_kB"); "min" is reported beside the median. What N reports add is their ratio to
// N = 0, which bench/pending_reports_launch_ratios.py works out from the JSON output.
//
// "ProcessPendingReport_Project" is the product's own work on one such report, in this process:
// the processing that names its frames (the launch's one map of loaded images, the image files'
// symbol tables, the demangler) and the package the transport would carry, written to a file.
// "ProcessPendingReport_Floor" is the least code doing that work with the C and C++ libraries
// and the JSON library: it reads the record files' lines, finds each frame's image by the
// binary-image lines and the loaded image by build id, names the frame from the image file's
// symbol table, demangles it, writes the named frames beside the record and the files into one
// package.
//
// Ratios printed at the end. Pin it to one core, the repetitions of the two sides interleaved,
// so that a change in the machine's load falls on both:
//   taskset -c 5 crash_startup_bench --benchmark_enable_random_interleaving=true
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <sys/mman.h>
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
#include <cstdio>
#include <cstring>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "bench/ratio_reporter.h"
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
  // were removed there once the transport had stored them.
  bool handedOver() const {
    return entriesIn(fileManager->activePath()) == 1 &&
           entriesIn(fileManager->processingPath()) == 0 &&
           entriesIn(fileManager->preparedPath()) == 0;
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

// The launch child: the crash reporter's start-up in the given home until every pending report
// is handed over; then what the process used, all threads, as one line for the parent.
int launchOnce() {
  Launch launch;
  const ZBLPromisePtr started = launch.manager->startWithProfiling();
  if (!platform::RunLoop::runUntil([&] { return !started->isPending(); }, 60)) return 2;
  // Waited for with the run loop's pause between looks: a busy wait would count as the
  // launch's own processor time, the more the longer its work takes.
  if (!platform::RunLoop::runUntil([&] { return launch.handedOver(); }, 60)) return 3;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long cpuMicroseconds = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L +
                               usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  std::printf("cpu_us=%ld peak_kB=%ld\n", cpuMicroseconds, usage.ru_maxrss);
  std::fflush(stdout);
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

// One launch in a fresh home, with that many copies of the crash report planted there: its
// processor time in seconds and its peak resident memory.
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
  testing_support::RunningChild child(thisProgram(), {kLaunchChild, kHomeArgument + root.string()});
  const std::optional<int> status = child.waitForExit(120);
  long cpuMicroseconds = -1;
  long peakKilobytes = -1;
  const std::string output = child.output();
  const std::size_t line = output.rfind("cpu_us=");
  if (status != 0 || line == std::string::npos ||
      std::sscanf(output.c_str() + line, "cpu_us=%ld peak_kB=%ld", &cpuMicroseconds,
                  &peakKilobytes) != 2) {
    std::fprintf(stderr, "the launch failed:\n%s\n", output.c_str());
    std::abort();
  }
  fs::remove_all(root);
  return {static_cast<double>(cpuMicroseconds) / 1e6, peakKilobytes};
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

// One launch an iteration, each timed by its own processor time; nine of them for each count.
BENCHMARK(LaunchWithPendingReports)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ComputeStatistics("min", smallest)
    ->Unit(benchmark::kMillisecond);

// ---- One pending report's own work in this process: the product and its floor.

// A copy of the crash's report for one iteration, made outside its timing.
fs::path freshReportCopy(benchmark::State& state, const fs::path& into) {
  state.PauseTiming();
  fs::remove_all(into);
  fs::copy(pendingReport().report, into, fs::copy_options::recursive);
  state.ResumeTiming();
  return into;
}

void ProcessPendingReport_Project(benchmark::State& state) {
  const fs::path work = makeTemporaryFolder();
  const fs::path report = work / "report";
  for (auto _ : state) {
    freshReportCopy(state, report);
    const auto internal = ZIRCRSInternalReport::initWithPath(report.string());
    if (!internal) std::abort();
    ZIRCRSProcessReportOperation(internal, std::make_shared<ZIRCRSSymbolResolver>()).start();
    const auto adapter = ZIRCRSReportAdapter::initWithPathAndInstallID(
        report.string(), kAppID, std::string("installation-id-1"), std::nullopt, std::nullopt);
    const platform::Data package = adapter->transportBytes();
    std::ofstream(work / "package", std::ios::binary)
        .write(reinterpret_cast<const char*>(package.bytes()),
               static_cast<std::streamsize>(package.length()));
  }
  fs::remove_all(work);
}

// The floor's loaded images: build id text (its first 16 bytes in hex, as the records have it)
// to the image's bias and file, once for the process as the product's map is.
struct FloorImage {
  std::uintptr_t header;
  std::string path;
};
const std::map<std::string, FloorImage>& floorLoadedImages() {
  static const std::map<std::string, FloorImage> images = [] {
    std::map<std::string, FloorImage> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
          auto* found = static_cast<std::map<std::string, FloorImage>*>(data);
          std::uintptr_t lowest = UINTPTR_MAX;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type == PT_LOAD && segment.p_vaddr - segment.p_offset < lowest) {
              lowest = segment.p_vaddr - segment.p_offset;
            }
          }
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
                const char* name = info->dlpi_name;
                found->emplace(text, FloorImage{info->dlpi_addr + lowest,
                                                *name != 0 ? name : "/proc/self/exe"});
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

// An image file mapped for one report: its symbol tables, looked through for each frame.
struct FloorImageFile {
  explicit FloorImageFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat facts {};
    if (fd < 0 || fstat(fd, &facts) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    void* mapped = mmap(nullptr, facts.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return;
    bytes = static_cast<const std::uint8_t*>(mapped);
    length = facts.st_size;
    const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
    // The address the image's offset 0 has in the file: its lowest loadable segment's.
    const auto* programs = reinterpret_cast<const ElfW(Phdr)*>(bytes + elf->e_phoff);
    for (int i = 0; i < elf->e_phnum; ++i) {
      if (programs[i].p_type == PT_LOAD && programs[i].p_vaddr - programs[i].p_offset < lowest) {
        lowest = programs[i].p_vaddr - programs[i].p_offset;
      }
    }
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + elf->e_shoff);
    for (int i = 0; i < elf->e_shnum; ++i) {
      if (sections[i].sh_type != SHT_SYMTAB && sections[i].sh_type != SHT_DYNSYM) continue;
      tables.push_back(
          {reinterpret_cast<const ElfW(Sym)*>(bytes + sections[i].sh_offset),
           sections[i].sh_size / sizeof(ElfW(Sym)),
           reinterpret_cast<const char*>(bytes + sections[sections[i].sh_link].sh_offset)});
    }
  }
  ~FloorImageFile() {
    if (bytes != nullptr) munmap(const_cast<std::uint8_t*>(bytes), length);
  }
  FloorImageFile(const FloorImageFile&) = delete;
  FloorImageFile& operator=(const FloorImageFile&) = delete;

  // The function holding the image offset, and its start.
  const char* functionAt(std::uint64_t offset, std::uint64_t* start) const {
    for (const Table& table : tables) {
      for (std::size_t s = 0; s < table.count; ++s) {
        const ElfW(Sym)& symbol = table.symbols[s];
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0) continue;
        const std::uint64_t at = symbol.st_value - lowest;
        if (at <= offset && offset - at < std::max<std::uint64_t>(symbol.st_size, 1)) {
          *start = at;
          return table.names + symbol.st_name;
        }
      }
    }
    return nullptr;
  }

  struct Table {
    const ElfW(Sym) * symbols;
    std::size_t count;
    const char* names;
  };
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::uint64_t lowest = UINT64_MAX;
  std::vector<Table> tables;
};

void ProcessPendingReport_Floor(benchmark::State& state) {
  const fs::path work = makeTemporaryFolder();
  const fs::path report = work / "report";
  const auto linesOf = [](const fs::path& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
  };
  for (auto _ : state) {
    freshReportCopy(state, report);
    struct Entry {
      std::uint64_t base, size;
      std::string uuid, path;
    };
    std::vector<Entry> entries;
    for (const auto& line : linesOf(report / "binary_images.clsrecord")) {
      if (!line.contains("load")) continue;
      const auto& load = line["load"];
      const auto text = [&load](const char* key) {
        return load.contains(key) && load[key].is_string() ? load[key].get<std::string>() : "";
      };
      if (!load.contains("base") || !load["base"].is_number_unsigned() || !load.contains("size") ||
          !load["size"].is_number_unsigned()) {
        continue;
      }
      entries.push_back({load["base"].get<std::uint64_t>(), load["size"].get<std::uint64_t>(),
                         text("uuid"), text("path")});
    }
    std::map<std::string, std::unique_ptr<FloorImageFile>> files;
    for (const char* name : {"exception.clsrecord", "mach_exception.clsrecord", "signal.clsrecord",
                             "metric_kit_fatal.clsrecord", "custom_fatal.clsrecord"}) {
      const fs::path record = report / name;
      nlohmann::json named = nlohmann::json::array();
      bool any = false;
      for (const auto& line : linesOf(record)) {
        if (!line.contains("threads") || any) continue;
        any = true;
        for (const auto& thread : line["threads"]) {
          nlohmann::json frames = nlohmann::json::array();
          for (const auto& address : thread.value("stacktrace", nlohmann::json::array())) {
            const std::uint64_t pc = address.get<std::uint64_t>();
            nlohmann::json frame = {{"symbol", nullptr}, {"offset", 0}, {"library", nullptr}};
            for (const Entry& entry : entries) {
              if (pc < entry.base || pc - entry.base >= entry.size) continue;
              const auto loaded = floorLoadedImages().find(entry.uuid);
              const std::string file =
                  loaded != floorLoadedImages().end() ? loaded->second.path : entry.path;
              auto image = files.find(file);
              if (image == files.end()) {
                image = files.emplace(file, std::make_unique<FloorImageFile>(file)).first;
              }
              const std::uint64_t offset = pc - entry.base - 1;
              std::uint64_t start = 0;
              if (const char* raw = image->second->functionAt(offset, &start)) {
                int status = 0;
                char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
                frame["symbol"] = demangled != nullptr ? demangled : raw;
                frame["raw_symbol"] = raw;
                std::free(demangled);
                frame["offset"] = offset + 1 - start;
              }
              frame["library"] = fs::path(entry.path).filename().string();
              break;
            }
            frames.push_back(std::move(frame));
          }
          named.push_back(std::move(frames));
        }
      }
      if (any) {
        std::ofstream(record.string() + ".symbolicated")
            << nlohmann::json{{"threads", named}}.dump() << '\n';
      }
    }
    std::string package;
    for (const auto& file : fs::directory_iterator(report)) {
      std::ifstream in(file.path(), std::ios::binary);
      package += file.path().filename().string();
      package.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream(work / "package", std::ios::binary) << package;
  }
  fs::remove_all(work);
}

BENCHMARK(ProcessPendingReport_Project)->Repetitions(7)->ComputeStatistics("min", smallest);
BENCHMARK(ProcessPendingReport_Floor)->Repetitions(7)->ComputeStatistics("min", smallest);

// Each launch sets up a capture context of its own, which the process keeps: a bounded count.
BENCHMARK(Launch_Project)->Iterations(40)->Repetitions(5)->UseRealTime();
BENCHMARK(Launch_Floor)->Iterations(40)->Repetitions(5)->UseRealTime();
BENCHMARK(LaunchWithoutReports)->Iterations(40)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bool crashChild = false;
  bool launchChild = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument.starts_with(kHomeArgument)) {
      givenHome() = argument.substr(std::strlen(kHomeArgument));
    }
    crashChild = crashChild || argument == kCrashChild;
    launchChild = launchChild || argument == kLaunchChild;
  }
  if (crashChild) return crashOnceStarted();
  if (launchChild) return launchOnce();
  return bench_support::runWithRatios(argc, argv);
}
