// The crash report message as the event transport receives it, read back with a wire reader
// of its own (not the encoder's code): the facts of the metadata record, the identities given
// at creation, and the record files of the directory, whole, in their order; and the record
// line reader, whose files are read as hostile.
#include "crash/reports/models/ZIRCRSReportAdapter.h"
#include "crash/tests/report_message_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSMetadata.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/tests/context_init_data.h"
#include "foundation/tests/log_capture.h"
#include "platform/date.h"
#include "platform/json.h"
#include "platform/system_log.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_report_adapter_test {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

// One field of a protobuf message as it stands on the wire.
struct WireField {
  std::uint32_t number = 0;
  int wireType = 0;
  std::uint64_t varint = 0;
  std::string bytes;
};

// The fields of a message in wire order, owning their bytes; none when the bytes are not a
// well-formed message of varint and length-delimited fields (the only kinds this message uses).
std::optional<std::vector<WireField>> readMessage(std::string_view in) {
  const auto read = crash_testing::readReportMessage(in);
  if (!read) return std::nullopt;
  std::vector<WireField> fields;
  for (const auto& wire : *read) {
    if (wire.wireType != 0 && wire.wireType != 2) return std::nullopt;
    fields.push_back(
        {wire.number, static_cast<int>(wire.wireType), wire.varint, std::string(wire.bytes)});
  }
  return fields;
}

// The decoded report: each field number's values in order, and the payload's files.
struct DecodedReport {
  std::map<std::uint32_t, std::vector<WireField>> fields;
  std::vector<std::pair<std::string, std::string>> files;

  // The one length-delimited value of a field; none when it is absent.
  std::optional<std::string> text(std::uint32_t number) const {
    const auto found = fields.find(number);
    if (found == fields.end()) return std::nullopt;
    EXPECT_EQ(found->second.size(), 1u) << "field " << number;
    EXPECT_EQ(found->second[0].wireType, 2) << "field " << number;
    return found->second[0].bytes;
  }
  // Absent reads as 0, as a proto3 reader has it.
  std::uint64_t number(std::uint32_t number) const {
    const auto found = fields.find(number);
    if (found == fields.end()) return 0;
    EXPECT_EQ(found->second.size(), 1u);
    EXPECT_EQ(found->second[0].wireType, 0);
    return found->second[0].varint;
  }
  std::vector<std::string> fileNames() const {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.first);
    return names;
  }
  std::optional<std::string> contentsOf(const std::string& name) const {
    for (const auto& file : files) {
      if (file.first == name) return file.second;
    }
    return std::nullopt;
  }
};

DecodedReport decode(const platform::Data& bytes) {
  DecodedReport report;
  const auto fields =
      readMessage(std::string_view(reinterpret_cast<const char*>(bytes.bytes()), bytes.length()));
  EXPECT_TRUE(fields.has_value()) << "the report is not a well-formed message";
  if (!fields) return report;
  for (const WireField& field : *fields) report.fields[field.number].push_back(field);
  const auto payload = report.fields.find(10);
  if (payload == report.fields.end()) return report;
  EXPECT_EQ(payload->second.size(), 1u);
  const auto files = readMessage(payload->second[0].bytes);
  EXPECT_TRUE(files.has_value());
  for (const WireField& entry : files.value_or(std::vector<WireField>{})) {
    EXPECT_EQ(entry.number, 1u);
    const auto file = readMessage(entry.bytes);
    EXPECT_TRUE(file.has_value());
    std::pair<std::string, std::string> named;
    for (const WireField& part : file.value_or(std::vector<WireField>{})) {
      if (part.number == 1) named.first = part.bytes;
      if (part.number == 2) named.second = part.bytes;
    }
    report.files.push_back(std::move(named));
  }
  return report;
}

