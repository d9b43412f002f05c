#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TemporaryHomeTest;

std::string contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The error a failed call reported: its domain, code, path and errno underneath.
void expectFileError(const ErrorPtr& error, std::int64_t code, const fs::path& path,
                     std::optional<int> posixCode = std::nullopt) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(error->userInfo()["NSFilePath"], Value(path.string()));
  if (posixCode) {
    ASSERT_NE(error->underlyingError(), nullptr);
    EXPECT_EQ(error->underlyingError()->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error->underlyingError()->code(), *posixCode);
  }
}

struct Place {
  const char* name;
  std::function<fs::path()> getter;
  const char* variable;
  const char* belowHome;
};

const Place kPlaces[] = {
    {"ApplicationSupport", applicationSupportDirectory, "XDG_DATA_HOME", ".local/share"},
    {"Caches", cachesDirectory, "XDG_CACHE_HOME", ".cache"},
    {"Preferences", preferencesDirectory, "XDG_CONFIG_HOME", ".config"},
};

class FilesTest : public TemporaryHomeTest {
 protected:
  fs::path dir() const { return home_.path() / "work"; }
  void SetUp() override { fs::create_directories(dir()); }
};

TEST_F(FilesTest, PlacesFollowTheXdgVariablesAndFallBackToHome) {
  const std::string identifier = Bundle::main().bundleIdentifier();
  ASSERT_FALSE(identifier.empty());
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    fs::path custom = home_.path() / "custom" / place.name;
    setenv(place.variable, custom.c_str(), 1);
    EXPECT_EQ(place.getter(), custom / identifier);
    // Not created by asking.
    EXPECT_FALSE(fs::exists(custom));

    // Unset, empty and relative values all mean the default below HOME, which is read
    // at each call.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
      if (value) {
        setenv(place.variable, value, 1);
      } else {
        unsetenv(place.variable);
      }
      fs::path otherHome = home_.path() / "other";
      setenv("HOME", otherHome.c_str(), 1);
      EXPECT_EQ(place.getter(), otherHome / place.belowHome / identifier);
    }
  }
}

TEST_F(FilesTest, CreateDirectory) {
  ErrorPtr error;
  fs::path nested = dir() / "a" / "b";
  EXPECT_FALSE(createDirectory(nested, false, &error));
  expectFileError(error, kFileNoSuchFileError, nested, ENOENT);

  EXPECT_TRUE(createDirectory(nested, true, &error));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(createDirectory(nested, true));

  error = nullptr;
  EXPECT_FALSE(createDirectory(nested, false, &error));
  expectFileError(error, kFileWriteFileExistsError, nested, EEXIST);

  put(dir() / "file", "x");
  EXPECT_FALSE(createDirectory(dir() / "file", true, &error));
  EXPECT_EQ(error->code(), kFileWriteFileExistsError);
  EXPECT_FALSE(createDirectory(dir() / "file" / "below", true, &error));
  expectFileError(error, kFileWriteUnknownError, dir() / "file" / "below", ENOTDIR);
}

// Owner-only applies to each folder the call makes and to none that was there before: a
// folder the user or the system made keeps its mode.
TEST_F(FilesTest, CreateDirectoryGivesTheFoldersItMakesTheirAccess) {
  struct Case {
    const char* name;
    DirectoryAccess access;
    bool withIntermediates;
    mode_t made;
  } cases[] = {
      {"owner only", DirectoryAccess::OwnerOnly, true, 0700},
      {"owner only, one level", DirectoryAccess::OwnerOnly, false, 0700},
      {"umask", DirectoryAccess::FollowUmask, true, 0755},
  };
  const mode_t savedMask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path existing = dir() / c.name;
    fs::create_directories(existing);
    ::chmod(existing.c_str(), 0751);
    const fs::path made = c.withIntermediates ? existing / "a" / "b" : existing / "a";
    ASSERT_TRUE(createDirectory(made, c.withIntermediates, nullptr, c.access));
    for (fs::path folder = made; folder != existing; folder = folder.parent_path()) {
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms(c.made)) << folder;
    }
    EXPECT_EQ(fs::status(existing).permissions(), fs::perms(0751));
    // Asking again changes nothing.
    ::chmod(made.c_str(), 0750);
    EXPECT_TRUE(createDirectory(made, true, nullptr, c.access));
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0750));
  }
  ::umask(savedMask);
}

