// Report folders held the way a running copy of the application holds its own, by another
// process: a shell that locks each with flock(1) on a descriptor of its own and then becomes a
// sleep that keeps them. The locks go with that one process when it is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crash/reports/storage/ZIRCRSReportFolderLock.h"
#include "tests/support/child_process.h"

namespace crash_test {

// Real seconds: the shell must have started and taken the locks.
inline constexpr double kHolderPatience = 20;

// Waits until the folder's lock is held, or free, as wanted; false when it never was.
inline bool folderBecomesHeld(const std::filesystem::path& folder, bool wanted = true) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kHolderPatience);
  while (ZIRCRSReportFolderIsHeld(folder) != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Started, not yet holding: wait with folderBecomesHeld.
inline std::unique_ptr<testing_support::RunningChild>
holdInAnotherProcess(const std::vector<std::filesystem::path>& folders) {
  std::string script;
  std::vector<std::string> arguments{"-c", ""};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string fd = std::to_string(3 + i);
    script += "exec " + fd + "<\"$" + std::to_string(i) + "\" && flock " + fd + " && ";
    arguments.push_back(folders[i].string());
  }
  arguments[1] = script + "exec sleep 60";
  return std::make_unique<testing_support::RunningChild>("/bin/sh", arguments);
}

}  // namespace crash_test
