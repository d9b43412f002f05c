// The crash reporter's folder tree under a temporary Caches, and the file operations the
// reporting side performs on it. One process per case: the previous-crash answer is fixed
// once per process.
#include "crash/reports/storage/ZIRCRSFileManager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/tests/log_capture.h"
#include "platform/data.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace zircrs_file_manager_test {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool isFolder(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

// The entries of a folder whose names start with the prefix.
std::vector<fs::path> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

class ZIRCRSFileManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { home_.useBundle({{"CFBundleIdentifier", "com.example/vilmo/app"}}); }

  // The platform's Caches of the bundle: the cache home / the identifier as it stands.
  fs::path caches() const { return home_.cacheHome() / "com.example/vilmo/app"; }
  fs::path root() const { return caches() / "com.zaruvika.data" / "com.example_vilmo_app"; }
  fs::path reports() const { return root() / "v5" / "reports"; }

  // A folder of the tree with the given entries (names ending in "/" are folders).
  fs::path folderWith(const std::string& name, const std::vector<std::string>& entries) {
    const fs::path folder = home_.path() / name;
    fs::create_directories(folder);
    for (const std::string& entry : entries) {
      if (entry.ends_with('/')) {
        fs::create_directories(folder / entry);
        writeText(folder / entry / "inside", "x");
      } else {
        writeText(folder / entry, "x");
      }
    }
    return folder;
  }
};