void writeFile(const fs::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ZIRCRSReportAdapterTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { fs::create_directories(folder_); }

  // A metadata record of three hand-written lines.
  void writeMetadata(std::string_view identity, std::string_view host,
                     std::string_view application) {
    writeFile(folder_ / "metadata.clsrecord",
              "{\"identity\":" + std::string(identity) + "}\n{\"host\":" + std::string(host) +
                  "}\n{\"application\":" + std::string(application) + "}\n");
  }

  std::shared_ptr<ZIRCRSReportAdapter> adapter() {
    return ZIRCRSReportAdapter::initWithPathAndInstallID(
        folder_.string(), "1:123:ios:abc", std::string("INSTALL-UUID-1"), std::string("fiid-1"),
        std::string("token-1"));
  }
  DecodedReport encoded() { return decode(adapter()->transportBytes()); }

  const fs::path folder_ = home_.path() / "prepared" / "0123abcd";
};

TEST_F(ZIRCRSReportAdapterTest, TheCaptureCoresMetadataAndTheGivenIdentitiesFillEveryField) {
  home_.useBundle({{"CFBundleVersion", "45"}, {"CFBundleShortVersionString", "2.1"}});
  testing_support::ManualClockScope clock(platform::Date::fromTimeIntervalSince1970(1'700'000'000));
  ZIRCRSContextInitData data = crash_test::contextInitData(folder_, home_.path());
  data.appQualitySessionId = "aqs-session-7";
  ASSERT_TRUE(ZIRCRSContextRecordMetadata(folder_.c_str(), &data));

  LogCapture log;
  const DecodedReport report = encoded();
  EXPECT_THAT(log.lines(), testing::IsEmpty());

  const platform::Dictionary metadata = ZIRCRSReportAdapter::combinedDictionariesFromFilePath(
      (folder_ / "metadata.clsrecord").string());
  const std::string* sdkVersion = metadata["identity"]["build_version"].asString();
  ASSERT_NE(sdkVersion, nullptr);
  EXPECT_FALSE(sdkVersion->empty());
  EXPECT_EQ(report.text(1), *sdkVersion);
  EXPECT_EQ(report.text(3), "1:123:ios:abc");
  EXPECT_EQ(report.number(4), 5u);
  EXPECT_EQ(report.text(5), "INSTALL-UUID-1");
  EXPECT_EQ(report.text(6), "45");
  EXPECT_EQ(report.text(7), "2.1");
  EXPECT_EQ(report.text(16), "fiid-1");
  EXPECT_EQ(report.text(17), "aqs-session-7");
  EXPECT_EQ(report.text(19), "token-1");
  for (const std::uint32_t unused : {2u, 8u, 9u, 11u, 12u, 13u, 14u, 15u, 18u}) {
    EXPECT_EQ(report.fields.count(unused), 0u) << unused;
  }
  EXPECT_THAT(report.fileNames(), ElementsAre("metadata.clsrecord"));
  EXPECT_EQ(report.contentsOf("metadata.clsrecord"), readWhole(folder_ / "metadata.clsrecord"));
}

TEST_F(ZIRCRSReportAdapterTest, TheHostPlatformMapsWithoutCaseAndAnythingElseIsZero) {
  struct Case {
    const char* host;
    std::uint64_t platform;
  } const cases[] = {
      {R"({"platform":"mac"})", 5},
      {R"({"platform":"Mac"})", 5},
      {R"({"platform":"MAC"})", 5},
      {R"({"platform":"iOS"})", 1},
      {R"({"platform":"TVOS"})", 2},
      {R"({"platform":""})", 0},
      {R"({"platform":"macos"})", 0},
      {R"({"platform":"watchos"})", 0},
      {R"({"platform":5})", 0},
      {R"({})", 0},
      {R"("mac")", 0},
  };
  for (const Case& c : cases) {
    writeMetadata(R"({"build_version":"1"})", c.host, "{}");
    EXPECT_EQ(encoded().number(4), c.platform) << c.host;
  }
}

TEST_F(ZIRCRSReportAdapterTest, RecordAndSymbolicatedFilesTravelSortedWithoutCaseAndWhole) {
  writeMetadata("{}", "{}", "{}");
  // Over the 65,535 bytes a nanopb-allocated field holds, with every byte value.
  std::string large(200'003, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  writeFile(folder_ / "b.clsrecord", large);
  writeFile(folder_ / "A.clsrecord", "first\n");
  writeFile(folder_ / "x.symbolicated", "{\"threads\":[]}\n");
  writeFile(folder_ / "notes.txt", "left out");
  writeFile(folder_ / ".hidden.clsrecord", "hidden");
  writeFile(folder_ / "UPPER.CLSRECORD", "upper");
  writeFile(folder_ / "empty.clsrecord", "");
  writeFile(folder_ / "sdk.log", "left out");

  const DecodedReport report = encoded();
  const std::vector<std::string> names = report.fileNames();
  EXPECT_THAT(names, testing::UnorderedElementsAre(
                         ".hidden.clsrecord", "A.clsrecord", "b.clsrecord", "empty.clsrecord",
                         "metadata.clsrecord", "UPPER.CLSRECORD", "x.symbolicated"));
  const auto at = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(at("A.clsrecord"), at("b.clsrecord"));
  EXPECT_LT(at("b.clsrecord"), at("empty.clsrecord"));
  EXPECT_LT(at("metadata.clsrecord"), at("UPPER.CLSRECORD"));
  EXPECT_LT(at("UPPER.CLSRECORD"), at("x.symbolicated"));
  EXPECT_EQ(report.contentsOf("b.clsrecord"), large);
  EXPECT_EQ(report.contentsOf("A.clsrecord"), "first\n");
  EXPECT_EQ(report.contentsOf(".hidden.clsrecord"), "hidden");
  EXPECT_EQ(report.contentsOf("empty.clsrecord"), "");
  EXPECT_EQ(report.contentsOf("x.symbolicated"), "{\"threads\":[]}\n");
}

// A crash handler's record that its disk or its process cut short, as the next launch finds it:
// one that holds no whole line of its crash is no crash and is not sent; any other is sent as
// its whole lines, and one whose recording did not reach its last section ("storage") says it
// was cut and whether its threads made it, so that what is sent always parses whole.
TEST_F(ZIRCRSReportAdapterTest, ACutCrashRecordIsSentAsItsWholeLinesAndSaysItWasCut) {
  const std::string signal = "{\"signal\":{\"number\":11,\"name\":\"SIGSEGV\",\"time\":1}}\n";
  const std::string threads = "{\"threads\":[{\"stacktrace\":[4096,8192],\"crashed\":true}]}\n";
  const std::string threadNames = "{\"thread_names\":[\"main\"]}\n";
  const std::string storage = "{\"storage\":{\"free\":0,\"total\":0}}\n";
  const std::string whole = signal + threads + threadNames + storage;
  const std::string cutWithout = "{\"cut\":{\"threads\":false}}\n";
  const std::string cutWith = "{\"cut\":{\"threads\":true}}\n";
  struct Case {
    const char* label;
    const char* name;
    std::string record;
    // None: no crash, and the record is not sent.
    std::optional<std::string> sent;
  } const cases[] = {
      {"whole", "signal.clsrecord", whole, whole},
      {"cut inside the signal's line", "signal.clsrecord", signal.substr(0, 20), std::nullopt},
      {"cut before the signal's newline", "signal.clsrecord", signal.substr(0, signal.size() - 1),
       std::nullopt},
      {"holding a line of something else", "signal.clsrecord", threads, std::nullopt},
      {"cut at the end of the signal's line", "signal.clsrecord", signal, signal + cutWithout},
      {"cut inside the threads' line", "signal.clsrecord", signal + threads.substr(0, 30),
       signal + cutWithout},
      {"cut before the threads' newline", "signal.clsrecord",
       signal + threads.substr(0, threads.size() - 1), signal + cutWithout},
      {"cut after the threads", "signal.clsrecord", signal + threads + threadNames.substr(0, 9),
       signal + threads + cutWith},
      {"cut inside the storage's line", "signal.clsrecord",
       signal + threads + threadNames + storage.substr(0, 12),
       signal + threads + threadNames + cutWith},
      {"with a line that does not parse", "signal.clsrecord", signal + "{\"threads\":[{]}\n",
       signal + cutWithout},
      {"an exception's, cut inside the threads' line", "exception.clsrecord",
       "{\"exception\":{\"type\":\"c++\"}}\n" + threads.substr(0, 40),
       "{\"exception\":{\"type\":\"c++\"}}\n" + cutWithout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    writeMetadata("{}", "{}", "{}");
    writeFile(folder_ / c.name, c.record);
    const auto report = ZIRCRSInternalReport::initWithPath(folder_.string(), std::string("run"));
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->isCrash(), c.sent.has_value());
    EXPECT_EQ(ZIRCRSInternalReport::holdsNoCrash(folder_.string(), c.name), !c.sent.has_value());
    const DecodedReport sent = encoded();
    const auto names = sent.fileNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), c.name), c.sent ? 1 : 0);
    if (!c.sent) continue;
    EXPECT_EQ(sent.contentsOf(c.name), c.sent);
    // Every line of what is sent reads back.
    std::string_view rest = *c.sent;
    for (std::size_t end = rest.find('\n'); !rest.empty(); end = rest.find('\n')) {
      ASSERT_NE(end, std::string_view::npos);
      EXPECT_TRUE(platform::json::parse(rest.substr(0, end)).has_value()) << rest.substr(0, end);
      rest = rest.substr(end + 1);
    }
  }
}

