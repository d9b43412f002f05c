// The record writer over storage prepared before the crash: the bytes in the file are those the
// unbuffered writer gives, however the writes fall across the buffer's end; each section's end
// and the close write out what is pending; and a crash-time record cut short by the death of its
// process keeps every line finished before, as does one whose room runs out, opened any way.
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/tests/diagnostic_log_scope.h"
#include "platform/value.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace zircrs_file_prepared_buffer_test {

std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class ZIRCRSFilePreparedBufferTest : public testing_support::TemporaryHomeTest {
 protected:
  std::string pathFor(const std::string& name) const { return (home_.path() / name).string(); }

  crash_test_support::DiagnosticLogScope log_{home_.path()};
};

// A buffer of 16 bytes holds 15 pending ones: every case crosses its end many times.
constexpr std::size_t kCapacity = 16;

TEST_F(ZIRCRSFilePreparedBufferTest, BytesAreTheUnbufferedWritersAcrossTheBuffersEnd) {
  struct Case {
    const char* name;
    std::function<void(ZIRCRSFile*)> writes;
  };
  const std::string longText(100, 'x');
  const Case kCases[] = {{"a section larger than the buffer",
                          [&longText](ZIRCRSFile* file) {
                            ZIRCRSFileBeginSection(file, "long");
                            ZIRCRSFileBeginObject(file);
                            ZIRCRSFileWriteKeyString(file, "text", longText.c_str());
                            ZIRCRSFileWriteKeyHexString(file, "hex", longText.c_str());
                            ZIRCRSFileEndObject(file);
                            ZIRCRSFileEndSection(file);
                          }},
                         {"many small writes",
                          [](ZIRCRSFile* file) {
                            ZIRCRSFileBeginSection(file, "numbers");
                            ZIRCRSFileBeginArray(file);
                            for (std::uint64_t n = 0; n < 300; ++n)
                              ZIRCRSFileAppendUnsigned(file, n * 7);
                            ZIRCRSFileEndArray(file);
                            ZIRCRSFileEndSection(file);
                            ZIRCRSFileBeginSection(file, "flag");
                            ZIRCRSFileBeginObject(file);
                            ZIRCRSFileWriteKeyBool(file, "on", true);
                            ZIRCRSFileEndObject(file);
                            ZIRCRSFileEndSection(file);
                          }},
                         {"writes that fill the buffer exactly, then one byte more",
                          [](ZIRCRSFile* file) {
                            ZIRCRSFileWriteBytes(file, "{\"edge\":[", 9);
                            ZIRCRSFileWriteBytes(file, "123456", 6);
                            ZIRCRSFileWriteBytes(file, ",", 1);
                            ZIRCRSFileWriteBytes(file, "123456789012345", 15);
                            ZIRCRSFileWriteBytes(file, ",1", 2);
                            ZIRCRSFileWriteBytes(file, "]}\n", 3);
                          }},
                         {"a section cut short by the close", [](ZIRCRSFile* file) {
                            ZIRCRSFileBeginSection(file, "open");
                            ZIRCRSFileBeginObject(file);
                            ZIRCRSFileWriteKeyUnsigned(file, "count", 18446744073709551615u);
                          }}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string unbufferedPath = pathFor("unbuffered.clsrecord");
    ZIRCRSFile unbuffered;
    ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&unbuffered, unbufferedPath.c_str(), false, false));
    c.writes(&unbuffered);
    ASSERT_TRUE(ZIRCRSFileClose(&unbuffered));

    const std::string bufferedPath = pathFor("buffered.clsrecord");
    std::filesystem::remove(bufferedPath);
    char storage[kCapacity];
    ZIRCRSFile buffered;
    ASSERT_TRUE(
        ZIRCRSFileInitWithPathAndBuffer(&buffered, bufferedPath.c_str(), storage, sizeof storage));
    c.writes(&buffered);
    std::uint64_t size = 0;
    ASSERT_TRUE(ZIRCRSFileCloseWithOffset(&buffered, &size));
    // The storage stays its owner's; nothing of it is freed or kept.
    EXPECT_EQ(buffered.writeBuffer, nullptr);

    const std::string expected = readAll(unbufferedPath);
    EXPECT_EQ(readAll(bufferedPath), expected);
    EXPECT_EQ(size, expected.size());
  }
}

