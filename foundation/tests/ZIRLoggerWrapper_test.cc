#include "foundation/ZIRLoggerWrapper.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "tests/support/temp_home.h"

namespace zir_logger_wrapper_test {

class ZIRLoggerWrapperTest : public testing_support::TemporaryHomeTest {
 protected:
  void TearDown() override { ZIRLoggerSetLevel(ZULLoggerLevelNotice); }
};

// The message is finished text: percent signs and format directives in it are kept as they
// are, and the line goes out at the level given. (Which levels pass is the shared logger's
// business, tested with it; an earlier test of this process may have turned debug mode on.)
TEST_F(ZIRLoggerWrapperTest, WritesTheMessageAsItStandsAtItsLevel) {
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;
  ZIRLoggerWrapper::logWithLevel(ZULLoggerLevelError, "[ZiruzadaSessions]", "I-SES000000",
                                 "rate 100% of %@ and %d");
  ZIRLoggerWrapper::logWithLevel(ZULLoggerLevelWarning, "[ZiruzadaSessions]", "I-SES000000",
                                 "warned");
  ZIRLoggerWrapper::logWithLevel(ZULLoggerLevelDebug, "[ZiruzadaSessions]", "I-SES000000", "debug");

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "10.27.0 - [ZiruzadaSessions][I-SES000000] rate 100% of %@ and %d");
  EXPECT_EQ(entries[0].level, platform::SystemLog::Error);
  EXPECT_EQ(entries[1].message, "10.27.0 - [ZiruzadaSessions][I-SES000000] warned");
  EXPECT_EQ(entries[1].level, platform::SystemLog::Warning);
  EXPECT_EQ(entries[2].message, "10.27.0 - [ZiruzadaSessions][I-SES000000] debug");
  EXPECT_EQ(entries[2].level, platform::SystemLog::Debug);
}

}  // namespace zir_logger_wrapper_test