TEST_F(ZIRCRSFileManagerTest, TreeLiesUnderCachesWithTheIdentifierAsOneFolder) {
  ZIRCRSFileManager manager;
  const fs::path v5 = root() / "v5";
  const std::pair<std::string, fs::path> paths[] = {
      {manager.cachesPath(), caches()},
      {manager.rootPath(), root()},
      {manager.versionedPath(), v5},
      {manager.settingsDirectoryPath(), v5 / "settings"},
      {manager.settingsFilePath(), v5 / "settings" / "settings.json"},
      {manager.settingsCacheKeyPath(), v5 / "settings" / "cache-key.json"},
      {manager.structurePath(), v5 / "reports"},
      {manager.activePath(), v5 / "reports" / "active"},
      {manager.pendingPath(), v5 / "reports" / "pending"},
      {manager.processingPath(), v5 / "reports" / "processing"},
      {manager.preparedPath(), v5 / "reports" / "prepared"},
  };
  for (const auto& [actual, expected] : paths) EXPECT_EQ(actual, expected.string());

  ASSERT_TRUE(manager.createReportDirectories());
  for (const char* stage : {"active", "processing", "prepared"}) {
    SCOPED_TRACE(stage);
    struct stat info {};
    ASSERT_EQ(::stat((reports() / stage).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Reports hold identifiers and the user's data.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  EXPECT_FALSE(fs::exists(reports() / "pending"));
  // Made again over a whole tree: nothing to do, still true.
  EXPECT_TRUE(manager.createReportDirectories());

  const auto report = manager.setupNewPathForExecutionIdentifier("0123abcd");
  EXPECT_EQ(report, (reports() / "active" / "0123abcd").string());
  EXPECT_TRUE(isFolder(reports() / "active" / "0123abcd"));
  EXPECT_THAT(manager.activePathContents(), ElementsAre(*report));
  EXPECT_THAT(manager.processingPathContents(), IsEmpty());
  EXPECT_THAT(manager.preparedPathContents(), IsEmpty());
}

TEST_F(ZIRCRSFileManagerTest, HiddenEntriesAreNeitherListedEnumeratedNorRemoved) {
  ZIRCRSFileManager manager;
  const fs::path folder =
      folderWith("listing", {"b.clsrecord", ".hidden", ".hidden-folder/", "a/", "c", "d.tar.gz"});
  const std::string base = folder.string() + "/";
  EXPECT_THAT(manager.contentsOfDirectory(folder.string()),
              ElementsAre(base + "a", base + "b.clsrecord", base + "c", base + "d.tar.gz"));

  std::vector<std::pair<std::string, std::string>> enumerated;
  manager.enumerateFilesInDirectory(folder.string(),
                                    [&](const std::string& path, const std::string& extension) {
                                      enumerated.emplace_back(path, extension);
                                    });
  using Entry = std::pair<std::string, std::string>;
  EXPECT_THAT(enumerated,
              ElementsAre(Entry{base + "a", ""}, Entry{base + "b.clsrecord", "clsrecord"},
                          Entry{base + "c", ""}, Entry{base + "d.tar.gz", "gz"}));

  EXPECT_TRUE(manager.removeContentsOfDirectoryAtPath(folder.string()));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, testing::UnorderedElementsAre(".hidden", ".hidden-folder"));
  EXPECT_EQ(readText(folder / ".hidden-folder" / "inside"), "x");

  // Nothing left to remove, or nothing to list at all: nothing failed.
  EXPECT_TRUE(manager.removeContentsOfDirectoryAtPath(folder.string()));
  EXPECT_TRUE(manager.removeContentsOfDirectoryAtPath((folder / "missing").string()));
  EXPECT_THAT(manager.contentsOfDirectory((folder / "missing").string()), IsEmpty());
}

TEST_F(ZIRCRSFileManagerTest, RemovingContentsGoesOnPastAFailure) {
  ZIRCRSFileManager manager;
  const fs::path folder = folderWith("removal", {"a", "b/", "c"});
  if (!testing_support::setImmutable(folder / "b", true)) GTEST_SKIP() << "no immutable flag here";
  LogCapture capture;
  const bool removed = manager.removeContentsOfDirectoryAtPath(folder.string());
  testing_support::setImmutable(folder / "b", false);
  EXPECT_FALSE(removed);
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_TRUE(fs::exists(folder / "b"));
  EXPECT_FALSE(fs::exists(folder / "c"));
  EXPECT_EQ(capture.count("Failed to remove file " + (folder / "b").string() + ": "), 1);
}

// A submitted report leaves the prepared stage whole, in one step, before its files go: a removal
// cut short (here by a folder that cannot be removed; by the end of the process, in a crash)
// leaves nothing the next launch would hand over again, whole or in part, and that launch's
// listing of the stage removes what is left. A report that cannot take that step stays whole.
TEST_F(ZIRCRSFileManagerTest, ASubmittedReportLeavesPreparedWholeBeforeItsFilesGo) {
  ZIRCRSFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  const fs::path prepared = manager.preparedPath();
  const fs::path sent = prepared / "0123abcd";
  const fs::path stuck = prepared / "4567ef01";
  for (const fs::path& report : {sent, stuck}) {
    fs::create_directories(report / "held");
    writeText(report / "metadata.clsrecord", "{}\n");
    writeText(report / "held" / "inside", "x");
  }
  EXPECT_TRUE(manager.removeSubmittedReportAtPath(sent.string()));
  EXPECT_FALSE(fs::exists(sent));
  EXPECT_FALSE(fs::exists(prepared / ".0123abcd"));

  // The rename is the commit of the hand-over: a report that cannot leave (its hidden name
  // taken) stays whole where it is, to be handed over again.
  const fs::path blocked = prepared / "89abcdef";
  fs::create_directories(blocked / "held");
  writeText(blocked / "held" / "inside", "x");
  writeText(prepared / ".89abcdef", "in the way");
  EXPECT_FALSE(manager.removeSubmittedReportAtPath(blocked.string()));
  EXPECT_TRUE(fs::exists(blocked / "held" / "inside"));
  EXPECT_THAT(manager.preparedPathContents(),
              testing::UnorderedElementsAre(blocked.string(), stuck.string()));
  fs::remove_all(blocked);

  if (!testing_support::setImmutable(stuck / "held", true)) GTEST_SKIP() << "no immutable flag";
  LogCapture capture;
  const bool removed = manager.removeSubmittedReportAtPath(stuck.string());
  testing_support::setImmutable(prepared / ".4567ef01" / "held", false);
  EXPECT_FALSE(removed);
  EXPECT_EQ(capture.count("Failed to remove file " + (prepared / ".4567ef01").string() + ": "), 1);
  EXPECT_FALSE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(prepared / ".4567ef01" / "held" / "inside"));
  EXPECT_THAT(manager.preparedPathContents(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(prepared));
}

TEST_F(ZIRCRSFileManagerTest, ActiveThatCannotBeMadeStopsTheOtherStages) {
  ZIRCRSFileManager manager;
  fs::create_directories(reports());
  if (!testing_support::setImmutable(reports(), true)) GTEST_SKIP() << "no immutable flag here";
  LogCapture capture;
  const bool created = manager.createReportDirectories();
  const int failures = capture.count("Unable to create directory");
  const int failuresForActive = capture.count((reports() / "active").string());
  testing_support::setImmutable(reports(), false);
  EXPECT_FALSE(created);
  // One attempt, at active: processing and prepared were never tried.
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(failuresForActive, 1);
  EXPECT_THAT(entriesStartingWith(reports(), ""), IsEmpty());
}

// A file where a folder of the tree belongs would fail every later run; it is set aside
// (kept beside, for a look by hand) and the tree made again.
TEST_F(ZIRCRSFileManagerTest, AFileWhereAFolderOfTheTreeBelongsIsSetAside) {
  const fs::path data = caches() / "com.zaruvika.data";
  const fs::path stages[] = {data,
                             root(),
                             root() / "v5",
                             reports(),
                             reports() / "active",
                             reports() / "processing",
                             reports() / "prepared"};
  for (const fs::path& blocked : stages) {
    SCOPED_TRACE(blocked.string());
    fs::remove_all(caches());
    fs::create_directories(blocked.parent_path());
    writeText(blocked, "damaged");
    ZIRCRSFileManager manager;
    LogCapture capture;
    EXPECT_TRUE(manager.createReportDirectories());
    for (const char* stage : {"active", "processing", "prepared"}) {
      EXPECT_TRUE(isFolder(reports() / stage)) << stage;
    }
    const auto aside =
        entriesStartingWith(blocked.parent_path(), blocked.filename().string() + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside[0]), "damaged");
    EXPECT_EQ(capture.count("it was set aside as " + aside[0].string()), 1);
    EXPECT_EQ(capture.count("Unable to create directory"), 0);
  }

  // The settings folder and a run's folder below a damaged active are made the same way; a
  // link that leads nowhere is no folder either.
  fs::remove_all(caches());
  ZIRCRSFileManager manager;
  fs::create_directories(root() / "v5");
  writeText(root() / "v5" / "settings", "damaged");
  EXPECT_TRUE(manager.createDirectoryAtPath(manager.settingsDirectoryPath()));
  EXPECT_TRUE(isFolder(root() / "v5" / "settings"));
  fs::create_directories(reports());
  fs::create_symlink(home_.path() / "nowhere", reports() / "active");
  EXPECT_EQ(manager.setupNewPathForExecutionIdentifier("run"),
            (reports() / "active" / "run").string());
  EXPECT_TRUE(isFolder(reports() / "active" / "run"));
  EXPECT_EQ(entriesStartingWith(reports(), "active.damaged-").size(), 1u);
}

// A link at a folder of the tree, even one to a real folder, would carry every report (and what
// is removed with them) out of the user's folders: it is set aside like a file, once, and the
// tree made where it belongs.
TEST_F(ZIRCRSFileManagerTest, ALinkToAFolderAtAFolderOfTheTreeIsSetAside) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  for (const fs::path& linked : {reports(), reports() / "active"}) {
    SCOPED_TRACE(linked.string());
    fs::remove_all(caches());
    fs::create_directories(elsewhere / "active");
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(linked == reports() ? elsewhere : elsewhere / "active", linked);
    LogCapture capture;
    ZIRCRSFileManager manager;
    EXPECT_TRUE(manager.createReportDirectories());
    EXPECT_TRUE(manager.setupNewPathForExecutionIdentifier("run"));
    EXPECT_TRUE(manager.createReportDirectories());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(linked)));
    EXPECT_TRUE(isFolder(reports() / "active" / "run"));
    const auto aside =
        entriesStartingWith(linked.parent_path(), linked.filename().string() + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(aside[0]));
    EXPECT_EQ(capture.count(linked.string() + " was a link, not a folder; it was set aside as " +
                            aside[0].string()),
              1);
    EXPECT_TRUE(fs::is_empty(elsewhere / "active"));
    fs::remove_all(elsewhere);
  }
}

