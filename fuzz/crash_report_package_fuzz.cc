// A prepared report directory as any files, packaged as the crash report message: the metadata
// record as any bytes through the line reader (`dictionariesFromEachLineOfFile`,
// `combinedDictionariesFromFilePath`), and record files with names of any case and extension and
// any bytes through the whole adapter, whose encoded message is read back with a wire reader of
// the target's own. Nothing crashes, hangs or fills memory; the reader keeps at most one object
// per non-empty line and the merge keeps each key's last value; the message is well formed,
// every text field is present, the platform is one of its numbers, and the files sent are
// exactly the record and symbolicated files written, each with its bytes (a crash handler's record
// as its whole lines, and not at all when it holds no whole line of its crash).
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/models/ZIRCRSReportAdapter.h"
#include "crash/tests/report_message_files.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/json.h"

namespace {

namespace fs = std::filesystem;

// Names a report directory may hold: sent ones in several cases, hidden ones, and others.
constexpr std::array<const char*, 12> kNames = {"signal.clsrecord",
                                                "Signal.CLSRECORD",
                                                "binary_images.clsrecord",
                                                ".hidden.clsrecord",
                                                "a.clsrecord.symbolicated",
                                                "threads.SYMBOLICATED",
                                                "b.clsrecord",
                                                "B2.clsrecord",
                                                "notes.txt",
                                                "sdk.log",
                                                "clsrecord",
                                                ".clsrecord"};

bool isSent(std::string_view name) {
  std::string extension = fs::path(name).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".clsrecord" || extension == ".symbolicated";
}

bool isHandlerRecord(std::string_view name) {
  return name == "signal.clsrecord" || name == "mach_exception.clsrecord" ||
         name == "exception.clsrecord";
}

// A record the crash handlers write that holds no whole line of its crash (left empty, or cut
// short by a full disk at the crash) tells of nothing and is not sent.
bool isSentWith(const fs::path& directory, std::string_view name) {
  return isSent(name) && !(isHandlerRecord(name) && ZIRCRSInternalReport::holdsNoCrash(
                                                        directory.string(), std::string(name)));
}

// What is sent of a crash handler's record is whole lines only, each an object.
bool isWholeLines(std::string_view sent) {
  while (!sent.empty()) {
    const std::size_t end = sent.find('\n');
    if (end == std::string_view::npos) return false;
    const std::optional<platform::Value> line = platform::json::parse(sent.substr(0, end));
    if (!line || !line->isDictionary()) return false;
    sent = sent.substr(end + 1);
  }
  return true;
}

const fs::path& packageFolder() { return fuzz::temporaryFolder("vilmo-fuzz-report-package"); }

using WireField = crash_testing::ReportWireField;

// The fields of a message of varint and length-delimited fields; none when malformed.
std::optional<std::vector<WireField>> readMessage(std::string_view in) {
  auto fields = crash_testing::readReportMessage(in);
  if (!fields) return std::nullopt;
  for (const WireField& field : *fields) {
    if (field.wireType != 0 && field.wireType != 2) return std::nullopt;
  }
  return fields;
}

void checkLines(const fs::path& metadata, std::string_view bytes) {
  const std::vector<platform::Dictionary> lines =
      ZIRCRSReportAdapter::dictionariesFromEachLineOfFile(metadata.string());
  std::size_t nonEmpty = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    if (end > at) ++nonEmpty;
    at = end + 1;
  }
  fuzz::fuzzCheck(lines.size() <= nonEmpty, "at most one object per non-empty line");
  fuzz::fuzzCheck(lines.size() <= kZIRCRSReportMaxLines, "the line bound holds");