TEST_F(ZIRCRSFilePreparedBufferTest, PendingBytesGoOutWhenTheBufferFillsAndAtEachSectionsEnd) {
  const std::string path = pathFor("record.clsrecord");
  char storage[kCapacity];
  ZIRCRSFile file;
  ASSERT_TRUE(ZIRCRSFileInitWithPathAndBuffer(&file, path.c_str(), storage, sizeof storage));

  // Up to 15 pending bytes wait; the 16th sends the 15 on.
  ZIRCRSFileWriteBytes(&file, "{\"a\":[1234567", 13);
  ZIRCRSFileWriteBytes(&file, "89", 2);
  EXPECT_EQ(file.writeBufferLength, 15u);
  EXPECT_EQ(readAll(path), "");
  ZIRCRSFileWriteBytes(&file, "0", 1);
  EXPECT_EQ(file.writeBufferLength, 1u);
  EXPECT_EQ(readAll(path), "{\"a\":[123456789");

  // A section's end writes out the rest of its line at once.
  file.collectionDepth = 2;
  ZIRCRSFileEndArray(&file);
  EXPECT_EQ(file.writeBufferLength, 2u);
  ZIRCRSFileEndSection(&file);
  EXPECT_EQ(file.writeBufferLength, 0u);
  EXPECT_EQ(file.writtenLength, 19u);
  EXPECT_EQ(readAll(path), "{\"a\":[1234567890]}\n");

  // The close writes out a line that no section's end finished.
  ZIRCRSFileBeginSection(&file, "b");
  EXPECT_EQ(readAll(path), "{\"a\":[1234567890]}\n");
  ASSERT_TRUE(ZIRCRSFileClose(&file));
  EXPECT_EQ(readAll(path), "{\"a\":[1234567890]}\n{\"b\":");
}