TEST_F(ZIRCRSReportAdapterTest, ABadMetadataLineIsSkippedByNumberAndTheOtherSectionsStillCount) {
  // Line 2 is empty and still counted; line 3 is not JSON; line 4 is JSON but no object.
  writeFile(folder_ / "metadata.clsrecord",
            "{\"identity\":{\"build_version\":\"9.9\"}}\n\n{\"host\":{\"platform\":\n[1,2]\n"
            "{\"application\":{\"build_version\":\"45\",\"display_version\":\"2.1\"}}\n");
  LogCapture log;
  const DecodedReport report = encoded();
  EXPECT_EQ(report.text(1), "9.9");
  EXPECT_EQ(report.number(4), 0u);
  EXPECT_EQ(report.text(6), "45");
  EXPECT_EQ(report.text(7), "2.1");
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  const std::string prefix =
      "Failed to read JSON from file (" + (folder_ / "metadata.clsrecord").string() + ") line (";
  EXPECT_THAT(entries[0].message, HasSubstr(prefix + "3) with error: Error Domain="));
  EXPECT_THAT(entries[1].message, HasSubstr(prefix + "4) with error: Error Domain="));
  for (const auto& entry : entries) EXPECT_EQ(entry.level, platform::SystemLog::Error);
}

TEST_F(ZIRCRSReportAdapterTest, ValuesThatAreNoTextAreSentEmptyWithOneErrorLineEach) {
  struct Case {
    const char* identity;
    const char* application;
    std::vector<std::string> lines;
  } const cases[] = {
      {R"({"app_quality_session_id":null})",
       "{}",
       {"Expected encodable string, but found NSNull instead. Set a symbolic breakpoint at "
        "ZIRCRSEncodeString to debug."}},
      {R"({"build_version":12})",
       R"({"display_version":["2"]})",
       {"Expected encodable string, but found NSNumber instead.",
        "Expected encodable string, but found NSArray instead."}},
      // Absent values are no fault.
      {"{}", "{}", {}},
  };
  for (const Case& c : cases) {
    writeMetadata(c.identity, "{}", c.application);
    LogCapture log;
    const DecodedReport report = encoded();
    for (const std::uint32_t field : {1u, 6u, 7u, 17u}) {
      EXPECT_EQ(report.text(field), "") << c.identity << " field " << field;
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), c.lines.size()) << c.identity;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_THAT(entries[i].message, HasSubstr(c.lines[i]));
      EXPECT_EQ(entries[i].level, platform::SystemLog::Error);
    }
  }
}

