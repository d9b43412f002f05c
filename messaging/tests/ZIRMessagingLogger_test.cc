/*
 * Tests the messaging logger's output. Message codes are written as "I-ZCM" plus the number,
 * padded to at least six digits. Each level method writes one line, tagged with the service name
 * and the code, at its own numeric level. Lines below the configured level are dropped.
 * ZIRMessagingSharedLogger always returns the same instance, while standardLogger returns a
 * different one on each call.
 */
#include "messaging/common/ZIRMessagingLogger.h"

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/tests/log_capture.h"

namespace {

TEST(ZIRMessagingLoggerTest, CodesHaveAtLeastSixDigits) {
  // Padding only adds leading zeros and never cuts digits: 17 becomes 000017, and the seven-digit
  // 1234567 is written whole.
  const std::pair<std::int64_t, const char*> cases[] = {{17, "I-ZCM000017"},
                                                        {2000, "I-ZCM002000"},
                                                        {999999, "I-ZCM999999"},
                                                        {1234567, "I-ZCM1234567"}};
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(ZIRMessagingLogger::formatMessageCode(code), text);
  }
}

class ZIRMessagingLoggerLevelTest : public ::testing::Test {
 protected:
  // Puts the level back to notice after each test, so the debug level set by one test cannot
  // change what the next one captures.
  void TearDown() override { ZIRLoggerSetLevel(ZULLoggerLevelNotice); }
};

TEST_F(ZIRMessagingLoggerLevelTest, EachLevelWritesItsLineWithServiceAndCode) {
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;
  const ZIRMessagingLogger& logger = ZIRMessagingSharedLogger();
  const std::string name = "value";
  // The second argument becomes the message code, so 1 is written as I-ZCM000001, and %@ takes the
  // string from the argument list.
  logger.logFuncDebug("caller", 1, "debug %@", {name});
  logger.logFuncInfo("caller", 2, "info %d", {42});
  logger.logFuncNotice("caller", 3, "notice");
  logger.logFuncWarning("caller", 4, "warning");
  ZIRMessagingLoggerError(2000, "error %@ %d", {name, 7});

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 5u);
  // Each level has its own number, running from 7 for debug down to 3 for error, in the same order
  // as the calls above.
  const std::pair<int, const char*> expected[] = {
      {7, "[ZiruzadaMessaging][I-ZCM000001] debug value"},
      {6, "[ZiruzadaMessaging][I-ZCM000002] info 42"},
      {5, "[ZiruzadaMessaging][I-ZCM000003] notice"},
      {4, "[ZiruzadaMessaging][I-ZCM000004] warning"},
      {3, "[ZiruzadaMessaging][I-ZCM002000] error value 7"},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, expected[i].first);
    // The check uses find rather than equality, so the captured line may hold more text around the
    // tagged message.
    EXPECT_NE(entries[i].message.find(expected[i].second), std::string::npos) << entries[i].message;
    // The caller's name is not written.
    EXPECT_EQ(entries[i].message.find("caller"), std::string::npos) << entries[i].message;
  }
}

TEST_F(ZIRMessagingLoggerLevelTest, DebugLinesOnlyWithDebugOutput) {
  // At notice level the debug and info calls write nothing, so exactly one line, the notice with
  // code 7, reaches the capture.
  ZIRLoggerSetLevel(ZULLoggerLevelNotice);
  LogCapture capture;
  ZIRMessagingLoggerDebug(5, "hidden");
  ZIRMessagingLoggerInfo(6, "hidden too");
  ZIRMessagingLoggerNotice(7, "shown");
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains("[I-ZCM000007] shown"));
}

TEST(ZIRMessagingLoggerTest, OneSharedInstanceNewStandardOnes) {
  EXPECT_EQ(&ZIRMessagingSharedLogger(), &ZIRMessagingSharedLogger());
  // standardLogger gives a distinct object on every call, unlike the shared accessor above.
  EXPECT_NE(ZIRMessagingLogger::standardLogger(), ZIRMessagingLogger::standardLogger());
}

}  // namespace