TEST_F(ZIRCRSFilePreparedBufferTest, AbsentOrTooSmallStorageOpensNothing) {
  const std::string path = pathFor("record.clsrecord");
  char storage[kCapacity];
  ZIRCRSFile file;
  EXPECT_FALSE(ZIRCRSFileInitWithPathAndBuffer(&file, path.c_str(), nullptr, kCapacity));
  EXPECT_FALSE(ZIRCRSFileIsOpen(&file));
  EXPECT_FALSE(ZIRCRSFileInitWithPathAndBuffer(&file, path.c_str(), storage, 1));
  EXPECT_FALSE(ZIRCRSFileIsOpen(&file));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- A record whose process dies while it is written ---------------------------------------

constexpr const char* kPathVariable = "ZIRCRS_PREPARED_BUFFER_TEST_PATH";

// Writes two whole sections and the start of a third into a crash-time record file, then dies
// at once, as a process whose recorder faults, with nothing closed or run on the way out.
TEST(ZIRCRSFilePreparedBufferChild, DISABLED_DiesInTheMiddleOfASection) {
  ZIRCRSFile file;
  ASSERT_TRUE(ZIRCRSCrashTimeRecordFileOpen(&file, std::getenv(kPathVariable)));
  ZIRCRSFileBeginSection(&file, "first");
  ZIRCRSFileBeginArray(&file);
  // Longer than the buffer: a line that goes out in several writes.
  for (std::uint64_t n = 0; n < 20000; ++n) ZIRCRSFileAppendUnsigned(&file, n);
  ZIRCRSFileEndArray(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileBeginSection(&file, "second");
  ZIRCRSFileBeginObject(&file);
  ZIRCRSFileWriteKeyString(&file, "name", "whole");
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileBeginSection(&file, "third");
  ZIRCRSFileBeginObject(&file);
  ZIRCRSFileWriteKeyUnsigned(&file, "cut", 1);
  ::kill(::getpid(), SIGKILL);
}

TEST_F(ZIRCRSFilePreparedBufferTest, ARecordCutShortByItsProcessesDeathKeepsEveryWholeLine) {
  const std::string path = pathFor("signal.clsrecord");
  const testing_support::ChildTestResult result = testing_support::runTestInChildProcess(
      "ZIRCRSFilePreparedBufferChild.DISABLED_DiesInTheMiddleOfASection", {{kPathVariable, path}});
  ASSERT_EQ(result.termSignal, SIGKILL) << result.output;

  const std::string bytes = readAll(path);
  ASSERT_FALSE(bytes.empty());
  // The file ends with the second line: nothing of the third, which no reader could use.
  EXPECT_TRUE(bytes.ends_with("{\"second\":{\"name\":\"whole\"}}\n")) << bytes.substr(0, 200);
  const auto sections = ZIRCRSFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 2u);
  const platform::Array* numbers = (*sections)[0]["first"].asArray();
  ASSERT_NE(numbers, nullptr);
  ASSERT_EQ(numbers->size(), 20000u);
  EXPECT_EQ((*numbers)[19999].asInt(), 19999);
}

// ---- A record whose room runs out ----------------------------------------------------------

constexpr const char* kModeVariable = "ZIRCRS_PREPARED_BUFFER_TEST_MODE";
constexpr const char* kRoomVariable = "ZIRCRS_PREPARED_BUFFER_TEST_ROOM";

// Opened as the crash path opens its records ("prepared"), as the start-up records are
// ("unbuffered") or with a buffer of its own ("buffered").
bool openInMode(ZIRCRSFile* file, const std::string& path, const std::string& mode) {
  if (mode == "prepared") return ZIRCRSCrashTimeRecordFileOpen(file, path.c_str());
  return ZIRCRSFileInitWithPath(file, path.c_str(), mode == "buffered");
}

// A long line that goes out in several writes unless prepared, a short one, a long one again.
void writeThreeLines(ZIRCRSFile* file) {
  for (const char* name : {"first", "second", "third"}) {
    ZIRCRSFileBeginSection(file, name);
    ZIRCRSFileBeginArray(file);
    const std::uint64_t count = std::string(name) == "second" ? 3 : 3000;
    for (std::uint64_t n = 0; n < count; ++n) ZIRCRSFileAppendUnsigned(file, n);
    ZIRCRSFileEndArray(file);
    ZIRCRSFileEndSection(file);
  }
}

// The file size limit stands for a disk that fills: past it a write puts in what fits, and the
// next fails (EFBIG, with the limit's signal ignored), as on a full disk with ENOSPC.
TEST(ZIRCRSFileRoomChild, DISABLED_WritesPastItsRoom) {
  ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  limit.rlim_cur = std::stoull(std::getenv(kRoomVariable));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  ZIRCRSFile file;
  ASSERT_TRUE(openInMode(&file, std::getenv(kPathVariable), std::getenv(kModeVariable)));
  writeThreeLines(&file);
  ZIRCRSFileClose(&file);
}

TEST_F(ZIRCRSFilePreparedBufferTest, AWriterWhoseRoomRunsOutEndsItsFileAtItsLastWholeLine) {
  for (const std::string mode : {"prepared", "unbuffered", "buffered"}) {
    const std::string wholePath = pathFor(mode + "-whole.clsrecord");
    ZIRCRSFile file;
    ASSERT_TRUE(openInMode(&file, wholePath, mode));
    writeThreeLines(&file);
    ASSERT_TRUE(ZIRCRSFileClose(&file));
    const std::string whole = readAll(wholePath);
    const std::size_t first = whole.find('\n') + 1;
    const std::size_t second = whole.find('\n', first) + 1;
    for (const std::size_t room : {first / 2, first, second + 100}) {
      SCOPED_TRACE(mode + " with room for " + std::to_string(room) + " of " +
                   std::to_string(whole.size()) + " bytes");
      const std::string path = pathFor(mode + "-" + std::to_string(room) + ".clsrecord");
      const testing_support::ChildTestResult result = testing_support::runTestInChildProcess(
          "ZIRCRSFileRoomChild.DISABLED_WritesPastItsRoom",
          {{kPathVariable, path}, {kModeVariable, mode}, {kRoomVariable, std::to_string(room)}});
      ASSERT_TRUE(result.passed()) << result.output;
      const std::size_t lastNewline = whole.rfind('\n', room - 1);
      EXPECT_EQ(readAll(path),
                lastNewline == std::string::npos ? "" : whole.substr(0, lastNewline + 1));
    }
  }
}

// ---- A file two writers append to --------------------------------------------------------

void writeLine(ZIRCRSFile* file, const char* name, std::uint64_t count) {
  ZIRCRSFileBeginSection(file, name);
  ZIRCRSFileBeginArray(file);
  for (std::uint64_t n = 0; n < count; ++n) ZIRCRSFileAppendUnsigned(file, n);
  ZIRCRSFileEndArray(file);
  ZIRCRSFileEndSection(file);
}

// Two writers of one file, each through a descriptor of its own, as the binary-image queue and
// the crash-time walk append to the binary-image log: the second's line comes between the
// first's, whose last line is long. Every line goes out at its end unless it outgrows the
// storage, as the crash path and the queue write theirs.
void writeInTurns(ZIRCRSFile* first, ZIRCRSFile* second) {
  writeLine(first, "first", 3);
  ZIRCRSFileFlush(first);
  writeLine(second, "second", 40);
  ZIRCRSFileFlush(second);
  writeLine(first, "third", 2);
  ZIRCRSFileFlush(first);
  writeLine(first, "fourth", 3000);
  ZIRCRSFileFlush(first);
}

bool openTwoWriters(ZIRCRSFile* first, ZIRCRSFile* second, const std::string& path,
                    const std::string& mode) {
  return openInMode(first, path, mode) && ZIRCRSFileInitWithPath(second, path.c_str(), false);
}

TEST(ZIRCRSFileRoomChild, DISABLED_SharesTheFileWithAnotherWriterPastItsRoom) {
  ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  limit.rlim_cur = std::stoull(std::getenv(kRoomVariable));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  ZIRCRSFile first;
  ZIRCRSFile second;
  ASSERT_TRUE(
      openTwoWriters(&first, &second, std::getenv(kPathVariable), std::getenv(kModeVariable)));
  writeInTurns(&first, &second);
  ZIRCRSFileClose(&first);
  ZIRCRSFileClose(&second);
}

// The writer whose room runs out cuts the file back to its own last whole line, which lies after
// the other writer's: the other's line is kept, and the file ends at a whole line.
TEST_F(ZIRCRSFilePreparedBufferTest, AWriterWhoseRoomRunsOutKeepsTheLinesAnotherWriterAppended) {
  for (const std::string mode : {"prepared", "unbuffered", "buffered"}) {
    const std::string wholePath = pathFor(mode + "-shared-whole.clsrecord");
    ZIRCRSFile first;
    ZIRCRSFile second;
    ASSERT_TRUE(openTwoWriters(&first, &second, wholePath, mode));
    writeInTurns(&first, &second);
    ASSERT_TRUE(ZIRCRSFileClose(&first));
    ASSERT_TRUE(ZIRCRSFileClose(&second));
    const std::string whole = readAll(wholePath);
    std::size_t kept = 0;
    for (int line = 0; line < 3; ++line) kept = whole.find('\n', kept) + 1;
    ASSERT_TRUE(whole.substr(0, kept).ends_with("{\"third\":[0,1]}\n")) << whole.substr(0, kept);

    SCOPED_TRACE(mode);
    const std::string path = pathFor(mode + "-shared.clsrecord");
    const testing_support::ChildTestResult result = testing_support::runTestInChildProcess(
        "ZIRCRSFileRoomChild.DISABLED_SharesTheFileWithAnotherWriterPastItsRoom",
        {{kPathVariable, path},
         {kModeVariable, mode},
         {kRoomVariable, std::to_string(kept + 100)}});
    ASSERT_TRUE(result.passed()) << result.output;
    EXPECT_EQ(readAll(path), whole.substr(0, kept));
  }
}

}  // namespace zircrs_file_prepared_buffer_test