TEST_F(ZIRCRSReportAdapterTest, HostileRecordFilesCostNoMoreThanTheBoundsAndStopNothing) {
  writeMetadata(R"({"build_version":"1"})", "{}", "{}");
  // Past the per-file bound (sparse, so the test writes nothing).
  {
    std::ofstream(folder_ / "huge.clsrecord");
    fs::resize_file(folder_ / "huge.clsrecord", kZIRCRSReportMaxFileBytes + 1);
  }
  // A pipe never blocks the read; a link is not followed; a folder is no file.
  ASSERT_EQ(mkfifo((folder_ / "pipe.clsrecord").c_str(), 0600), 0);
  writeFile(home_.path() / "private.txt", "not for the report");
  fs::create_symlink(home_.path() / "private.txt", folder_ / "link.clsrecord");
  fs::create_directory(folder_ / "folder.clsrecord");
  writeFile(folder_ / "plain.clsrecord", "kept");

  LogCapture log;
  const DecodedReport report = encoded();
  EXPECT_EQ(report.text(1), "1");
  EXPECT_THAT(report.fileNames(), testing::UnorderedElementsAre(
                                      "folder.clsrecord", "huge.clsrecord", "link.clsrecord",
                                      "metadata.clsrecord", "pipe.clsrecord", "plain.clsrecord"));
  for (const char* empty :
       {"folder.clsrecord", "huge.clsrecord", "link.clsrecord", "pipe.clsrecord"}) {
    EXPECT_EQ(report.contentsOf(empty), "") << empty;
    EXPECT_TRUE(log.contains("Failed to read from " + (folder_ / empty).string() +
                             " with error: Error Domain=NSPOSIXErrorDomain"))
        << empty;
  }
  EXPECT_EQ(report.contentsOf("plain.clsrecord"), "kept");
  EXPECT_EQ(log.lines().size(), 4u);
}

