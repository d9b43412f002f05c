// The crash reporter's report tree as a damaged disk or another program may leave it, read as the
// next launch reads it: a file, a pipe or a loop of links where a folder of the tree belongs, and
// in the three stages entries of every kind (folders with a metadata record of any bytes, with
// or without an event file; empty folders; plain files; pipes; links to a device; loops of
// links). The tree is made (ZIRCRSFileManager::createReportDirectories) and the reports of
// earlier runs collected (ZIRCRSExistingReportManager) twice, as two launches would.
// Nothing crashes, hangs or fills memory; the tree's folders are folders afterwards; every
// report kept is a folder of active/; after the first launch nothing in active/ but folders
// and what was set aside, and the second launch sets nothing more aside.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "crash/reports/component/ZIRCRSOnDemandModel.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/dispatch.h"
#include "platform/operation_queue.h"
#include "platform/set_aside.h"
#include "platform/system_log.h"

namespace {

namespace fs = std::filesystem;
using fuzz::FuzzInput;

// At most this many entries a launch: enough for the limit of kept reports and past it.
constexpr int kMostEntries = 8;

const fs::path& cachesFolder() {
  static const fs::path* const made = [] {
    const std::string path = fuzz::temporaryFolder("vilmo-fuzz-crash-report-tree").string();
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_CACHE_HOME", (path + "/caches").c_str(), 1);
    setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
    // Every refused entry is logged; none of it is the point here.
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    fuzz::silenceSystemLog();
    return new fs::path(fs::path(path) / "caches");
  }();
  return *made;
}

// What stands at the path after planting: a plain file, a pipe, a link to a device or a loop of
// links, chosen by the byte.
void plantNonFolder(const fs::path& path, std::uint8_t kind, const std::string& bytes) {
  fuzz::plant(path, static_cast<fuzz::Planted>(kind % 4), bytes);
}

int setAsideIn(const fs::path& folder) {
  int count = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (platform::isSetAsideName(it->path().filename().string())) ++count;
  }
  return count;
}

std::shared_ptr<ZIRCRSExistingReportManager>
makeManager(const std::shared_ptr<ZIRCRSFileManager>& fileManager,
            const std::shared_ptr<platform::OperationQueue>& queue) {
  static const auto appIDModel = ZIRCRSApplicationIdentifierModel::initWithExecutablePath(
      (fs::path(__FILE__).parent_path().parent_path() / "crash/tests/fixtures/macho/tiny-x86_64")
          .string());
  ZIRCRSManagerData data;
  data.operationQueue = queue;
  data.reroraAppID = "1:123:mac:abc";
  data.fileManager = fileManager;
  data.settings = std::make_shared<ZIRCRSSettings>(fileManager, appIDModel);
  data.onDemandModel = ZIRCRSOnDemandModel::create(data.settings, fileManager);
  data.dispatchQueue = platform::Queue::serial("com.rerora.ziruzada.zaruvika.startup");
  return std::make_shared<ZIRCRSExistingReportManager>(
      data, std::make_shared<ZIRCRSReportUploader>(data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& caches = cachesFolder();
  std::error_code error;
  fs::remove_all(caches, error);
  fs::create_directories(caches);
  FuzzInput in(data, size);
  const auto fileManager = std::make_shared<ZIRCRSFileManager>();
  const fs::path stages[] = {fileManager->activePath(), fileManager->processingPath(),
                             fileManager->preparedPath()};

  // Something that is no folder where one of the tree's folders belongs, or nothing.
  const fs::path blockable[] = {fileManager->rootPath(), fileManager->structurePath(), stages[0],
                                stages[1], stages[2]};
  if (const std::uint8_t where = in.byte(); where < 2 * std::size(blockable)) {
    plantNonFolder(blockable[where / 2], in.byte(), in.shortText());
  }
  if (!fileManager->createReportDirectories()) return 0;
  for (const fs::path& stage : stages)
    fuzz::fuzzCheck(fuzz::isFolder(stage), "the stages are folders");

  const int entries = in.byte() % (kMostEntries + 1);
  for (int i = 0; i < entries; ++i) {
    const fs::path entry = stages[in.byte() % 3] / ("report" + std::to_string(i));
    const std::uint8_t kind = in.byte();
    if (kind % 2 == 0) {
      plantNonFolder(entry, kind / 2, in.shortText());
      continue;
    }
    fs::create_directories(entry, error);
    if (kind & 2) std::ofstream(entry / "metadata.clsrecord", std::ios::binary) << in.shortText();
    if (kind & 4) std::ofstream(entry / "custom_exception_a.clsrecord") << in.shortText();
  }

  int setAsideAfterFirst = 0;
  for (int launch = 1; launch <= 2; ++launch) {
    const auto queue = std::make_shared<platform::OperationQueue>();
    queue->setMaxConcurrentOperationCount(1);
    const auto manager = makeManager(fileManager, queue);
    manager->collectExistingReports();
    queue->waitUntilAllOperationsAreFinished();
    for (const std::string& kept : manager->existingUnemptyActiveReportPaths()) {
      fuzz::fuzzCheck(fs::path(kept).parent_path() == stages[0] && fuzz::isFolder(kept),
                      "a report kept is a folder of active/");
    }
    for (fs::directory_iterator it(stages[0], error), end; !error && it != end;
         it.increment(error)) {
      fuzz::fuzzCheck(fuzz::isFolder(it->path()) ||
                          platform::isSetAsideName(it->path().filename().string()),
                      "nothing but folders stays in active/");
    }
    const int setAside = setAsideIn(stages[0]);
    if (launch == 1) setAsideAfterFirst = setAside;
    fuzz::fuzzCheck(setAside == setAsideAfterFirst, "a second launch sets nothing more aside");
  }
  return 0;
}
