// A prepared report directory packaged as the crash report message: the metadata record of a
// run and eight record files of 128 KiB each (1 MiB in all, every file past the 65,535 bytes a
// nanopb-allocated field holds). "Package" builds the adapter over the directory (metadata
// read, files listed, sorted and read) and encodes the message, against the floor of copying
// the same bytes: one pass over the folder for the names and sizes, then each record file read
// straight into one new buffer of the total size beside its name. "Package_Codec" is the encoding
// alone, over an adapter built once. Ratio printed at the end. Pin it to one core:
//   taskset -c 5 crash_report_message_bench
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crash/reports/ZIRCRSReportAdapter.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 128 * 1024;
constexpr std::array<const char*, 8> kRecordFiles = {
    "binary_images.clsrecord", "log_a.clsrecord",
    "log_b.clsrecord",         "signal.clsrecord",
    "exception.clsrecord",     "errors_a.clsrecord",
    "internal_keys.clsrecord", "signal.clsrecord.symbolicated"};

// The metadata record's three first sections as the capture core writes them.
constexpr std::string_view kMetadata =
    "{\"identity\":{\"generator\":\"Zaruvika macOS SDK/10.27.0\",\"display_version\":"
    "\"10.27.0\",\"build_version\":\"10.27.0\",\"started_at\":1700000123,\"session_id\":"
    "\"0123456789abcdef0123456789abcdef\",\"app_quality_session_id\":"
    "\"aqs0000000000000000000000000001\",\"install_id\":\"\",\"beta_token\":\"\","
    "\"absolute_log_timestamps\":true}}\n"
    "{\"host\":{\"model\":\"Standard PC\",\"machine\":\"x86_64\",\"cpu\":\"(failed)\","
    "\"os_build_version\":\"6.1.0-13-amd64\",\"os_display_version\":\"6.1.0\",\"platform\":"
    "\"mac\",\"locale\":\"en_US\"}}\n"
    "{\"application\":{\"bundle_id\":\"com.example.vilmo\",\"custom_bundle_id\":null,"
    "\"build_version\":\"45\",\"display_version\":\"2.1\",\"extension_id\":null}}\n";

// The report directory, made once for the whole program.
struct Report {
  Report() {
    std::string path = (fs::temp_directory_path() / "vilmo-bench-report-message-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
    root = path;
    folder = root / "0123456789abcdef0123456789abcdef";
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.clsrecord", std::ios::binary) << kMetadata;
    // Record lines as the capture core writes them: JSON with hex texts.
    std::string line = "{\"log\":{\"time\":1700000123456,\"msg\":\"";
    while (line.size() < 200) line += "6c6f67206c696e65";
    line += "\"}}\n";
    for (const char* name : kRecordFiles) {
      std::string contents;
      while (contents.size() < kFileBytes) contents += line;
      contents.resize(kFileBytes);
      std::ofstream(folder / name, std::ios::binary) << contents;
      bytes += contents.size();
    }
    bytes += kMetadata.size();
  }
  ~Report() { fs::remove_all(root); }

  fs::path root;
  fs::path folder;
  std::size_t bytes = 0;
};

Report& report() {
  static Report made;
  return made;
}

bool isRecordFile(std::string_view name) {
  return name.ends_with(".clsrecord") || name.ends_with(".symbolicated");
}

void Package_Project(benchmark::State& state) {
  const Report& made = report();
  for (auto _ : state) {
    const auto adapter = ZIRCRSReportAdapter::initWithPath(
        made.folder.string(), "1:123:mac:abc", nullptr, std::string("fid"), std::string("token"));
    const platform::Data message = adapter->transportBytes();
    if (message.length() < made.bytes) state.SkipWithError("the message lost bytes");
    benchmark::DoNotOptimize(message.bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * made.bytes));
}

void Package_Floor(benchmark::State& state) {
  const Report& made = report();
  struct Entry {
    std::string name;
    std::size_t size;
  };
  std::vector<Entry> entries;
  for (auto _ : state) {
    // A fresh buffer of the total size each time, as each message is a new one.
    entries.clear();
    DIR* directory = opendir(made.folder.c_str());
    if (directory == nullptr) std::abort();
    const int folder = dirfd(directory);
    std::size_t total = 0;
    while (const dirent* entry = readdir(directory)) {
      if (!isRecordFile(entry->d_name)) continue;
      struct stat info {};
      if (fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
      entries.push_back({entry->d_name, static_cast<std::size_t>(info.st_size)});
      total += entries.back().name.size() + entries.back().size;
    }
    const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[total]);
    std::size_t at = 0;
    for (const Entry& entry : entries) {
      std::memcpy(out.get() + at, entry.name.data(), entry.name.size());
      at += entry.name.size();
      const int fd = openat(folder, entry.name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      for (std::size_t done = 0; done < entry.size;) {
        const ssize_t count = read(fd, out.get() + at + done, entry.size - done);
        if (count <= 0) std::abort();
        done += static_cast<std::size_t>(count);
      }
      at += entry.size;
      close(fd);
    }
    closedir(directory);
    if (total < made.bytes) state.SkipWithError("the copy lost bytes");
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * made.bytes));
}

void Package_Codec(benchmark::State& state) {
  const Report& made = report();
  const auto adapter = ZIRCRSReportAdapter::initWithPath(
      made.folder.string(), "1:123:mac:abc", nullptr, std::string("fid"), std::string("token"));
  for (auto _ : state) {
    const platform::Data message = adapter->transportBytes();
    benchmark::DoNotOptimize(message.bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * made.bytes));
}

BENCHMARK(Package_Project);
BENCHMARK(Package_Floor);
BENCHMARK(Package_Codec);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