// Both ways of writing atomically must keep the same promises: through an unnamed file, and
// through a named one where the file system has no unnamed files.
using WriteFunction = bool (*)(const fs::path&, const Data&, ErrorPtr*);

class AtomicWriteTest : public FilesTest, public ::testing::WithParamInterface<WriteFunction> {
 protected:
  bool write(const fs::path& path, const Data& data, ErrorPtr* error = nullptr) {
    return GetParam()(path, data, error);
  }
};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_P(AtomicWriteTest, ReplacesContentsAndLeavesNoTemporaryFiles) {
  fs::path path = dir() / "settings.plist";
  ASSERT_TRUE(write(path, Data::fromString("first version, longer")));
  ASSERT_TRUE(write(path, Data::fromString("second")));
  EXPECT_EQ(contents(path), "second");
  ASSERT_TRUE(write(path, Data()));
  EXPECT_EQ(fs::file_size(path), 0u);

  auto entries = contentsOfDirectory(dir(), false);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, std::vector<fs::path>{path});
}

// Every file written this way holds private data that its writer reads back: it is 0600
// whatever the umask, and a rewrite makes it 0600 again however it got another mode (a file
// at 000 stayed 000 and unreadable at every later launch).
TEST_P(AtomicWriteTest, FilesArePrivateWhateverTheOldMode) {
  const mode_t savedMask = ::umask(022);
  fs::path path = dir() / "token";
  ASSERT_TRUE(write(path, Data::fromString("first")));
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(write(path, Data::fromString("second")));
  EXPECT_EQ(modeOf(path), 0600u);

  for (mode_t mode : {0000, 0640, 0644, 0400, 0700}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(write(path, Data::fromString("rewritten " + std::to_string(mode))));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(contents(path), "rewritten " + std::to_string(mode));
  }

  ::umask(077);
  fs::path strict = dir() / "under a strict umask";
  ASSERT_TRUE(write(strict, Data::fromString("x")));
  EXPECT_EQ(modeOf(strict), 0600u);
  ::umask(savedMask);
}

TEST_P(AtomicWriteTest, Failures) {
  ErrorPtr error;
  fs::path inMissingFolder = dir() / "missing" / "file";
  EXPECT_FALSE(write(inMissingFolder, Data::fromString("x"), &error));
  expectFileError(error, kFileNoSuchFileError, inMissingFolder, ENOENT);

  fs::create_directories(dir() / "folder" / "inside");
  EXPECT_FALSE(write(dir() / "folder", Data::fromString("x"), &error));
  EXPECT_EQ(error->code(), kFileWriteUnknownError);
  auto entries = contentsOfDirectory(dir(), false);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, std::vector<fs::path>{dir() / "folder"});
}

// The process id of a process that has exited.
pid_t goneProcess() {
  pid_t child = 0;
  char program[] = "/bin/true";
  char* arguments[] = {program, nullptr};
  EXPECT_EQ(::posix_spawn(&child, program, nullptr, nullptr, arguments, environ), 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// What a killed writer left behind goes with the next write in the folder; what belongs to a
// live writer or to nobody we know stays.
TEST_P(AtomicWriteTest, RemovesTemporaryFilesOfWritersThatAreGone) {
  const std::string gone = std::to_string(goneProcess());
  const std::string live = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".other.tmp-" + gone + "-0", true},
      {".settings.plist.tmp-" + gone + "-17", true},
      {".a.tmp-b.tmp-" + gone + "-3", true},
      {".other.tmp-" + live + "-0", false},
      {".other.tmp-" + own + "-0", false},  // another thread's write in progress
      {"other.tmp-" + gone + "-0", false},  // not hidden: not ours
      {".other.tmp-" + gone, false},
      {".other.tmp-" + gone + "-x", false},
      {".other.tmp-x" + gone + "-0", false},
      {".other.tmp--0", false},
      {".other.tmp-99999999999999999999-0", false},
  };
  for (const Case& c : cases) {
    put(dir() / c.name, "left over");
  }
  ASSERT_TRUE(write(dir() / "settings.plist", Data::fromString("x")));
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir() / c.name), !c.removed) << c.name;
  }
}

// Writes the file in turns with two large contents of different lengths until killed, and
// says so on the pipe once it has written once.
[[noreturn]] void writeUntilKilled(WriteFunction write, const fs::path& target,
                                   const Data (&contents)[2], int ready) {
  for (std::size_t round = 0;; ++round) {
    if (!write(target, contents[round % 2], nullptr)) {
      std::_Exit(1);
    }
    if (round == 0 && ::write(ready, "r", 1) != 1) {
      std::_Exit(1);
    }
  }
}

