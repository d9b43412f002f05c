// The metadata record: its four sections in order, what each holds, and a rewrite that replaces
// the record; and the host's sections and kernel values as the record writes them.
#include "crash/capture/ZIRCRSMetadata.h"

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSHost.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSHostStorage.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/value.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace zircrs_metadata_test {

std::string readFile(const std::filesystem::path& path) {
  // Reads the whole file as bytes. A file that cannot be opened gives empty text.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The one member's name of each line, in file order.
std::vector<std::string> sectionNames(const std::vector<platform::Value>& sections) {
  // Each section is a one-member dictionary whose key names it, so the names come out in file
  // order.
  std::vector<std::string> names;
  for (const platform::Value& section : sections) {
    for (const std::string& key : section.asDictionary()->keys()) names.push_back(key);
  }
  return names;
}

const platform::Dictionary& sectionNamed(const std::vector<platform::Value>& sections,
                                         const std::string& name) {
  for (const platform::Value& section : sections) {
    if (const platform::Value* value = section.asDictionary()->find(name)) {
      return *value->asDictionary();
    }
  }
  // An empty dictionary returned after ADD_FAILURE, so the test continues and reports its later
  // checks too.
  static const platform::Dictionary none;
  ADD_FAILURE() << "no section " << name;
  return none;
}

// Gives nullopt for null and for values that are not strings, so null and text can be told apart.
std::optional<std::string> textOf(const platform::Value& value) {
  if (const std::string* text = value.asString()) return *text;
  return std::nullopt;
}

class ZIRCRSMetadataTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // The slash in the identifier is there to show it is replaced in the written record.
    home_.useBundle({{"CFBundleIdentifier", "com.example/vilmo"},
                     {"CFBundleVersion", "412"},
                     {"CFBundleShortVersionString", "4.1.2"}});
    std::filesystem::create_directories(report_);
    initData_.rootPath = report_.string();
    initData_.sessionId = "0123456789ABCDEF0123456789ABCDEF";
    initData_.appQualitySessionId = "aqs0000000000000000000000000001";
    initData_.betaToken = "";
  }

  std::vector<platform::Value> readRecord() const {
    const std::string path = (report_ / "metadata.clsrecord").string();
    // Reads the record's sections. A file that cannot be read gives an empty list, and the name
    // checks then fail.
    return ZIRCRSFileReadSections(path.c_str(), false).value_or(std::vector<platform::Value>{});
  }

  const std::filesystem::path report_ = home_.path() / "report";
  ZIRCRSContextInitData initData_;
  // Sets the locale for the whole test. The host section reports it as "de_DE", without the
  // encoding.
  testing_support::ScopedEnvironment locale_{"LC_ALL", "de_DE.UTF-8"};
  // A fixed clock that started_at is taken from. advance() moves it in whole seconds.
  testing_support::ManualClockScope clock_{
      platform::Date::fromTimeIntervalSince1970(1'700'000'123)};
};

TEST_F(ZIRCRSMetadataTest, RecordHoldsIdentityHostApplicationAndExecutableInOrder) {
  ASSERT_TRUE(ZIRCRSContextRecordMetadata(report_.c_str(), &initData_));
  const std::string text = readFile(report_ / "metadata.clsrecord");
  const std::string version = ZIRSDKVersionString();
  // The first line is the identity section as compact JSON with its keys in a fixed order. The SDK
  // version fills generator, display and build versions. started_at is the clock's second count,
  // and install_id is empty.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "{\"identity\":{\"generator\":\"Zaruvika macOS SDK/" + version +
                "\",\"display_version\":\"" + version + "\",\"build_version\":\"" + version +
                "\",\"started_at\":1700000123,\"session_id\":\"0123456789ABCDEF0123456789ABCDEF\","
                "\"app_quality_session_id\":\"aqs0000000000000000000000000001\",\"install_id\":"
                "\"\",\"beta_token\":\"\",\"absolute_log_timestamps\":true}}\n");
  // The application line shows the bundle identifier with "/" turned into "_".
  EXPECT_NE(text.find("\n{\"application\":{\"bundle_id\":\"com.example_vilmo\","
                      "\"custom_bundle_id\":null,\"build_version\":\"412\",\"display_version\":"
                      "\"4.1.2\",\"extension_id\":null}}\n"),
            std::string::npos)
      << text;

  const std::vector<platform::Value> sections = readRecord();
  EXPECT_EQ(sectionNames(sections),
            (std::vector<std::string>{"identity", "host", "application", "executable"}));

  const platform::Dictionary& host = sectionNamed(sections, "host");
  EXPECT_EQ(host.keys(), (std::vector<std::string>{"model", "machine", "cpu", "os_build_version",
                                                   "os_display_version", "platform",
                                                   "ziruzada_platform", "locale"}));
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  // Each host value is compared against the same helper the writer calls, so the check covers the
  // wiring rather than fixed values.
  EXPECT_EQ(textOf(host["model"]), ZIRCRSHostModelInfo());
  EXPECT_EQ(textOf(host["machine"]), std::string(name.machine));
  EXPECT_EQ(textOf(host["cpu"]),
            ZULAppEnvironmentUtil::getSysctlEntry("machdep.cpu.brand_string").value_or("(failed)"));
  EXPECT_EQ(textOf(host["os_build_version"]), ZIRCRSHostOSBuildVersion());
  EXPECT_EQ(textOf(host["os_display_version"]), ZIRCRSHostOSDisplayVersion());
  EXPECT_EQ(textOf(host["platform"]), "mac");
  EXPECT_EQ(textOf(host["ziruzada_platform"]), "macos");
  EXPECT_EQ(textOf(host["locale"]), "de_DE");

  EXPECT_TRUE(sectionNamed(sections, "executable").contains("architecture"));
}

TEST_F(ZIRCRSMetadataTest, RewriteReplacesTheRecord) {
  ASSERT_TRUE(ZIRCRSContextRecordMetadata(report_.c_str(), &initData_));
  initData_.appQualitySessionId = "aqs0000000000000000000000000002";
  // Sixty seconds later, so started_at moves from 1700000123 to 1700000183.
  clock_.advance(60);
  ASSERT_TRUE(ZIRCRSContextRecordMetadata(report_.c_str(), &initData_));

  const std::vector<platform::Value> sections = readRecord();
  // There are still exactly four sections, so the second write replaced the file instead of
  // appending.
  EXPECT_EQ(sectionNames(sections),
            (std::vector<std::string>{"identity", "host", "application", "executable"}));
  const platform::Dictionary& identity = sectionNamed(sections, "identity");
  EXPECT_EQ(textOf(identity["app_quality_session_id"]), "aqs0000000000000000000000000002");
  EXPECT_EQ(identity["started_at"].asUInt(), 1'700'000'183u);
}

TEST_F(ZIRCRSMetadataTest, AbsentTextsAreNullAndAMissingReportDirectoryFails) {
  initData_.sessionId.reset();
  initData_.appQualitySessionId.reset();
  initData_.betaToken.reset();
  ASSERT_TRUE(ZIRCRSContextRecordMetadata(report_.c_str(), &initData_));
  const std::vector<platform::Value> sections = readRecord();
  const platform::Dictionary& identity = sectionNamed(sections, "identity");
  // Unset optional texts are written as JSON null. install_id stays empty text.
  EXPECT_TRUE(identity["session_id"].isNull());
  EXPECT_TRUE(identity["app_quality_session_id"].isNull());
  EXPECT_TRUE(identity["beta_token"].isNull());
  EXPECT_EQ(textOf(identity["install_id"]), "");

  const std::string missing = (home_.path() / "no-such-report").string();
  // A report directory that does not exist makes the call fail, and the call does not create it.
  EXPECT_FALSE(ZIRCRSContextRecordMetadata(missing.c_str(), &initData_));
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A null path fails, and so does null init data.
  EXPECT_FALSE(ZIRCRSContextRecordMetadata(nullptr, &initData_));
  EXPECT_FALSE(ZIRCRSContextRecordMetadata(report_.c_str(), nullptr));
}

TEST_F(ZIRCRSMetadataTest, HostWritesKernelValuesThatFitAndStorageAsZeros) {
  // A value of 128 bytes or more does not fit the kernel read's buffer; the hash key of the
  // network stack is one of the few that long.
  const std::optional<std::string> longValue =
      ZULAppEnvironmentUtil::getSysctlEntry("net.core.netdev_rss_key");
  const std::string path = (report_ / "host.clsrecord").string();
  ZIRCRSFile file{};
  ASSERT_TRUE(ZIRCRSFileInitWithPath(&file, path.c_str(), false));
  // The buffer the writer reads each kernel value into. Its size bounds the text that can be
  // written.
  char buffer[kZIRCRSHostSysctlBufferSize];
  ZIRCRSFileBeginSection(&file, "values");
  ZIRCRSFileBeginObject(&file);
  ZIRCRSHostWriteSysctlEntry(&file, "os", "kernel.ostype", buffer);
  ZIRCRSHostWriteSysctlEntry(&file, "unknown", "no.such.entry", buffer);
  ZIRCRSHostWriteSysctlEntry(&file, "long", "net.core.netdev_rss_key", buffer);
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSHostWriteDiskUsage(&file);
  ASSERT_TRUE(ZIRCRSFileClose(&file));

  const std::string text = readFile(path);
  // The long value is expected as itself if it is shorter than the buffer, leaving room for the
  // NUL, and as "(failed)" otherwise.
  const std::string expectedLong = longValue && longValue->size() < kZIRCRSHostSysctlBufferSize
                                       ? *longValue
                                       : std::string("(failed)");
  // The disk usage section comes out with free and total both 0.
  EXPECT_EQ(text, "{\"values\":{\"os\":\"Linux\",\"unknown\":\"(failed)\",\"long\":\"" +
                      expectedLong + "\"}}\n{\"storage\":{\"free\":0,\"total\":0}}\n");
  // The skip comes after the checks, so they have already run. It only marks that the too-long
  // branch went untested here.
  if (!longValue || longValue->size() < kZIRCRSHostSysctlBufferSize) {
    GTEST_SKIP() << "no kernel value of 128 bytes or more here";
  }
}

}  // namespace zircrs_metadata_test
