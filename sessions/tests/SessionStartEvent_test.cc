#include "sessions/event/SessionStartEvent.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "foundation/tests/log_capture.h"
#include "platform/data.h"
#include "sessions/event/ZIRSESEncoding.h"
#include "sessions/tests/SessionEventTestSupport.h"
#include "tests/support/temp_home.h"

namespace session_start_event_test {

using session_event_testing::firstSession;
using session_event_testing::kAppID;
using session_event_testing::kSessionID;
using session_event_testing::kTimestampMicroseconds;
using session_event_testing::makeApplicationInfo;
using session_event_testing::makeEvent;
using session_event_testing::Wire;

std::string hex(const std::string& bytes) { return platform::Data::fromString(bytes).hexString(); }
std::string hex(const platform::Data& bytes) { return bytes.hexString(); }

// The event around its session and its Apple facts, with the application facts every event of
// this test carries: this app, this machine, the SDK's version, the prod environment.
Wire eventWire(const Wire& session, const Wire& apple) {
  const Wire application = Wire()
                               .bytes(1, kAppID)
                               .bytes(2, ZULAppEnvironmentUtil::deviceSimulatorModel().value_or(""))
                               .message(6, apple)
                               .bytes(7, "10.27.0")
                               .varint(8, 3)
                               .bytes(9, ZULAppEnvironmentUtil::systemVersion());
  return Wire().varint(1, 1).message(2, session).message(3, application);
}

// The launch session's event as the wire must carry it, written field by field: index 0, the
// sampling rate 0 and the absent installation fields are not written; the empty mobile network
// code is.
Wire launchEventWire() {
  const Wire status = Wire().varint(1, 1).varint(2, 1);
  const Wire session = Wire()
                           .bytes(1, kSessionID)
                           .varint(4, kTimestampMicroseconds)
                           .message(6, status)
                           .bytes(7, kSessionID);
  const Wire apple = Wire()
                         .bytes(1, "1.2")
                         .message(3, Wire().varint(1, 8))
                         .varint(4, 1)
                         .bytes(5, "")
                         .bytes(6, "34");
  return eventWire(session, apple);
}

bool absent(const RDTCORByteArray* bytes) { return bytes == nullptr; }
bool empty(const RDTCORByteArray* bytes) { return bytes != nullptr && bytes->size == 0; }

class SessionStartEventTest : public testing_support::TemporaryHomeTest {};

TEST_F(SessionStartEventTest, TheLaunchSessionEncodesToTheGoldenBytesAndDecodesBack) {
  const auto event = makeEvent();
  EXPECT_EQ(hex(event->transportBytes()), hex(launchEventWire().str()));

  const ZIRSESDecodedSessionEvent copy = event->decodedCopy();
  EXPECT_EQ(copy->session_data.session_index, 0);
  EXPECT_EQ(RDTCORStringFromBytes(copy->session_data.session_id), kSessionID);
  EXPECT_EQ(RDTCORStringFromBytes(copy->session_data.first_session_id), kSessionID);
  EXPECT_EQ(copy->session_data.event_timestamp_us, kTimestampMicroseconds);
  EXPECT_TRUE(absent(copy->session_data.ziruzada_installation_id));
  EXPECT_TRUE(absent(copy->session_data.ziruzada_authentication_token));
  EXPECT_TRUE(absent(copy->application_info.development_platform_name));
  EXPECT_EQ(copy->application_info.which_platform_info, 6);
  EXPECT_TRUE(empty(copy->application_info.platform_info.apple_app_info.mobile_network_code));
}

// Every field the gates and the coordinator set, at values other than the defaults: the
// golden bytes hold each, and the decoded copy encodes to the same bytes again, so no field is
// lost or changed on the way back.
TEST_F(SessionStartEventTest, AFilledEventKeepsEveryFieldThroughTheRoundTrip) {
  SessionInfo second = firstSession();
  second.sessionId = "00112233445566778899aabbccddeeff";
  second.sessionIndex = 1;
  const auto event = makeEvent(second);
  event->setInstallationID("");
  event->setAuthenticationToken("token-1");
  event->setAuthenticationToken("token-2");  // replaces (and frees) the first
  event->setSamplingRate(0.25);
  event->setZaruvikaState(ziruzada_appquality_sessions_DataCollectionState_COLLECTION_ENABLED);
  event->setPerformanceState(ziruzada_appquality_sessions_DataCollectionState_COLLECTION_DISABLED);
  event->setNetworkType(1);
  event->setMobileSubtype(7);
  event->setMobileNetworkCode("310260");

  const Wire status = Wire().varint(1, 3).varint(2, 2).fixed64(3, 0x3FD0000000000000);
  const Wire session = Wire()
                           .bytes(1, second.sessionId)
                           .bytes(3, "")
                           .varint(4, kTimestampMicroseconds)
                           .message(6, status)
                           .bytes(7, kSessionID)
                           .varint(8, 1)
                           .bytes(9, "token-2");
  const Wire apple = Wire()
                         .bytes(1, "1.2")
                         .message(3, Wire().varint(1, 1).varint(2, 7))
                         .varint(4, 1)
                         .bytes(5, "310260")
                         .bytes(6, "34");
  const Wire expected = eventWire(session, apple);
  const platform::Data bytes = event->transportBytes();
  EXPECT_EQ(hex(bytes), hex(expected.str()));

  const ZIRSESDecodedSessionEvent copy = event->decodedCopy();
  EXPECT_EQ(hex(ZIRSESEventTransportBytes(*copy)), hex(bytes));
  EXPECT_TRUE(empty(copy->session_data.ziruzada_installation_id));
  EXPECT_EQ(copy->session_data.session_index, 1);
  EXPECT_EQ(copy->session_data.data_collection_status.session_sampling_rate, 0.25);
}

// An empty installation identifier (the installations client failed) is sent as an empty
// field; a field never set is not sent at all.
TEST_F(SessionStartEventTest, AnEmptyInstallationIDIsPresentAndDiffersFromAbsent) {
  const auto unset = makeEvent();
  const auto emptied = makeEvent();
  emptied->setInstallationID("");
  EXPECT_TRUE(absent(unset->proto().session_data.ziruzada_installation_id));
  EXPECT_TRUE(empty(emptied->proto().session_data.ziruzada_installation_id));
  EXPECT_EQ(emptied->transportBytes().length(), unset->transportBytes().length() + 2);
  EXPECT_TRUE(empty(emptied->decodedCopy()->session_data.ziruzada_installation_id));
  EXPECT_TRUE(absent(unset->decodedCopy()->session_data.ziruzada_installation_id));
}

TEST_F(SessionStartEventTest, TheRunEnvironmentVariableChoosesTheLogEnvironment) {
  constexpr auto kProd = ziruzada_appquality_sessions_LogEnvironment_LOG_ENVIRONMENT_PROD;
  constexpr auto kStaging = ziruzada_appquality_sessions_LogEnvironment_LOG_ENVIRONMENT_STAGING;
  constexpr auto kAutopush = ziruzada_appquality_sessions_LogEnvironment_LOG_ENVIRONMENT_AUTOPUSH;
  struct Case {
    std::optional<std::string> value;
    ziruzada_appquality_sessions_LogEnvironment expected;
  } const cases[] = {
      {std::nullopt, kProd}, {" Staging ", kStaging}, {"\tAUTOPUSH \t", kAutopush},
      {"staging", kStaging}, {"prod", kProd},         {"dev", kProd},
      {"", kProd},           {"  ", kProd},           {"stag ing", kProd},
      {"\nstaging", kProd},  {"staging\n", kProd},    {"autopush2", kProd},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> environment{{"HOME", "/home/someone"}};
    if (c.value) environment["ZiruzadaSessionsRunEnvironment"] = *c.value;
    const auto event = makeEvent(firstSession(), makeApplicationInfo(environment));
    EXPECT_EQ(event->proto().application_info.log_environment, c.expected)
        << "\"" << c.value.value_or("(unset)") << "\"";
  }
}

TEST_F(SessionStartEventTest, VersionsComeOnlyFromStringsOfTheInformationDictionary) {
  struct Case {
    const char* label;
    std::optional<platform::Dictionary> info;
    std::string shortVersion;
    std::string buildVersion;
  } const cases[] = {
      {"strings",
       platform::Dictionary{{"CFBundleShortVersionString", "2.0.1"}, {"CFBundleVersion", "517"}},
       "2.0.1", "517"},
      {"no dictionary", std::nullopt, "", ""},
      {"missing keys", platform::Dictionary{{"CFBundleName", "Vilmo"}}, "", ""},
      {"numbers", platform::Dictionary{{"CFBundleShortVersionString", 2}, {"CFBundleVersion", 517}},
       "", ""},
  };
  for (const Case& c : cases) {
    const auto appInfo = makeApplicationInfo({}, c.info);
    EXPECT_EQ(appInfo->shortVersion(), c.shortVersion) << c.label;
    EXPECT_EQ(appInfo->buildVersion(), c.buildVersion) << c.label;
    EXPECT_EQ(appInfo->versionLabel(), c.shortVersion + " (" + c.buildVersion + ")") << c.label;
    const auto event = makeEvent(firstSession(), appInfo);
    const auto& apple = event->proto().application_info.platform_info.apple_app_info;
    // Present even when empty.
    ASSERT_NE(apple.bundle_short_version, nullptr) << c.label;
    ASSERT_NE(apple.app_build_version, nullptr) << c.label;
    EXPECT_EQ(RDTCORStringFromBytes(apple.bundle_short_version), c.shortVersion) << c.label;
    EXPECT_EQ(RDTCORStringFromBytes(apple.app_build_version), c.buildVersion) << c.label;
  }
}

TEST_F(SessionStartEventTest, PlatformTextsMapToOsNamesAndAnUnknownOneIsLogged) {
  struct Case {
    const char* platform;
    ziruzada_appquality_sessions_OsName expected;
  } const cases[] = {
      {"macos", ziruzada_appquality_sessions_OsName_MACOS},
      {"MacOS", ziruzada_appquality_sessions_OsName_MACOS},
      {"maccatalyst", ziruzada_appquality_sessions_OsName_MACCATALYST},
      {"ios_on_mac", ziruzada_appquality_sessions_OsName_IOS_ON_MAC},
      {"IOS", ziruzada_appquality_sessions_OsName_IOS},
      {"tvos", ziruzada_appquality_sessions_OsName_TVOS},
      {"watchOS", ziruzada_appquality_sessions_OsName_WATCHOS},
      {"ipados", ziruzada_appquality_sessions_OsName_IPADOS},
  };
  LogCapture capture;
  // Only this warning counts: other parts of the process may still be logging.
  const auto warnings = [&capture] {
    std::vector<platform::SystemLog::Entry> found;
    for (const auto& entry : capture.entries()) {
      if (entry.message.find("OSName") != std::string::npos) found.push_back(entry);
    }
    return found;
  };
  for (const Case& c : cases) EXPECT_EQ(SessionStartEvent::osName(c.platform), c.expected);
  EXPECT_EQ(makeEvent()->proto().application_info.platform_info.apple_app_info.os_name,
            ziruzada_appquality_sessions_OsName_MACOS);
  EXPECT_TRUE(warnings().empty());

  EXPECT_EQ(SessionStartEvent::osName("Linux"), ziruzada_appquality_sessions_OsName_UNKNOWN_OSNAME);
  const auto found = warnings();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].message, "10.27.0 - [ZiruzadaSessions][I-SES000000] Found unknown OSName: "
                              "\"Linux\" while converting.");
  EXPECT_EQ(found[0].level, platform::SystemLog::Warning);
}

// Debian's nanopb holds an allocated string in at most 65,535 bytes; the event's own byte
// arrays count in 32 bits.
TEST_F(SessionStartEventTest, StringsLongerThanSixteenBitsRoundTrip) {
  const std::string longID(70'000, 'x');
  const auto event = std::make_shared<SessionStartEvent>(
      firstSession(),
      ApplicationInfo(longID, std::make_shared<session_event_testing::FixedNetworkInfo>(), {}, {}),
      session_event_testing::FixedTime());
  EXPECT_EQ(RDTCORStringFromBytes(event->decodedCopy()->application_info.app_id), longID);
}

}  // namespace session_start_event_test