// Run by the test below in a fresh process, which has a single thread and so may fork writers
// cheaply: each writer is killed at a random point of its writes, and the file must then hold
// one whole version.
TEST(AtomicWriteChild, DISABLED_KillsWritersAtRandomPoints) {
  const char* target = std::getenv("VILMO_TEST_ATOMIC_TARGET");
  const char* way = std::getenv("VILMO_TEST_ATOMIC_WAY");
  ASSERT_TRUE(target && way);
  WriteFunction write = std::string(way) == "named" ? &detail::writeFileAtomicallyThroughNamedFile
                                                    : &writeFileAtomically;
  const Data contents[] = {Data(std::vector<std::uint8_t>(3 << 20, 'a')),
                           Data(std::vector<std::uint8_t>(2 << 20, 'b'))};
  ASSERT_TRUE(write(target, contents[0], nullptr));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 10'000);
  for (int kill = 0; kill < 30; ++kill) {
    SCOPED_TRACE(kill);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(ends[0]);
      writeUntilKilled(write, target, contents, ends[1]);
    }
    ::close(ends[1]);
    char byte = 0;
    const bool ready = ::read(ends[0], &byte, 1) == 1;
    ::close(ends[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto now = readFile(target, 1 << 24);
    ASSERT_TRUE(now);
    ASSERT_TRUE(*now == contents[0] || *now == contents[1])
        << "a file of " << now->length() << " bytes";
  }
}

// What was committed survives a writer killed at any point, and nothing the kills left stays
// behind once the next write (here the parent's) has run.
TEST_P(AtomicWriteTest, AWriterKilledAtAnyPointLeavesTheFileWholeAndNoTemporaryFiles) {
  const fs::path target = dir() / "large";
  const char* way = GetParam() == &writeFileAtomically ? "unnamed" : "named";
  auto result = testing_support::runTestInChildProcess(
      "AtomicWriteChild.DISABLED_KillsWritersAtRandomPoints",
      {{"VILMO_TEST_ATOMIC_TARGET", target.string()}, {"VILMO_TEST_ATOMIC_WAY", way}});
  ASSERT_TRUE(result.passed()) << result.output;
  ASSERT_TRUE(write(target, Data::fromString("after")));
  auto entries = contentsOfDirectory(dir(), false);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, std::vector<fs::path>{target});
  EXPECT_EQ(modeOf(target), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Ways, AtomicWriteTest,
                         ::testing::Values(&writeFileAtomically,
                                           &detail::writeFileAtomicallyThroughNamedFile),
                         [](const auto& info) {
                           return info.index == 0 ? std::string("UnnamedFile")
                                                  : std::string("NamedFile");
                         });

TEST_F(FilesTest, ReadFile) {
  fs::path path = dir() / "data";
  std::string bytes("a\0b\xff", 4);
  put(path, bytes);
  auto data = readFile(path, 4);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->toString(), bytes);
  // Through a link to a plain file, too.
  fs::create_symlink(path, dir() / "link");
  EXPECT_EQ(readFile(dir() / "link", 4), data);

  put(dir() / "empty", "");
  auto empty = readFile(dir() / "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Files of /proc say they hold nothing and are read to their end all the same.
  auto status = readFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->toString().find("Pid:"), std::string::npos);

  ErrorPtr error;
  EXPECT_FALSE(readFile(dir() / "missing", 16, &error));
  expectFileError(error, kFileReadNoSuchFileError, dir() / "missing", ENOENT);
  EXPECT_FALSE(isUnusablePlaceError(error));
}

