// ReportingTest: a temporary home whose bundle names the application, with the report folders
// made and settings for the identity of an executable (a small Mach-O fixture of the test),
// which is what the reporting side's managers and models are built on in their tests.
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "tests/support/temp_home.h"

namespace crash_test {

class ReportingTest : public testing_support::TemporaryHomeTest {
 protected:
  // The test's SetUp calls this first and stops when it failed (HasFatalFailure()).
  void setUpReporting(const std::filesystem::path& executable) {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    fileManager_ = std::make_shared<ZIRCRSFileManager>();
    ASSERT_TRUE(fileManager_->createReportDirectories());
    const auto appIDModel =
        ZIRCRSApplicationIdentifierModel::initWithExecutablePath(executable.string());
    ASSERT_NE(appIDModel, nullptr);
    settings_ = std::make_shared<ZIRCRSSettings>(fileManager_, appIDModel);
  }

  std::shared_ptr<ZIRCRSFileManager> fileManager_;
  std::shared_ptr<ZIRCRSSettings> settings_;
};

}  // namespace crash_test
