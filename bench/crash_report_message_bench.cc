// A prepared report directory packaged as the crash report message: the metadata record of a
// run and eight record files of 128 KiB each (1 MiB in all, every file past the 65,535 bytes a
// nanopb-allocated field holds). "Package" builds the adapter over the directory and encodes
// the message (the files read into it), against the floor of the same message made by hand:
// one pass over the folder for the record files, each opened without following a link and
// examined (a plain file within its bound), sorted without case, the metadata record's lines
// parsed for the message's facts, then one new buffer of the message's size with the fields
// written in place and each file read straight into it. The floor's bytes are checked to be the
// product's. "Package_Codec" is the encoding alone (the files read into the message), over an
// adapter built once. Ratio printed at the end. Pin it to one core; run it also with malloc's
// thresholds fixed, so that neither side pays for pages handed back to the system and taken
// again (the two lines as one command):
//   taskset -c 5 crash_report_message_bench
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864
//     taskset -c 5 crash_report_message_bench
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.h"
#include "crash/reports/models/ZIRCRSReportAdapter.h"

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

constexpr const char* kAppID = "1:123:mac:abc";
constexpr const char* kFiid = "fid";
constexpr const char* kAuthToken = "token";

platform::Data productMessage() {
  const auto adapter = ZIRCRSReportAdapter::initWithPath(
      report().folder.string(), kAppID, nullptr, std::string(kFiid), std::string(kAuthToken));
  return adapter->transportBytes();
}

void Package_Project(benchmark::State& state) {
  const Report& made = report();
  for (auto _ : state) {
    const platform::Data message = productMessage();
    if (message.length() < made.bytes) state.SkipWithError("the message lost bytes");
    benchmark::DoNotOptimize(message.bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * made.bytes));
}

// The floor's message: the bytes and their count.
struct Message {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t length = 0;
};

bool isRecordFile(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return (extension.size() == 9 && strncasecmp(extension.data(), "clsrecord", 9) == 0) ||
         (extension.size() == 12 && strncasecmp(extension.data(), "symbolicated", 12) == 0);
}

std::size_t varintLength(std::uint64_t value) {
  std::size_t length = 1;
  for (; value >= 0x80; value >>= 7) ++length;
  return length;
}

std::uint8_t* putVarint(std::uint8_t* at, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) *at++ = static_cast<std::uint8_t>(value | 0x80);
  *at++ = static_cast<std::uint8_t>(value);
  return at;
}

// A length-delimited field of a number below 16 (one byte of key) holding `length` bytes.
std::size_t fieldLength(std::size_t length) { return 1 + varintLength(length) + length; }

std::uint8_t* putText(std::uint8_t* at, std::initializer_list<std::uint8_t> key,
                      std::string_view text) {
  for (const std::uint8_t byte : key) *at++ = byte;
  at = putVarint(at, text.size());
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

Message floorMessage() {
  struct File {
    std::string name;
    int fd;
    std::size_t size;
  };
  std::vector<File> files;
  DIR* directory = opendir(report().folder.c_str());
  if (directory == nullptr) std::abort();
  const int folder = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    if (!isRecordFile(entry->d_name)) continue;
    const int fd = openat(folder, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > kZIRCRSReportMaxFileBytes) {
      std::abort();
    }
    files.push_back({entry->d_name, fd, static_cast<std::size_t>(info.st_size)});
  }
  closedir(directory);
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });

  // The metadata record's facts, from its lines parsed as they were read.
  const auto metadata = std::find_if(files.begin(), files.end(), [](const File& file) {
    return file.name == "metadata.clsrecord";
  });
  if (metadata == files.end()) std::abort();
  std::string record(metadata->size, '\0');
  if (read(metadata->fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
    std::abort();
  }
  std::string sdkVersion, sessionID, buildVersion, displayVersion, platformName;
  for (std::size_t at = 0; at < record.size();) {
    const std::size_t end = std::min(record.find('\n', at), record.size());
    const nlohmann::json line =
        nlohmann::json::parse(record.begin() + static_cast<std::ptrdiff_t>(at),
                              record.begin() + static_cast<std::ptrdiff_t>(end));
    if (const auto identity = line.find("identity"); identity != line.end()) {
      sdkVersion = identity->value("build_version", "");
      sessionID = identity->value("app_quality_session_id", "");
    } else if (const auto host = line.find("host"); host != line.end()) {
      platformName = host->value("platform", "");
    } else if (const auto application = line.find("application"); application != line.end()) {
      buildVersion = application->value("build_version", "");
      displayVersion = application->value("display_version", "");
    }
    at = end + 1;
  }
  const std::uint8_t platformNumber = platformName == "mac" ? 5 : 0;

  std::size_t payload = 0;
  for (const File& file : files) {
    payload += fieldLength(fieldLength(file.name.size()) + fieldLength(file.size));
  }
  // Fields 16, 17 and 19 take two bytes of key.
  const std::size_t length =
      fieldLength(sdkVersion.size()) + fieldLength(std::strlen(kAppID)) +
      (platformNumber != 0 ? 2 : 0) + fieldLength(0) + fieldLength(buildVersion.size()) +
      fieldLength(displayVersion.size()) + fieldLength(payload) + fieldLength(std::strlen(kFiid)) +
      1 + fieldLength(sessionID.size()) + 1 + fieldLength(std::strlen(kAuthToken)) + 1;
  Message message{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[length]), length};
  std::uint8_t* at = message.bytes.get();
  at = putText(at, {0x0a}, sdkVersion);
  at = putText(at, {0x1a}, kAppID);
  if (platformNumber != 0) {
    *at++ = 0x20;
    *at++ = platformNumber;
  }
  at = putText(at, {0x2a}, "");
  at = putText(at, {0x32}, buildVersion);
  at = putText(at, {0x3a}, displayVersion);
  *at++ = 0x52;
  at = putVarint(at, payload);
  for (const File& file : files) {
    *at++ = 0x0a;
    at = putVarint(at, fieldLength(file.name.size()) + fieldLength(file.size));
    at = putText(at, {0x0a}, file.name);
    *at++ = 0x12;
    at = putVarint(at, file.size);
    if (&file == &*metadata) {
      std::memcpy(at, record.data(), record.size());
    } else {
      for (std::size_t done = 0; done < file.size;) {
        const ssize_t count = read(file.fd, at + done, file.size - done);
        if (count <= 0) std::abort();
        done += static_cast<std::size_t>(count);
      }
    }
    at += file.size;
    close(file.fd);
  }
  at = putText(at, {0x82, 0x01}, kFiid);
  at = putText(at, {0x8a, 0x01}, sessionID);
  at = putText(at, {0x9a, 0x01}, kAuthToken);
  if (at != message.bytes.get() + length) std::abort();
  return message;
}

void Package_Floor(benchmark::State& state) {
  const Report& made = report();
  {
    const platform::Data product = productMessage();
    const Message floor = floorMessage();
    if (product.length() != floor.length ||
        std::memcmp(product.bytes(), floor.bytes.get(), floor.length) != 0) {
      state.SkipWithError("the floor's message is not the product's");
      return;
    }
  }
  for (auto _ : state) {
    const Message message = floorMessage();
    if (message.length < made.bytes) state.SkipWithError("the copy lost bytes");
    benchmark::DoNotOptimize(message.bytes.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * made.bytes));
}

void Package_Codec(benchmark::State& state) {
  const Report& made = report();
  const auto adapter = ZIRCRSReportAdapter::initWithPath(
      made.folder.string(), kAppID, nullptr, std::string(kFiid), std::string(kAuthToken));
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