// Each place that can never hold the file is refused at once, without blocking or reading
// without end, with an error that says so.
TEST_F(FilesTest, ReadFileRefusesWhatIsNoFileAndWhatOutgrowsTheBound) {
  put(dir() / "five", "12345");
  ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
  // A pipe with a writer that never stops.
  ASSERT_EQ(::mkfifo((dir() / "open pipe").c_str(), 0600), 0);
  const int writer = ::open((dir() / "open pipe").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "xx", 2), 2);
  fs::create_symlink("/dev/zero", dir() / "zero");
  fs::create_symlink(dir() / "loop", dir() / "loop");
  fs::create_directory(dir() / "folder");
  const struct {
    const char* name;
    std::size_t bound;
    std::int64_t code;
    int posixCode;
  } cases[] = {
      {"five", 4, kFileReadTooLargeError, EFBIG},
      {"pipe", 1 << 20, kFileReadUnknownError, EINVAL},
      {"open pipe", 1 << 20, kFileReadUnknownError, EINVAL},
      {"zero", 1 << 20, kFileReadUnknownError, EINVAL},
      {"loop", 1 << 20, kFileReadUnknownError, ELOOP},
      {"folder", 1 << 20, kFileReadUnknownError, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorPtr error;
    EXPECT_FALSE(readFile(dir() / c.name, c.bound, &error));
    expectFileError(error, c.code, dir() / c.name, c.posixCode);
    EXPECT_TRUE(isUnusablePlaceError(error));
    // Opening for a read into a buffer refuses the same places; its buffer is its bound.
    if (c.code == kFileReadTooLargeError) continue;
    error = nullptr;
    EXPECT_FALSE(ReadableFile::open(dir() / c.name, &error));
    expectFileError(error, c.code, dir() / c.name, c.posixCode);
  }
  ::close(writer);
}

// A caller that sized the file when it opened it gets what it holds at the read, from its
// start each time, never past its buffer, and nothing of the buffer past what was read is
// touched.
TEST_F(FilesTest, AReadableFileFillsNoMoreThanTheBufferAndSaysHowMuch) {
  put(dir() / "five", "12345");
  auto file = ReadableFile::open(dir() / "five");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 5u);
  EXPECT_EQ(file->path(), dir() / "five");
  const auto readInto = [&](std::size_t capacity) {
    std::vector<std::uint8_t> buffer(capacity + 1, 0xee);
    const auto read = file->readInto(std::span<std::uint8_t>(buffer.data(), capacity));
    EXPECT_TRUE(read);
    const std::size_t count = read.value_or(0);
    for (std::size_t i = count; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xee) << i;
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  };
  EXPECT_EQ(readInto(5), "12345");
  // Again from the start; and only as far as the buffer goes.
  EXPECT_EQ(readInto(3), "123");
  EXPECT_EQ(readInto(0), "");
  // Grown since it was opened: still no further than the buffer. Shrunk: what is left.
  put(dir() / "five", "1234567");
  EXPECT_EQ(readInto(5), "12345");
  put(dir() / "five", "12");
  EXPECT_EQ(readInto(5), "12");
  EXPECT_EQ(file->size(), 5u);

  // Moved, the open file is the same.
  ReadableFile moved = std::move(*file);
  file.reset();
  std::uint8_t two[2];
  EXPECT_EQ(moved.readInto(two), 2u);

  put(dir() / "empty", "");
  auto empty = ReadableFile::open(dir() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->readInto(two), 0u);

  ErrorPtr error;
  EXPECT_FALSE(ReadableFile::open(dir() / "missing", &error));
  expectFileError(error, kFileReadNoSuchFileError, dir() / "missing", ENOENT);

  // Named within a folder held open, with the same refusals and full paths in its errors.
  const auto folder = FolderHandle::open(dir());
  ASSERT_TRUE(folder);
  auto named = ReadableFile::open(*folder, "five");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->path(), dir() / "five");
  EXPECT_EQ(named->readInto(two), 2u);
  fs::create_directory(dir() / "folder");
  EXPECT_FALSE(ReadableFile::open(*folder, "folder", &error));
  expectFileError(error, kFileReadUnknownError, dir() / "folder", EISDIR);
  fs::create_symlink(dir() / "five", dir() / "link");
  EXPECT_TRUE(ReadableFile::open(*folder, "link"));
  EXPECT_FALSE(ReadableFile::open(*folder, "link", &error, FileLinks::Refuse));
  expectFileError(error, kFileReadUnknownError, dir() / "link", ELOOP);
}