TEST_F(ZIRCRSFileManagerTest, AFileOutsideTheTreeFoldersIsLeftAlone) {
  ZIRCRSFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  // A run's folder taken by a file is not one of the tree's own folders: refused, kept.
  writeText(reports() / "active" / "run", "someone's");
  LogCapture capture;
  EXPECT_EQ(manager.setupNewPathForExecutionIdentifier("run"), std::nullopt);
  EXPECT_EQ(readText(reports() / "active" / "run"), "someone's");
  EXPECT_THAT(entriesStartingWith(reports() / "active", "run.damaged-"), IsEmpty());
  EXPECT_EQ(capture.count("Unable to create directory"), 1);
}

TEST_F(ZIRCRSFileManagerTest, ThePreviousCrashAnswerIsKeptAfterTheMarkerGoes) {
  fs::create_directories(root());
  writeText(root() / "previously-crashed", "");
  ZIRCRSFileManager manager;
  EXPECT_TRUE(manager.didCrashOnPreviousExecution());
  fs::remove(root() / "previously-crashed");
  EXPECT_TRUE(manager.didCrashOnPreviousExecution());
}

TEST_F(ZIRCRSFileManagerTest, NoPreviousCrashStaysNoEvenIfAMarkerAppears) {
  ZIRCRSFileManager manager;
  EXPECT_FALSE(manager.didCrashOnPreviousExecution());
  fs::create_directories(root());
  // Written by this run's capture core when it crashes: a matter for the next run.
  writeText(root() / "previously-crashed", "");
  EXPECT_FALSE(manager.didCrashOnPreviousExecution());
}