// A record file is opened and sized before the message is encoded, then read into it: what
// happens to the file meanwhile changes that file's contents only, and the message stays well
// formed around it (a shrunk file changes the lengths written before it, here across the
// one-byte and two-byte forms of both its own and the payload's length). A file held open is read
// from what was opened, whatever is put at its path since; one opened again (past the files
// held open) is read from what is at its path then, and refused when that is no plain file.
TEST_F(ZIRCRSReportAdapterTest, AFileChangedAfterItWasSizedChangesItsOwnContentsOnly) {
  const std::string before(16'080, 'b');
  const std::string sized(200, 's');
  const fs::path changed = folder_ / "b_changed.clsrecord";
  const auto replace = [&](const std::function<void()>& put) {
    fs::remove(changed);
    put();
  };
  struct Case {
    const char* label;
    std::function<void()> change;
    // Sent when the file was held open, and when it was opened again; the line logged then.
    std::string heldOpen;
    std::string openedAgain;
    const char* line;
  } const cases[] = {
      {"unchanged", [] {}, sized, sized, nullptr},
      {"grown", [&] { writeFile(changed, sized + "grown"); }, sized, sized, nullptr},
      {"shrunk", [&] { writeFile(changed, sized.substr(0, 100)); }, sized.substr(0, 100),
       sized.substr(0, 100), nullptr},
      {"emptied", [&] { writeFile(changed, ""); }, "", "", nullptr},
      {"removed", [&] { fs::remove(changed); }, sized, "",
       "with error: Error Domain=NSPOSIXErrorDomain Code=2 "},
      {"a pipe in its place",
       [&] { replace([&] { ASSERT_EQ(mkfifo(changed.c_str(), 0600), 0); }); }, sized, "",
       "with error: Error Domain=NSPOSIXErrorDomain Code=22 "},
      {"a folder in its place", [&] { replace([&] { fs::create_directory(changed); }); }, sized, "",
       "with error: Error Domain=NSPOSIXErrorDomain Code=21 "},
      {"a link in its place",
       [&] {
         writeFile(home_.path() / "private.txt", sized);
         replace([&] { fs::create_symlink(home_.path() / "private.txt", changed); });
       },
       sized, "", "with error: Error Domain=NSPOSIXErrorDomain Code=40 "},
  };
  for (const bool heldOpen : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (heldOpen ? ", held open" : ", opened again"));
      fs::remove_all(folder_);
      fs::create_directories(folder_);
      writeMetadata(R"({"build_version":"1"})", "{}", "{}");
      writeFile(folder_ / "a_before.clsrecord", before);
      writeFile(changed, sized);
      writeFile(folder_ / "c_after.clsrecord", "after");
      std::vector<std::string> names = {"a_before.clsrecord", "b_changed.clsrecord",
                                        "c_after.clsrecord", "metadata.clsrecord"};
      // Files sorted before it take the places held open.
      for (std::size_t i = 0; !heldOpen && i + 1 < kZIRCRSReportMaxFilesHeldOpen; ++i) {
        const std::string name = "a_f" + std::to_string(100 + i) + ".clsrecord";
        writeFile(folder_ / name, "");
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(i + 1), name);
      }
      const auto built = adapter();

      LogCapture log;
      ZIRCRSOpenedReportFiles files = built->openRecordFiles();
      c.change();
      const DecodedReport report = decode(built->encodeWithRecordFiles(files));
      EXPECT_EQ(report.text(1), "1");
      EXPECT_EQ(report.text(19), "token-1");
      EXPECT_EQ(report.fileNames(), names);
      EXPECT_EQ(report.contentsOf("a_before.clsrecord"), before);
      EXPECT_EQ(report.contentsOf("b_changed.clsrecord"), heldOpen ? c.heldOpen : c.openedAgain);
      EXPECT_EQ(report.contentsOf("c_after.clsrecord"), "after");
      const auto lines = log.lines();
      if (c.line && !heldOpen) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("Failed to read from " + changed.string() + " " + c.line));
      } else {
        EXPECT_THAT(lines, testing::IsEmpty());
      }
    }
  }
}

