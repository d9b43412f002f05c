// The init data of a report in a temporary home, filled as the reporting side fills it, for
// tests that set up the whole capture context.
#pragma once

#include <filesystem>

#include "crash/capture/ZIRCRSContextSetUp.h"

namespace crash_test {

inline ZIRCRSContextInitData contextInitData(const std::filesystem::path& report,
                                             const std::filesystem::path& root) {
  ZIRCRSContextInitData data;
  data.rootPath = report.string();
  data.previouslyCrashedFileRootPath = root.string();
  data.sessionId = "0123456789ABCDEF0123456789ABCDEF";
  data.appQualitySessionId = "aqs0000000000000000000000000001";
  data.betaToken = "";
  data.errorsEnabled = true;
  data.customExceptionsEnabled = true;
  data.maxCustomExceptions = 8;
  data.maxLogSize = 64000;
  data.maxKeyValues = 64;
  return data;
}

}  // namespace crash_test
