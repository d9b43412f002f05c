/*
 * Tests where the messaging folders live under the application support directory and that start-up
 * makes both of them. A file, a link to a folder or a broken link in a folder's place is set aside
 * once, and a real owner-only folder is made instead. A failed creation is logged, and the current
 * locale falls back to English. SetUp gives the fixture's home an empty bundle, and makeFile
 * plants a regular file wherever a folder or parent is expected.
 */
#include "messaging/common/ZIRMessagingDirectories.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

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
    // Parents come first so the stream can open; only the regular file's presence matters, not its
    // text.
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

// Something that is not a folder where either folder belongs left that store unmade at every
// launch (a link to a folder carried it out of the user's folders): it is set aside once, with
// one line naming the place, and the folder is made, the owner's alone.
TEST_F(ZIRMessagingDirectoriesTest, SomethingThatIsNotAFolderInAFoldersPlaceIsSetAsideOnce) {
  const std::filesystem::path elsewhere = home_.path() / "elsewhere";
  // Three occupants: a regular file, a link to an existing folder and a link to a missing target,
  // each made after its parent exists.
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> kinds[] = {
      {"a file", [](const std::filesystem::path& at) { makeFile(at); }},
      {"a link to a folder",
       [&](const std::filesystem::path& at) {
         std::filesystem::create_directories(at.parent_path());
         std::filesystem::create_directory_symlink(elsewhere, at);
       }},
      {"a link to nothing",
       [&](const std::filesystem::path& at) {
         std::filesystem::create_directories(at.parent_path());
         std::filesystem::create_symlink(elsewhere / "gone", at);
       }},
  };
  for (const char* relativePath : {"Rerora/ZiruzadaMessaging", "Rerora/ZiruzadaInstanceID"}) {
    for (const auto& [kind, make] : kinds) {
      SCOPED_TRACE(std::string(relativePath) + ", " + kind);
      const auto folder = ZIRMessagingDirectories::pathForSubDirectory(relativePath);
      // Clearing the shared parent drops the previous round's folder and set-aside copy, so each
      // round starts with only the planted occupant.
      std::filesystem::remove_all(folder.parent_path());
      // Recreated each round because the round ends by removing it, and the folder link needs an
      // existing target.
      std::filesystem::create_directories(elsewhere);
      make(folder);
      LogCapture capture;
      ZIRMessagingDirectories::setupFileManagerSubDirectory();
      // A second call must find a real folder and log nothing, which the counts of exactly one
      // below check.
      ZIRMessagingDirectories::setupFileManagerSubDirectory();
      // symlink_status keeps a link to a folder from passing as a folder.
      EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
      EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));
      EXPECT_TRUE(ZIRMessagingDirectories::hasSubDirectory("Rerora/ZiruzadaMessaging"));
      EXPECT_TRUE(ZIRMessagingDirectories::hasSubDirectory("Rerora/ZiruzadaInstanceID"));
      EXPECT_EQ(capture.count("[I-ZCM002018] Messaging folder " + folder.string() + " was "), 1);
      EXPECT_EQ(capture.count("set aside as " + folder.string() + ".damaged-"), 1);
      // Nothing may have been made through the link in its target.
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
      std::filesystem::remove_all(elsewhere);
    }
  }
}

TEST_F(ZIRMessagingDirectoriesTest, AFailedCreationIsReported) {
  // A file where a parent directory should be.
  makeFile(ZIRMessagingDirectories::pathForSubDirectory("Rerora"));
  LogCapture capture;
  EXPECT_FALSE(ZIRMessagingDirectories::createSubDirectory("Rerora/ZiruzadaInstanceID"));
  EXPECT_TRUE(capture.contains("[ZiruzadaMessaging][I-ZCM002017] Cannot create directory"));
}

TEST_F(ZIRMessagingDirectoriesTest, CurrentLocaleFallsBackToEnglish) {
  // With LC_ALL and LC_MESSAGES unset and LANG at "C", only LANGUAGE decides the locale.
  testing_support::ScopedEnvironment all("LC_ALL", std::nullopt);
  testing_support::ScopedEnvironment messages("LC_MESSAGES", std::nullopt);
  testing_support::ScopedEnvironment lang("LANG", "C");
  {
    testing_support::ScopedEnvironment language("LANGUAGE", "tlh");
    EXPECT_EQ(ZIRMessagingSDKCurrentLocale(), "en");
  }
  testing_support::ScopedEnvironment language("LANGUAGE", "pt_BR");
  const std::string chosen = ZIRMessagingDirectories::currentLocale();
  // Either separator form of the language is accepted.
  EXPECT_TRUE(chosen == "pt_BR" || chosen == "pt-BR") << chosen;
}

}  // namespace