// A link at the path is followed unless the caller refuses links; a link further up the path
// is no concern of this rule.
TEST_F(FilesTest, BothReadersRefuseALinkAtThePathWhenAsked) {
  put(dir() / "target", "abc");
  fs::create_symlink(dir() / "target", dir() / "link");
  fs::create_directory_symlink(dir(), home_.path() / "linked folder");

  ASSERT_TRUE(readFile(dir() / "link", 16, nullptr, nullptr, FileLinks::Follow));
  ErrorPtr error;
  EXPECT_FALSE(readFile(dir() / "link", 16, &error, nullptr, FileLinks::Refuse));
  expectFileError(error, kFileReadUnknownError, dir() / "link", ELOOP);
  const auto throughFolder =
      readFile(home_.path() / "linked folder" / "target", 16, nullptr, nullptr, FileLinks::Refuse);
  ASSERT_TRUE(throughFolder);
  EXPECT_EQ(throughFolder->toString(), "abc");

  EXPECT_TRUE(ReadableFile::open(dir() / "link"));
  error = nullptr;
  EXPECT_FALSE(ReadableFile::open(dir() / "link", &error, FileLinks::Refuse));
  expectFileError(error, kFileReadUnknownError, dir() / "link", ELOOP);
  EXPECT_TRUE(
      ReadableFile::open(home_.path() / "linked folder" / "target", nullptr, FileLinks::Refuse));
}

TEST_F(FilesTest, FileExistsAndRemoveItem) {
  fs::create_directories(dir() / "tree" / "branch");
  put(dir() / "tree" / "branch" / "leaf", "x");
  bool isDirectory = false;
  EXPECT_TRUE(fileExists(dir() / "tree", &isDirectory));
  EXPECT_TRUE(isDirectory);
  EXPECT_TRUE(fileExists(dir() / "tree" / "branch" / "leaf", &isDirectory));
  EXPECT_FALSE(isDirectory);

  EXPECT_TRUE(removeItem(dir() / "tree"));
  EXPECT_FALSE(fileExists(dir() / "tree"));

  ErrorPtr error;
  EXPECT_FALSE(removeItem(dir() / "tree", &error));
  expectFileError(error, kFileNoSuchFileError, dir() / "tree", ENOENT);
}

TEST_F(FilesTest, ExcludeFromBackupMarksTheFile) {
  const auto mark = [](const fs::path& path) {
    char buffer[16] = {};
    const ssize_t got = ::getxattr(path.c_str(), "user.xdg.robots.backup", buffer, sizeof buffer);
    return got < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(got));
  };
  put(dir() / "file", "x");
  EXPECT_TRUE(excludeFromBackup(dir() / "file"));
  EXPECT_EQ(mark(dir() / "file"), "false");

  ErrorPtr error;
  EXPECT_FALSE(excludeFromBackup(dir() / "missing", &error));
  expectFileError(error, kFileNoSuchFileError, dir() / "missing", ENOENT);
  // A device takes no such mark, whoever asks: the system's refusal is passed on.
  EXPECT_FALSE(excludeFromBackup("/dev/null", &error));
  expectFileError(error, kFileWriteUnknownError, "/dev/null", EPERM);
}

// A folder whose entries take many reads of the listing is listed whole.
TEST_F(FilesTest, AFolderOfManyEntriesIsListedWhole) {
  const std::string padding(100, 'x');
  std::vector<fs::path> expected;
  for (int i = 0; i < 1500; ++i) {
    const std::string name = std::to_string(10000 + i) + padding;
    put(dir() / name, "");
    expected.push_back(dir() / name);
  }
  const auto all = contentsOfDirectory(dir(), true);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, expected);
  const auto entries = entriesOfDirectory(dir(), true);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), expected.size());
  EXPECT_TRUE(std::all_of(entries->begin(), entries->end(),
                          [](const DirectoryEntry& entry) { return entry.isRegularFile; }));
}

TEST_F(FilesTest, ContentsOfDirectorySortsAndSkipsHiddenEntries) {
  for (const char* name : {"b", ".hidden", "a", "C"}) {
    put(dir() / name, name);
  }
  fs::create_directories(dir() / "folder");
  auto all = contentsOfDirectory(dir(), false);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<fs::path>{dir() / ".hidden", dir() / "C", dir() / "a", dir() / "b",
                                         dir() / "folder"}));
  auto visible = contentsOfDirectory(dir(), true);
  ASSERT_TRUE(visible);
  EXPECT_EQ(*visible,
            (std::vector<fs::path>{dir() / "C", dir() / "a", dir() / "b", dir() / "folder"}));

  ErrorPtr error;
  EXPECT_FALSE(contentsOfDirectory(dir() / "missing", false, &error));
  expectFileError(error, kFileReadNoSuchFileError, dir() / "missing", ENOENT);
  EXPECT_FALSE(contentsOfDirectory(dir() / "a", false, &error));
  expectFileError(error, kFileReadUnknownError, dir() / "a", ENOTDIR);
}

