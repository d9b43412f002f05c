#include "messaging/common/ZIRMessagingDirectories.h"

#include <fstream>

#include <gtest/gtest.h>

#include "foundation/tests/log_capture.h"
#include "platform/files.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace {

class ZIRMessagingDirectoriesTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { home_.useBundle({}); }

  static void makeFile(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "not a directory";
  }
};

TEST_F(ZIRMessagingDirectoriesTest, StartUpMakesBothDirectoriesUnderApplicationSupport) {
  EXPECT_EQ(ZIRMessagingDirectories::pathForSubDirectory("Rerora/ZiruzadaMessaging"),
            platform::applicationSupportDirectory() / "Rerora/ZiruzadaMessaging");
  EXPECT_FALSE(ZIRMessagingDirectories::hasSubDirectory("Rerora/ZiruzadaMessaging"));
  ZIRMessagingDirectories::setupFileManagerSubDirectory();
  EXPECT_TRUE(ZIRMessagingDirectories::hasSubDirectory("Rerora/ZiruzadaMessaging"));
  EXPECT_TRUE(ZIRMessagingDirectories::hasSubDirectory("Rerora/ZiruzadaInstanceID"));
  // Once there, creating again succeeds.
  EXPECT_TRUE(ZIRMessagingDirectories::createSubDirectory("Rerora/ZiruzadaMessaging"));
}

TEST_F(ZIRMessagingDirectoriesTest, AFileInPlaceOfTheDirectoryIsReported) {
  makeFile(ZIRMessagingDirectories::pathForSubDirectory("Rerora/ZiruzadaMessaging"));
  LogCapture capture;
  ZIRMessagingDirectories::setupFileManagerSubDirectory();
  EXPECT_TRUE(
      capture.contains("[ZiruzadaMessaging][I-ZCM002018] Found file instead of directory at"));
  EXPECT_FALSE(ZIRMessagingDirectories::hasSubDirectory("Rerora/ZiruzadaMessaging"));
  EXPECT_FALSE(ZIRMessagingDirectories::createSubDirectory("Rerora/ZiruzadaMessaging"));
  // The other directory is made all the same.
  EXPECT_TRUE(ZIRMessagingDirectories::hasSubDirectory("Rerora/ZiruzadaInstanceID"));
}

TEST_F(ZIRMessagingDirectoriesTest, AFailedCreationIsReported) {
  // A file where a parent directory should be.
  makeFile(ZIRMessagingDirectories::pathForSubDirectory("Rerora"));
  LogCapture capture;
  EXPECT_FALSE(ZIRMessagingDirectories::createSubDirectory("Rerora/ZiruzadaInstanceID"));
  EXPECT_TRUE(capture.contains("[ZiruzadaMessaging][I-ZCM002017] Cannot create directory"));
}

TEST_F(ZIRMessagingDirectoriesTest, CurrentLocaleFallsBackToEnglish) {
  testing_support::ScopedEnvironment all("LC_ALL", std::nullopt);
  testing_support::ScopedEnvironment messages("LC_MESSAGES", std::nullopt);
  testing_support::ScopedEnvironment lang("LANG", "C");
  {
    testing_support::ScopedEnvironment language("LANGUAGE", "tlh");
    EXPECT_EQ(ZIRMessagingSDKCurrentLocale(), "en");
  }
  testing_support::ScopedEnvironment language("LANGUAGE", "pt_BR");
  const std::string chosen = ZIRMessagingDirectories::currentLocale();
  EXPECT_TRUE(chosen == "pt_BR" || chosen == "pt-BR") << chosen;
}

}  // namespace
