// The diagnostic lines the crash-time recorder collects: they reach the log in their order when
// the collector writes them out, when the storage fills and when it stops, while other threads'
// lines go out at once; and one thread collects at a time.
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crash/tests/diagnostic_log_scope.h"
#include "tests/support/temp_home.h"

namespace zircrs_diagnostic_log_collect_test {

class ZIRCRSDiagnosticLogCollectTest : public testing_support::TemporaryHomeTest {
 protected:
  crash_test_support::DiagnosticLogScope log_{home_.path()};
};

TEST_F(ZIRCRSDiagnosticLogCollectTest, CollectedLinesGoOutInOrderWhenWrittenOutFullOrStopped) {
  ASSERT_TRUE(ZIRCRSSDKLogStartCollecting());
  ZIRCRSSDKLogWarn("first %d\n", 1);
  ZIRCRSSDKLogError("second %s\n", "line");
  EXPECT_EQ(log_.contents(), "");

  // Another thread's line goes out at once, and that thread cannot collect meanwhile.
  bool otherCollected = true;
  std::thread([&otherCollected] {
    otherCollected = ZIRCRSSDKLogStartCollecting();
    ZIRCRSSDKLogWarn("other thread\n");
    ZIRCRSSDKLogWriteCollected();
    ZIRCRSSDKLogStopCollecting();
  }).join();
  EXPECT_FALSE(otherCollected);
  const std::string other = log_.contents();
  EXPECT_NE(other.find("] other thread\n"), std::string::npos) << other;

  ZIRCRSSDKLogWriteCollected();
  const std::string written = log_.contents();
  EXPECT_EQ(written.substr(0, other.size()), other);
  const std::string collected = written.substr(other.size());
  EXPECT_NE(collected.find("] first 1\n"), std::string::npos) << collected;
  EXPECT_LT(collected.find("] first 1\n"), collected.find("] second line\n")) << collected;

  // More than the storage holds goes out as it fills, whole lines in their order.
  const std::string filler(200, 'x');
  std::size_t lines = 0;
  while (log_.contents().size() == written.size()) {
    ZIRCRSSDKLogWarn("%s %d\n", filler.c_str(), static_cast<int>(lines));
    ++lines;
  }
  EXPECT_GT(lines * filler.size(), kZIRCRSSDKLogCollectedSize / 2);
  ZIRCRSSDKLogWarn("last\n");
  ZIRCRSSDKLogStopCollecting();
  const std::string all = log_.contents();
  EXPECT_TRUE(all.ends_with("] last\n")) << all.substr(all.size() - 100);
  const std::string lastNumbered = " " + std::to_string(lines - 1) + "\n";
  EXPECT_NE(all.find(lastNumbered), std::string::npos);

  // Stopped, lines go out at once again, and the storage is free for another collector.
  ZIRCRSSDKLogWarn("after\n");
  EXPECT_TRUE(log_.contents().ends_with("] after\n"));
  ASSERT_TRUE(ZIRCRSSDKLogStartCollecting());
  ZIRCRSSDKLogStopCollecting();
}

}  // namespace zircrs_diagnostic_log_collect_test