TEST_F(FilesTest, EntriesOfDirectoryTellFoldersFromEverythingElse) {
  put(dir() / "file", "f");
  put(dir() / ".hidden", "h");
  fs::create_directories(dir() / "folder");
  fs::create_symlink(dir() / "folder", dir() / "linkToFolder");
  fs::create_symlink(dir() / "nowhere", dir() / "dangling");
  ASSERT_EQ(mkfifo((dir() / "pipe").c_str(), 0600), 0);

  auto entries = entriesOfDirectory(dir(), true);
  ASSERT_TRUE(entries);
  std::vector<std::tuple<std::string, bool, int>> seen;
  for (const DirectoryEntry& entry : *entries) {
    seen.emplace_back(entry.name, entry.isDirectory, entry.error);
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, bool, int>>{{"dangling", false, 0},
                                                                   {"file", false, 0},
                                                                   {"folder", true, 0},
                                                                   {"linkToFolder", false, 0},
                                                                   {"pipe", false, 0}}));
  entries = entriesOfDirectory(dir(), false);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->front().name, ".hidden");

  ErrorPtr error;
  EXPECT_FALSE(entriesOfDirectory(dir() / "missing", false, &error));
  expectFileError(error, kFileReadNoSuchFileError, dir() / "missing", ENOENT);
  EXPECT_FALSE(entriesOfDirectory(dir() / "file", false, &error));
  expectFileError(error, kFileReadUnknownError, dir() / "file", ENOTDIR);
}

// Some file systems list every entry without its type; each is then examined itself, and
// one that is gone by then carries the error instead of a guess.
TEST_F(FilesTest, AnEntryOfUnknownTypeIsExaminedWithoutFollowingLinks) {
  put(dir() / "file", "f");
  fs::create_directories(dir() / "folder");
  fs::create_symlink(dir() / "folder", dir() / "linkToFolder");
  const int folder = ::open(dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fs::create_symlink(dir() / "file", dir() / "linkToFile");
  struct Case {
    const char* name;
    bool isDirectory;
    int error;
    bool isRegularFile;
  } cases[] = {
      {"file", false, 0, true},          {"folder", true, 0, false},
      {"linkToFolder", false, 0, false}, {"linkToFile", false, 0, false},
      {"gone", false, ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryEntry entry{c.name, !c.isDirectory, -1, !c.isRegularFile};
    detail::fillEntryKind(folder, DT_UNKNOWN, entry);
    EXPECT_EQ(entry.isDirectory, c.isDirectory);
    EXPECT_EQ(entry.error, c.error);
    EXPECT_EQ(entry.isRegularFile, c.isRegularFile);
  }
  // A listed type is taken as it is, without looking.
  DirectoryEntry listed{"gone", false, -1, true};
  detail::fillEntryKind(folder, DT_DIR, listed);
  EXPECT_TRUE(listed.isDirectory);
  EXPECT_FALSE(listed.isRegularFile);
  EXPECT_EQ(listed.error, 0);
  detail::fillEntryKind(folder, DT_REG, listed);
  EXPECT_FALSE(listed.isDirectory);
  EXPECT_TRUE(listed.isRegularFile);
  detail::fillEntryKind(folder, DT_LNK, listed);
  EXPECT_FALSE(listed.isRegularFile);
  ::close(folder);
}

TEST_F(FilesTest, SizeAndModificationDate) {
  fs::path path = dir() / "five";
  put(path, "12345");
  EXPECT_EQ(fileSize(path), 5u);
  timespec times[2] = {{1'600'000'000, 0}, {1'700'000'000, 250'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(fileModificationDate(path), Date::fromTimeIntervalSince1970(1'700'000'000.25));

  ErrorPtr error;
  EXPECT_FALSE(fileSize(dir() / "missing", &error));
  expectFileError(error, kFileReadNoSuchFileError, dir() / "missing", ENOENT);
  error = nullptr;
  EXPECT_FALSE(fileModificationDate(dir() / "missing", &error));
  expectFileError(error, kFileReadNoSuchFileError, dir() / "missing", ENOENT);
}

// Both ways of moving must keep the same promises: the normal one and the one used on
// file systems without the no-replace flag.
using MoveFunction = bool (*)(const fs::path&, const fs::path&, ErrorPtr*);

class MoveItemTest : public FilesTest, public ::testing::WithParamInterface<MoveFunction> {
 protected:
  bool move(const fs::path& from, const fs::path& to, ErrorPtr* error = nullptr) {
    return GetParam()(from, to, error);
  }
};

TEST_P(MoveItemTest, MovesFilesAndFolders) {
  put(dir() / "file", "content");
  ASSERT_TRUE(move(dir() / "file", dir() / "renamed"));
  EXPECT_FALSE(fs::exists(dir() / "file"));
  EXPECT_EQ(contents(dir() / "renamed"), "content");

  fs::create_directories(dir() / "folder" / "inner");
  put(dir() / "folder" / "inner" / "x", "x");
  ASSERT_TRUE(move(dir() / "folder", dir() / "moved"));
  EXPECT_FALSE(fs::exists(dir() / "folder"));
  EXPECT_EQ(contents(dir() / "moved" / "inner" / "x"), "x");
}

TEST_P(MoveItemTest, NeverReplacesAnExistingItem) {
  put(dir() / "source", "source");
  put(dir() / "target", "target");
  fs::create_directories(dir() / "emptyFolder");
  fs::create_directories(dir() / "otherFolder");
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"source", "target"},            // file onto file
      {"source", "emptyFolder"},       // file onto folder
      {"otherFolder", "emptyFolder"},  // folder onto an empty folder
      {"otherFolder", "target"},       // folder onto file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    ErrorPtr error;
    EXPECT_FALSE(move(dir() / c.from, dir() / c.to, &error));
    expectFileError(error, kFileWriteFileExistsError, dir() / c.to);
  }
  EXPECT_EQ(contents(dir() / "source"), "source");
  EXPECT_EQ(contents(dir() / "target"), "target");
  EXPECT_TRUE(fs::is_directory(dir() / "emptyFolder"));
  EXPECT_TRUE(fs::is_directory(dir() / "otherFolder"));
}