// The transport asks for the bytes again for its copy of the event: the same ones.
TEST_F(ZIRCRSReportAdapterTest, TheMessageIsTheSameEachTimeItIsAskedFor) {
  writeMetadata(R"({"build_version":"1"})", "{}", "{}");
  for (std::size_t i = 0; i < kZIRCRSReportMaxFilesHeldOpen + 3; ++i) {
    writeFile(folder_ / ("f" + std::to_string(100 + i) + ".clsrecord"),
              std::string(i * 37, static_cast<char>('a' + i % 26)));
  }
  const auto built = adapter();
  const platform::Data first = built->transportBytes();
  const DecodedReport report = decode(first);
  ASSERT_EQ(report.files.size(), kZIRCRSReportMaxFilesHeldOpen + 4);
  EXPECT_EQ(report.contentsOf("f166.clsrecord"), std::string(66 * 37, 'a' + 66 % 26));
  EXPECT_EQ(built->transportBytes(), first);
}

// The metadata record is read once, when the adapter is made: the file the message carries is
// the one its facts came from, whatever is written there since.
TEST_F(ZIRCRSReportAdapterTest, TheMetadataFileSentIsTheOneItsFactsCameFrom) {
  writeMetadata(R"({"build_version":"1"})", "{}", "{}");
  const std::string read = readWhole(folder_ / "metadata.clsrecord");
  const auto built = adapter();
  writeMetadata(R"({"build_version":"2"})", "{}", "{}");
  const DecodedReport report = decode(built->transportBytes());
  EXPECT_EQ(report.text(1), "1");
  EXPECT_EQ(report.contentsOf("metadata.clsrecord"), read);
}

TEST_F(ZIRCRSReportAdapterTest, TheFilesTogetherStayWithinTheTotalBound) {
  // Five files each within the per-file bound, together over the total: those read once the
  // total is spent are sent empty.
  const std::size_t each = kZIRCRSReportMaxFileBytes;
  static_assert(4 * kZIRCRSReportMaxFileBytes == kZIRCRSReportMaxTotalBytes);
  for (const char* name :
       {"a.clsrecord", "b.clsrecord", "c.clsrecord", "d.clsrecord", "e.clsrecord"}) {
    std::ofstream(folder_ / name);
    fs::resize_file(folder_ / name, each);
  }
  LogCapture log;
  const platform::Data bytes = adapter()->transportBytes();
  // Read without copies: the message holds 64 MiB.
  const auto files = crash_testing::reportFiles(
      std::string_view(reinterpret_cast<const char*>(bytes.bytes()), bytes.length()));
  ASSERT_TRUE(files);
  std::vector<std::size_t> sizes;
  for (const auto& file : *files) sizes.push_back(file.contents.size());
  EXPECT_THAT(sizes, ElementsAre(each, each, each, each, 0u));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Failed to read from " + (folder_ / "e.clsrecord").string()));
  EXPECT_THAT(lines[0], HasSubstr("The report's files together are too large"));
}