TEST_F(ZIRCRSFileManagerTest, MovesNeverReplaceAndFailuresAreLogged) {
  ZIRCRSFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  const fs::path active = reports() / "active";
  const fs::path processing = reports() / "processing";
  fs::create_directories(active / "one");
  writeText(active / "one" / "metadata.clsrecord", "m");

  EXPECT_TRUE(manager.moveItemAtPath((active / "one").string(), processing.string()));
  EXPECT_EQ(readText(processing / "one" / "metadata.clsrecord"), "m");
  EXPECT_FALSE(fs::exists(active / "one"));
  // A trailing "/" on the item still names it.
  fs::create_directories(active / "two");
  EXPECT_TRUE(manager.moveItemAtPath((active / "two").string() + "/", processing.string()));
  EXPECT_TRUE(isFolder(processing / "two"));

  LogCapture capture;
  fs::create_directories(active / "one");
  writeText(active / "one" / "metadata.clsrecord", "newer");
  EXPECT_FALSE(manager.moveItemAtPath((active / "one").string(), processing.string()));
  EXPECT_EQ(readText(active / "one" / "metadata.clsrecord"), "newer");
  EXPECT_EQ(readText(processing / "one" / "metadata.clsrecord"), "m");
  EXPECT_FALSE(manager.moveItemAtPath((active / "missing").string(), processing.string()));
  EXPECT_EQ(capture.count("Failed to move file: "), 2);
  EXPECT_FALSE(manager.moveItemAtPath("", processing.string()));
  EXPECT_FALSE(manager.moveItemAtPath((active / "one").string(), ""));
  EXPECT_EQ(capture.count("Failed to move file, inputs invalid"), 2);

  // To a full path: the caller gets the error, nothing is logged.
  platform::ErrorPtr error;
  EXPECT_FALSE(
      manager.moveItemAtPath((active / "one").string(), (processing / "one").string(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kFileWriteFileExistsError);
  EXPECT_TRUE(
      manager.moveItemAtPath((active / "one").string(), (processing / "three").string(), nullptr));
  EXPECT_EQ(readText(processing / "three" / "metadata.clsrecord"), "newer");
  // No more lines than the four above.
  EXPECT_EQ(capture.count("Failed to move file"), 4);
}

TEST_F(ZIRCRSFileManagerTest, FilesAreMadeSizedReadAndRemoved) {
  ZIRCRSFileManager manager;
  const fs::path folder = folderWith("files", {});
  const std::string file = (folder / "settings.json").string();
  EXPECT_FALSE(manager.fileExistsAtPath(file));
  EXPECT_TRUE(manager.createFileAtPath(file, platform::Data::fromString("{\"a\":1}")));
  EXPECT_TRUE(manager.fileExistsAtPath(file));
  EXPECT_EQ(manager.fileSizeAtPath(file), 7u);
  EXPECT_EQ(manager.dataWithContentsOfFile(file), platform::Data::fromString("{\"a\":1}"));
  // Created again without contents: emptied.
  EXPECT_TRUE(manager.createFileAtPath(file));
  EXPECT_EQ(manager.fileSizeAtPath(file), 0u);
  EXPECT_EQ(manager.dataWithContentsOfFile(file), platform::Data());
  EXPECT_FALSE(manager.createFileAtPath((folder / "missing" / "file").string()));

  LogCapture capture;
  const std::string missing = (folder / "missing").string();
  EXPECT_EQ(manager.fileSizeAtPath(missing), std::nullopt);
  EXPECT_EQ(capture.count("Unable to read file size: "), 1);
  EXPECT_TRUE(manager.removeItemAtPath(file));
  EXPECT_FALSE(manager.fileExistsAtPath(file));
  EXPECT_FALSE(manager.removeItemAtPath(missing));
  EXPECT_EQ(capture.count("Failed to remove file " + missing + ": "), 1);
}

TEST_F(ZIRCRSFileManagerTest, ReadingRefusesWhatIsNoSmallPlainFile) {
  ZIRCRSFileManager manager;
  const fs::path folder = folderWith("reads", {"folder/"});
  writeText(folder / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(manager.dataWithContentsOfFile((folder / "ten").string(), 10),
            platform::Data::fromString("0123456789"));
  EXPECT_EQ(manager.dataWithContentsOfFile((folder / "ten").string(), 9), std::nullopt);
  // A pipe with no writer would block an ordinary read for ever.
  EXPECT_EQ(manager.dataWithContentsOfFile((folder / "pipe").string()), std::nullopt);
  EXPECT_EQ(manager.dataWithContentsOfFile((folder / "folder").string()), std::nullopt);
  EXPECT_EQ(manager.dataWithContentsOfFile((folder / "missing").string()), std::nullopt);
}

TEST_F(ZIRCRSFileManagerTest, MetricKitDiagnosticsAreLookedForBesideTheTree) {
  ZIRCRSFileManager manager;
  // Where this platform never writes any: nothing found.
  EXPECT_FALSE(manager.metricKitDiagnosticFileExists());
  const fs::path diagnostics = caches() / "MetricKit" / "Diagnostics";
  fs::create_directories(diagnostics);
  fs::create_directories(root() / "MetricKit" / "Diagnostics");
  writeText(root() / "MetricKit" / "Diagnostics" / "inside-the-tree", "x");
  writeText(diagnostics / ".hidden", "x");
  EXPECT_FALSE(manager.metricKitDiagnosticFileExists());
  writeText(diagnostics / "diagnostic", "x");
  EXPECT_TRUE(manager.metricKitDiagnosticFileExists());

  const auto report = manager.setupNewPathForExecutionIdentifier("run");
  ASSERT_TRUE(report);
  manager.createEmptyMetricKitFile(*report);
  EXPECT_EQ(fs::file_size(fs::path(*report) / "metric_kit_fatal.clsrecord"), 0u);
}

}  // namespace zircrs_file_manager_test