TEST_P(MoveItemTest, MissingSource) {
  ErrorPtr error;
  EXPECT_FALSE(move(dir() / "missing", dir() / "target", &error));
  expectFileError(error, kFileNoSuchFileError, dir() / "missing", ENOENT);
  EXPECT_FALSE(fs::exists(dir() / "target"));
}

// Both names in the source's folder, held open.
bool moveWithinOpenFolder(const fs::path& from, const fs::path& to, ErrorPtr* error) {
  EXPECT_EQ(from.parent_path(), to.parent_path());
  auto folder = FolderHandle::open(from.parent_path());
  EXPECT_TRUE(folder);
  return folder && folder->moveItem(from.filename(), to.filename(), error);
}

constexpr const char* kMoveNames[] = {"NoReplaceFlag", "LinkFallback", "OpenFolder"};

INSTANTIATE_TEST_SUITE_P(Moves, MoveItemTest,
                         ::testing::Values(&moveItem, &detail::moveItemWithoutNoReplaceFlag,
                                           &moveWithinOpenFolder),
                         [](const auto& info) { return std::string(kMoveNames[info.index]); });

TEST_F(FilesTest, AnOpenFolderFollowsItsFolderAndReportsFullPaths) {
  ErrorPtr error;
  EXPECT_FALSE(FolderHandle::open(dir() / "missing", &error));
  expectFileError(error, kFileReadNoSuchFileError, dir() / "missing", ENOENT);

  fs::create_directories(dir() / "before");
  put(dir() / "before" / "a", "a");
  auto folder = FolderHandle::open(dir() / "before");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path(), dir() / "before");
  FolderHandle moved = std::move(*folder);
  EXPECT_EQ(moved.path(), dir() / "before");

  error = nullptr;
  EXPECT_FALSE(moved.moveItem("missing", "b", &error));
  expectFileError(error, kFileNoSuchFileError, dir() / "before" / "missing", ENOENT);
  put(dir() / "before" / "b", "b");
  error = nullptr;
  EXPECT_FALSE(moved.moveItem("a", "b", &error));
  expectFileError(error, kFileWriteFileExistsError, dir() / "before" / "b", EEXIST);
  EXPECT_EQ(contents(dir() / "before" / "b"), "b");

  // Names are looked up in the folder held, wherever it has gone meanwhile.
  fs::rename(dir() / "before", dir() / "after");
  EXPECT_TRUE(moved.moveItem("a", "c"));
  EXPECT_EQ(contents(dir() / "after" / "c"), "a");
}

}  // namespace
}  // namespace platform