TEST_F(ZIRCRSReportAdapterTest, ReportsWithTooManyFilesSendTheFirstOnesInOrder) {
  for (std::size_t i = 0; i < kZIRCRSReportMaxFiles + 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04zu.clsrecord", i);
    writeFile(folder_ / name, name);
  }
  LogCapture log;
  const DecodedReport report = encoded();
  ASSERT_EQ(report.files.size(), kZIRCRSReportMaxFiles);
  EXPECT_EQ(report.files.front().first, "f0000.clsrecord");
  EXPECT_EQ(report.files.back().first, "f0255.clsrecord");
  EXPECT_EQ(report.files.back().second, "f0255.clsrecord");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Found 266 record files in " + folder_.string() +
                                  "; only the first 256 are sent"));
}

TEST_F(ZIRCRSReportAdapterTest, AFolderThatCannotBeListedSendsNoFilesAndSaysWhy) {
  fs::remove_all(folder_);
  LogCapture log;
  const DecodedReport report = encoded();
  EXPECT_TRUE(report.files.empty());
  // The payload is still written, empty, and every text field too.
  EXPECT_EQ(report.fields.count(10), 1u);
  EXPECT_EQ(report.text(1), "");
  EXPECT_EQ(report.text(3), "1:123:ios:abc");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Failed to find .clsrecords from " + folder_.string() +
                                  " with error: Error Domain="));
}

TEST_F(ZIRCRSReportAdapterTest, LaterLinesReplaceEarlierKeysAndTheLineReaderIsBounded) {
  const fs::path record = folder_ / "keys.clsrecord";
  writeFile(record, "{\"a\":1,\"b\":2}\n{\"b\":3}\n\n{\"c\":{\"d\":null}}\n");
  EXPECT_EQ(platform::Value(ZIRCRSReportAdapter::combinedDictionariesFromFilePath(record.string())),
            platform::Value(platform::Dictionary{
                {"a", 1}, {"b", 3}, {"c", platform::Dictionary{{"d", nullptr}}}}));
  EXPECT_EQ(ZIRCRSReportAdapter::dictionariesFromEachLineOfFile(record.string()).size(), 3u);

  struct Case {
    const char* label;
    std::string contents;
    std::size_t objects;
    const char* line;
  } const cases[] = {
      {"missing", "", 0, nullptr},
      {"larger than the bound", std::string(kZIRCRSReportMaxLineFileBytes + 1, ' '), 0,
       "with error: Error Domain=NSPOSIXErrorDomain Code=27"},
      {"not UTF-8", "{\"a\":\"\xff\"}\n", 0, nullptr},
      // What a full disk or a death while writing leaves: the last line is not taken, even
      // where what is left of it parses.
      {"its last line cut inside", "{\"a\":1}\n\n{\"b\":[1,", 1, "line (3): it was cut short"},
      {"its last line cut before its newline", "{\"a\":1}\n{\"b\":2}", 1,
       "line (2): it was cut short"},
      {"nested past the JSON reader's depth", std::string(100'000, '[') + "\n{}\n", 1,
       "line (1) with error: Error Domain=NSCocoaErrorDomain Code=3840"},
      {"more lines than the bound",
       [] {
         std::string many;
         for (std::size_t i = 0; i < kZIRCRSReportMaxLines + 5; ++i) many += "{}\n";
         return many;
       }(),
       kZIRCRSReportMaxLines, "more than 4096 lines, the rest is skipped"},
  };
  for (const Case& c : cases) {
    fs::remove(record);
    if (c.label != std::string("missing")) writeFile(record, c.contents);
    LogCapture log;
    EXPECT_EQ(ZIRCRSReportAdapter::dictionariesFromEachLineOfFile(record.string()).size(),
              c.objects)
        << c.label;
    const auto lines = log.lines();
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.label;
    EXPECT_THAT(lines[0], HasSubstr(c.line)) << c.label;
  }
}

}  // namespace zircrs_report_adapter_test