  const platform::Dictionary combined =
      ZIRCRSReportAdapter::combinedDictionariesFromFilePath(metadata.string());
  std::set<std::string> keys;
  for (const platform::Dictionary& line : lines) {
    for (const auto& entry : line) keys.insert(entry.first);
  }
  fuzz::fuzzCheck(combined.size() == keys.size(), "the merge keeps every key once");
  for (const std::string& key : keys) {
    const platform::Value* last = nullptr;
    for (const platform::Dictionary& line : lines) {
      if (const platform::Value* value = line.find(key)) last = value;
    }
    const platform::Value* merged = combined.find(key);
    fuzz::fuzzCheck(merged && last && *merged == *last, "a key keeps its last line's value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const fs::path directory = packageFolder() / "0123abcd";
  fs::remove_all(directory);
  fs::create_directories(directory);

  const std::string metadata = in.text(static_cast<std::size_t>(in.integer(2)));
  fuzz::writeFile(directory / "metadata.clsrecord", metadata);
  std::map<std::string, std::string> written = {{"metadata.clsrecord", metadata}};
  const unsigned present = static_cast<unsigned>(in.integer(2));
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if ((present & (1u << i)) == 0) continue;
    const std::string bytes = in.shortText();
    fuzz::writeFile(directory / kNames[i], bytes);
    written[kNames[i]] = bytes;
  }
  const std::string installID = in.shortText();
  const std::string fiid = in.shortText();
  const std::string authToken = in.shortText();

  checkLines(directory / "metadata.clsrecord", metadata);

  const auto adapter = ZIRCRSReportAdapter::initWithPathAndInstallID(directory.string(), "app",
                                                                     installID, fiid, authToken);
  const platform::Data bytes = adapter->transportBytes();
  const auto fields =
      readMessage(std::string_view(reinterpret_cast<const char*>(bytes.bytes()), bytes.length()));
  fuzz::fuzzCheck(fields.has_value(), "the message is well formed");

  std::map<std::uint64_t, int> seen;
  std::vector<WireField> files;
  for (const WireField& field : *fields) {
    ++seen[field.number];
    if (field.number == 4) {
      fuzz::fuzzCheck(field.wireType == 0 &&
                          (field.varint == 1 || field.varint == 2 || field.varint == 5),
                      "a written platform is one of its numbers");
      continue;
    }
    fuzz::fuzzCheck(field.wireType == 2, "every other field is length-delimited");
    if (field.number == 16) fuzz::fuzzCheck(field.bytes == fiid, "the installation identifier");
    if (field.number == 19) fuzz::fuzzCheck(field.bytes == authToken, "the auth token");
    if (field.number == 3) fuzz::fuzzCheck(field.bytes == "app", "the app identifier");
    if (field.number == 5) fuzz::fuzzCheck(field.bytes == installID, "the install identifier");
    if (field.number != 10) continue;
    const auto entries = readMessage(field.bytes);
    fuzz::fuzzCheck(entries.has_value(), "the payload is well formed");
    files = *entries;
  }
  for (const std::uint64_t number : {1u, 3u, 5u, 6u, 7u, 10u, 16u, 17u, 19u}) {
    fuzz::fuzzCheck(seen[number] == 1, "every text field and the payload are written once");
  }
  fuzz::fuzzCheck(seen.size() <= 10, "no other field is written");

  std::set<std::string> sent;
  for (const WireField& entry : files) {
    fuzz::fuzzCheck(entry.number == 1 && entry.wireType == 2, "the payload holds files");
    const auto parts = readMessage(entry.bytes);
    fuzz::fuzzCheck(parts && parts->size() == 2 && (*parts)[0].number == 1 &&
                        (*parts)[1].number == 2,
                    "a file is its name and its contents");
    const std::string name((*parts)[0].bytes);
    const auto found = written.find(name);
    fuzz::fuzzCheck(found != written.end() && isSentWith(directory, name),
                    "only record files that hold something are sent");
    if (isHandlerRecord(name)) {
      fuzz::fuzzCheck(isWholeLines((*parts)[1].bytes), "a crash record is sent as whole lines");
    } else {
      fuzz::fuzzCheck((*parts)[1].bytes == found->second, "a file is sent whole");
    }
    fuzz::fuzzCheck(sent.insert(name).second, "a file is sent once");
  }
  for (const auto& entry : written) {
    fuzz::fuzzCheck(sent.count(entry.first) == (isSentWith(directory, entry.first) ? 1u : 0u),
                    "every record file written is sent");
  }
  return 0;
}
