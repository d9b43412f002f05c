// The record-file writer: the exact bytes of each structure and value, escaping of plain texts,
// buffering into 999-byte writes, the retrying byte writer; and the next launch's readers of
// record files and hex texts, including files left damaged or planted by someone else.
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/tests/diagnostic_log_scope.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_file_test {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Tests the record-file writer by running its init, write and close calls and comparing the bytes
// that land on disk, then test the next launch's section reader and hex decoder against files the
// writer made or the test planted. The fixture gives each test a temporary home and a diagnostic
// log that tests search for expected warning lines. expectWrites runs one set of writes unbuffered
// and then buffered, and always closes before reading, because buffered bytes reach the file only
// on a full piece or at close. WriteRecorder and ScriptedWriter replace the real destination so
// that the size of each write and each retry can be observed.
std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Truncates and writes the bytes verbatim, so tests can plant content the writer never produced,
// such as broken lines or bytes that are not UTF-8.
void writeRaw(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

class ZIRCRSFileTest : public ::testing::Test {
 protected:
  // Every path sits under the temporary home, so each test starts from an empty folder, and names
  // can be reused within a test.
  std::string pathFor(const std::string& name) const { return (home_.path() / name).string(); }

  // What the writes produce in a fresh file, written with and without buffering.
  void expectWrites(const std::function<void(ZIRCRSFile*)>& writes, const std::string& expected,
                    const std::string& description) {
    // Both passes use the same path; the second one opens with append false, which truncates (as
    // the append test confirms), so bytes from the unbuffered pass cannot reach the buffered
    // result.
    for (bool buffered : {false, true}) {
      const std::string path = pathFor("record.clsrecord");
      ZIRCRSFile file;
      ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, buffered));
      writes(&file);
      // Close has to come before the read: in buffered mode anything under a full 999-byte piece
      // is still in memory until close flushes it.
      ASSERT_TRUE(ZIRCRSFileClose(&file));
      EXPECT_EQ(readAll(path), expected) << description << (buffered ? " (buffered)" : "");
    }
  }

  // Declared before log_ because members are built in declaration order and log_ takes
  // home_.path() in its initializer; destruction runs the other way, so the log scope ends before
  // the home is removed.
  testing_support::TemporaryHome home_;
  crash_test_support::DiagnosticLogScope log_{home_.path()};
};

TEST_F(ZIRCRSFileTest, WritesEachStructureAndValueExactly) {
  struct Case {
    std::string description;
    std::function<void(ZIRCRSFile*)> writes;
    std::string expected;
  };
  // Each case wraps its content in BeginSection and EndSection, which yield one outer object per
  // line ending in a newline; the key writers put commas between pairs, never after the last pair.
  const std::vector<Case> cases = {
      {"storage with two zero counters",
       [](ZIRCRSFile* f) {
         ZIRCRSFileBeginSection(f, "storage");
         ZIRCRSFileBeginObject(f);
         ZIRCRSFileWriteKeyUnsigned(f, "free", 0);
         ZIRCRSFileWriteKeyUnsigned(f, "total", 0);
         ZIRCRSFileEndObject(f);
         ZIRCRSFileEndSection(f);
       },
       "{\"storage\":{\"free\":0,\"total\":0}}\n"},
      {"a section holding an empty object",
       [](ZIRCRSFile* f) {
         ZIRCRSFileBeginSection(f, "empty");
         ZIRCRSFileBeginObject(f);
         ZIRCRSFileEndObject(f);
         ZIRCRSFileEndSection(f);
       },
       "{\"empty\":{}}\n"},
      {"numbers at their limits",
       [](ZIRCRSFile* f) {
         ZIRCRSFileBeginSection(f, "n");
         ZIRCRSFileBeginObject(f);
         ZIRCRSFileWriteKeyUnsigned(f, "zero", 0);
         // The extremes of both widths have to appear as their full decimal digits; INT64_MIN in
         // particular has no positive counterpart in int64, and the expected text shows
         // -9223372036854775808.
         ZIRCRSFileWriteKeyUnsigned(f, "max", UINT64_MAX);
         ZIRCRSFileWriteKeySigned(f, "minus", -1);
         ZIRCRSFileWriteKeySigned(f, "min", INT64_MIN);
         ZIRCRSFileWriteKeySigned(f, "plus", 42);
         ZIRCRSFileWriteKeyBool(f, "yes", true);
         ZIRCRSFileWriteKeyBool(f, "no", false);
         ZIRCRSFileEndObject(f);
         ZIRCRSFileEndSection(f);
       },
       "{\"n\":{\"zero\":0,\"max\":18446744073709551615,\"minus\":-1,"
       "\"min\":-9223372036854775808,\"plus\":42,\"yes\":true,\"no\":false}}\n"},
      {"an array of objects, then values appended to an array",
       [](ZIRCRSFile* f) {
         ZIRCRSFileBeginSection(f, "threads");
         ZIRCRSFileBeginObject(f);
         // WriteKey writes only the quoted key and colon, so the array that follows becomes its
         // value; the same pattern sits before "values" and before the spliced text.
         ZIRCRSFileWriteKey(f, "list");
         ZIRCRSFileBeginArray(f);
         for (std::uint64_t i = 1; i <= 3; ++i) {
           ZIRCRSFileBeginObject(f);
           ZIRCRSFileWriteKeyUnsigned(f, "a", i);
           ZIRCRSFileEndObject(f);
         }
         ZIRCRSFileEndArray(f);
         ZIRCRSFileWriteKey(f, "values");
         ZIRCRSFileBeginArray(f);
         ZIRCRSFileAppendUnsigned(f, 7);
         ZIRCRSFileAppendString(f, "seven");
         // The hex form writes every byte of the text as two lowercase hex digits, so "7", byte
         // 0x37, becomes "37"; a null pointer to either append form writes a bare null.
         ZIRCRSFileAppendHexString(f, "7");
         ZIRCRSFileAppendString(f, nullptr);
         ZIRCRSFileAppendHexString(f, nullptr);
         ZIRCRSFileEndArray(f);
         ZIRCRSFileEndObject(f);
         ZIRCRSFileEndSection(f);
       },
       "{\"threads\":{\"list\":[{\"a\":1},{\"a\":2},{\"a\":3}],"
       "\"values\":[7,\"seven\",\"37\",null,null]}}\n"},
      {"texts plain, hex, absent, empty and long, and a spliced JSON text",
       [](ZIRCRSFile* f) {
         ZIRCRSFileBeginSection(f, "t");
         ZIRCRSFileBeginObject(f);
         ZIRCRSFileWriteKeyString(f, "plain", "x86_64");
         ZIRCRSFileWriteKeyString(f, "absent", nullptr);
         // "a b" is bytes 0x61, 0x20, 0x62, hence "612062"; an empty text writes empty quotes,
         // while a null pointer writes null, so the reader can tell the two apart.
         ZIRCRSFileWriteKeyHexString(f, "hex", "a b");
         ZIRCRSFileWriteKeyHexString(f, "emptyhex", "");
         ZIRCRSFileWriteKeyHexString(f, "absenthex", nullptr);
         // The long text is expected to come out whole and in order, with nothing lost or doubled
         // no matter how the writer splits it.
         ZIRCRSFileWriteKeyString(f, "long",
                                  "/a/path/longer/than/the/stack/chunk/of/the/writer/"
                                  "so/that/it/goes/out/in/more/than/one/piece");
         ZIRCRSFileWriteKey(f, "spliced");
         // WriteText copies its argument raw with no quotes or escaping, so the caller has to
         // supply valid JSON; here it becomes the value of "spliced".
         ZIRCRSFileWriteText(f, "{\"ready\":[1]}");
         ZIRCRSFileEndObject(f);
         ZIRCRSFileEndSection(f);
       },
       "{\"t\":{\"plain\":\"x86_64\",\"absent\":null,\"hex\":\"612062\",\"emptyhex\":\"\","
       "\"absenthex\":null,\"long\":\"/a/path/longer/than/the/stack/chunk/of/the/writer/"
       "so/that/it/goes/out/in/more/than/one/piece\",\"spliced\":{\"ready\":[1]}}}\n"},
      {"two sections, each its own line",
       [](ZIRCRSFile* f) {
         // The second line starts without a leading comma, so the comma state from the first
         // section does not carry across sections.
         for (const char* name : {"one", "two"}) {
           ZIRCRSFileBeginSection(f, name);
           ZIRCRSFileBeginObject(f);
           ZIRCRSFileWriteKeyUnsigned(f, "v", 1);
           ZIRCRSFileEndObject(f);
           ZIRCRSFileEndSection(f);
         }
       },
       "{\"one\":{\"v\":1}}\n{\"two\":{\"v\":1}}\n"},
  };
  // Through expectWrites, each case is checked twice, unbuffered and buffered.
  for (const Case& c : cases) expectWrites(c.writes, c.expected, c.description);
}

TEST_F(ZIRCRSFileTest, AnEmptyOrAbsentStringObjectWritesNothingAndKeepsTheComma) {
  // needComma is set directly to both values so the test can see that an absent or empty value
  // leaves the comma state exactly as it found it; a following key then still gets or skips its
  // comma correctly.
  for (bool needComma : {false, true}) {
    for (std::optional<std::string_view> value :
         {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
      const std::string path = pathFor("objc.clsrecord");
      ZIRCRSFile file;
      ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, false));
      file.needComma = needComma;
      ZIRCRSFileWriteKeyObjCString(&file, "name", value);
      EXPECT_EQ(file.needComma, needComma);
      // writtenLength stays 0, so not even the key reaches the file.
      EXPECT_EQ(file.writtenLength, 0u);
      ASSERT_TRUE(ZIRCRSFileClose(&file));
      EXPECT_EQ(readAll(path), "");
    }
  }
  // With a present value the key is written with a comma before it, since "a":1 came first; this
  // object has no section, so there is no newline.
  expectWrites(
      [](ZIRCRSFile* f) {
        ZIRCRSFileBeginObject(f);
        ZIRCRSFileWriteKeyUnsigned(f, "a", 1);
        ZIRCRSFileWriteKeyObjCString(f, "name", std::string("main"));
        ZIRCRSFileEndObject(f);
      },
      "{\"a\":1,\"name\":\"main\"}", "a present string object");
}

// Quotes, backslashes, control bytes and bytes outside UTF-8 in a plain text can neither end
// the string nor the line early, nor make the file unreadable: each line reads back whole.
TEST_F(ZIRCRSFileTest, PlainTextsAreEscapedSoThatEveryLineReadsBack) {
  struct Case {
    std::string text;
    // readBack is what ZIRCRSFileReadSections is expected to return for the written line, which
    // can differ from the original text when the original held bytes that are not UTF-8.
    std::string written;  // between the quotes
    std::string readBack;
  };
  const std::vector<Case> cases = {
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"C:\\dir\\", "C:\\\\dir\\\\", "C:\\dir\\"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\rd"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\x7f", "\x01\x1f\x7f"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
      // A thread name cut inside a character, and a byte of another encoding.
      {"name\xe6\x97", "name\xc3\xa6\xc2\x97", "name\xc3\xa6\xc2\x97"},
      {"\xff", "\xc3\xbf", "\xc3\xbf"},
      {"\"},\n{\"forged\":{}}", "\\\"},\\n{\\\"forged\\\":{}}", "\"},\n{\"forged\":{}}"},
  };
  // All cases share one file, one section each, so the read-back check also proves that no line
  // spoiled the lines after it.
  const std::string path = pathFor("escaped.clsrecord");
  ZIRCRSFile file;
  ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, false));
  std::string expectedFile;
  for (const Case& c : cases) {
    ZIRCRSFileBeginSection(&file, "s");
    ZIRCRSFileBeginObject(&file);
    ZIRCRSFileWriteKeyString(&file, "text", c.text.c_str());
    ZIRCRSFileEndObject(&file);
    ZIRCRSFileEndSection(&file);
    expectedFile += "{\"s\":{\"text\":\"" + c.written + "\"}}\n";
  }
  // The same through the string-object and array forms.
  ZIRCRSFileBeginSection(&file, "s");
  ZIRCRSFileBeginObject(&file);
  // The string-object form takes the std::string and is expected to escape exactly as
  // WriteKeyString does; case 0 exercises the quote escape through it.
  ZIRCRSFileWriteKeyObjCString(&file, "text", cases[0].text);
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  ZIRCRSFileBeginSection(&file, "a");
  ZIRCRSFileBeginArray(&file);
  // The array form is checked with case 1, the backslashes, so both escape paths appear outside
  // the key forms.
  ZIRCRSFileAppendString(&file, cases[1].text.c_str());
  ZIRCRSFileEndArray(&file);
  ZIRCRSFileEndSection(&file);
  ASSERT_TRUE(ZIRCRSFileClose(&file));
  expectedFile += "{\"s\":{\"text\":\"" + cases[0].written + "\"}}\n";
  expectedFile += "{\"a\":[\"" + cases[1].written + "\"]}\n";
  EXPECT_EQ(readAll(path), expectedFile);

  // False is the delete-on-failure flag; it does not matter here because the read is expected to
  // succeed with one entry for each line written.
  const auto sections = ZIRCRSFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Indexing by key walks the nested dictionaries; asString returns null rather than throwing
    // when the value is not a string, which the ASSERT_NE catches.
    const std::string* text = (*sections)[i]["s"]["text"].asString();
    ASSERT_NE(text, nullptr) << i;
    EXPECT_EQ(*text, cases[i].readBack) << i;
  }
  // Cases 0 and 1 hold only ASCII, so their read-back equals the original text, and the whole
  // section is compared as a value.
  EXPECT_EQ((*sections)[cases.size()], platform::Value(platform::Dictionary{
                                           {"s", platform::Dictionary{{"text", cases[0].text}}}}));
  EXPECT_EQ((*sections)[cases.size() + 1],
            platform::Value(platform::Dictionary{{"a", platform::Array{cases[1].text}}}));
}

// Records every write that reaches the descriptor, one message per write.
class WriteRecorder {
 public:
  // A SEQPACKET socket pair keeps message boundaries, so each write(2) on one end arrives as
  // exactly one recv on the other end, and its size can be counted.
  WriteRecorder() {
    int sockets[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
    writeEnd_ = sockets[0];
    // The read end is set non-blocking so takeWriteSizes can drain the queue and stop instead of
    // waiting for a next write.
    readEnd_ = sockets[1];
    ::fcntl(readEnd_, F_SETFL, O_NONBLOCK);
  }
  ~WriteRecorder() {
    ::close(writeEnd_);
    ::close(readEnd_);
  }
  WriteRecorder(const WriteRecorder&) = delete;
  WriteRecorder& operator=(const WriteRecorder&) = delete;

  // Makes the file's descriptor write here.
  void capture(int fd) const { ASSERT_GE(::dup2(writeEnd_, fd), 0); }
  // The sizes of the writes since the last call.
  std::vector<std::size_t> takeWriteSizes() const {
    std::vector<std::size_t> sizes;
    // 4096 bytes is more than any write made in these tests, the largest being 999; with
    // SEQPACKET, any bytes of a message beyond the buffer would be discarded.
    char message[4096];
    for (;;) {
      ssize_t size = ::recv(readEnd_, message, sizeof message, 0);
      // Once the queue is empty, recv fails with EAGAIN and the loop ends; any other error also
      // ends it.
      if (size < 0) break;
      sizes.push_back(static_cast<std::size_t>(size));
    }
    return sizes;
  }

 private:
  // Both stay -1 until the constructor fills them from socketpair.
  int writeEnd_ = -1;
  int readEnd_ = -1;
};

TEST_F(ZIRCRSFileTest, BufferedWritesGoOutIn999BytePieces) {
  const std::string path = pathFor("buffered.clsrecord");
  ZIRCRSFile file;
  ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, true));
  WriteRecorder recorder;
  // capture has to come after init because it replaces the open file's descriptor in place with
  // dup2, so from then on the writer's bytes go to the recorder and not to the file.
  recorder.capture(file.fd);

  // Of 2500 bytes, two full 999-byte pieces go out and 2500 - 1998 = 502 stay in the buffer;
  // writtenLength counts only the bytes handed to the descriptor, not the buffered ones.
  const std::string bytes(2500, 'x');
  ZIRCRSFileWriteBytes(&file, bytes.data(), bytes.size());
  EXPECT_EQ(recorder.takeWriteSizes(), (std::vector<std::size_t>{999, 999}));
  EXPECT_EQ(file.writeBufferLength, 502u);
  EXPECT_EQ(file.writtenLength, 1998u);

  // A small write that fills the buffer to exactly 999 still waits; one more byte sends it.
  const std::string more(497, 'y');
  ZIRCRSFileWriteBytes(&file, more.data(), more.size());
  EXPECT_TRUE(recorder.takeWriteSizes().empty());
  ZIRCRSFileWriteBytes(&file, "z", 1);
  EXPECT_EQ(recorder.takeWriteSizes(), (std::vector<std::size_t>{999}));
  EXPECT_EQ(file.writeBufferLength, 1u);

  std::uint64_t finalSize = 0;
  // Close flushes the last byte, and finalSize reports 1998 + 999 + 1 = 2998; afterwards the
  // descriptor is -1 and the buffer pointer is null.
  ASSERT_TRUE(ZIRCRSFileCloseWithOffset(&file, &finalSize));
  EXPECT_EQ(recorder.takeWriteSizes(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(finalSize, 2998u);
  EXPECT_EQ(file.fd, -1);
  EXPECT_EQ(file.writeBuffer, nullptr);
  EXPECT_FALSE(ZIRCRSFileIsOpen(&file));
}

TEST_F(ZIRCRSFileTest, AppendModeCountsTheBytesAlreadyThereAndTruncateModeDropsThem) {
  const std::string path = pathFor("append.clsrecord");
  writeRaw(path, "0123456789");

  ZIRCRSFile file;
  // ZIRCRSFileInitWithPath opens in append mode, so writtenLength starts at the 10 bytes already
  // on disk, and the final size is 10 + 5 = 15.
  ASSERT_TRUE(ZIRCRSFileInitWithPath(&file, path.c_str(), false));
  EXPECT_EQ(file.writtenLength, 10u);
  ZIRCRSFileWriteText(&file, "abcde");
  std::uint64_t finalSize = 0;
  ASSERT_TRUE(ZIRCRSFileCloseWithOffset(&file, &finalSize));
  EXPECT_EQ(finalSize, 15u);
  EXPECT_EQ(readAll(path), "0123456789abcde");
  // The file existed before the writer opened it, so the check expects its permission bits to stay
  // 0644 rather than the 0600 that files created by the writer get.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // The file struct can be initialized again after close; with append false the old content is
  // dropped and the count starts at 0.
  ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, true));
  EXPECT_EQ(file.writtenLength, 0u);
  ZIRCRSFileWriteText(&file, "new");
  ASSERT_TRUE(ZIRCRSFileCloseWithOffset(&file, &finalSize));
  EXPECT_EQ(finalSize, 3u);
  EXPECT_EQ(readAll(path), "new");
}

// Record files hold identifiers: a file the writer creates is the owner's alone, in either mode,
// whatever the process's file-creation mask lets through.
TEST_F(ZIRCRSFileTest, CreatedFilesAreTheOwnersAlone) {
  // umask(0) at construction lets through every mode bit the writer asks for, so 0600 shows
  // exactly what it requests; the destructor puts the saved mask back even when an assertion
  // returns early.
  struct NoCreationMask {
    mode_t saved = ::umask(0);
    ~NoCreationMask() { ::umask(saved); }
  } const noMask;
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "truncate");
    const std::string path = pathFor(append ? "new-append.clsrecord" : "new-truncate.clsrecord");
    ZIRCRSFile file;
    ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), append, false));
    ASSERT_TRUE(ZIRCRSFileClose(&file));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(ZIRCRSFileTest, FailedOpensLeaveAClosedFileAndSayWhy) {
  ZIRCRSFile file;
  EXPECT_FALSE(ZIRCRSFileInitWithPath(reinterpret_cast<ZIRCRSFile*>(16), "/tmp/x", false));
  // The pattern pins the log line format: level padded to five characters, function name, colon,
  // line number, then the message.
  EXPECT_THAT(
      log_.contents(),
      ContainsRegex("^WARN  \\[ZIRCRSFileInitWithPathMode:[0-9]+\\] Error: file is null\n"));

  // The folder does not exist, so open fails with ENOENT; the log is expected to carry the error
  // text and then a second warning from the same function about the invalid descriptor, and the
  // file is left closed with no buffer.
  const std::string missing = pathFor("no/such/folder/record.clsrecord");
  EXPECT_FALSE(ZIRCRSFileInitWithPath(&file, missing.c_str(), true));
  EXPECT_FALSE(ZIRCRSFileIsOpen(&file));
  EXPECT_EQ(file.writeBuffer, nullptr);
  EXPECT_THAT(log_.contents(), HasSubstr("] Error: Unable to open file No such file or directory\n"
                                         "WARN  [ZIRCRSFileInitWithPathMode:"));
  EXPECT_THAT(log_.contents(), HasSubstr("] Error: file descriptor invalid\n"));

  // A null path also fails and leaves the struct closed.
  EXPECT_FALSE(ZIRCRSFileInitWithPath(&file, nullptr, false));
  EXPECT_FALSE(ZIRCRSFileIsOpen(&file));

  // Writes to a file that is not open go nowhere; closing it again answers false.
  ZIRCRSFileWriteText(&file, "lost");
  EXPECT_EQ(file.writtenLength, 0u);
  EXPECT_FALSE(ZIRCRSFileClose(&file));
  EXPECT_FALSE(ZIRCRSFileClose(nullptr));
}

// A byte writer that answers from a script, each answer a count or -errno, and keeps what it
// was given; once the script is used up it takes everything.
struct ScriptedWriter {
  explicit ScriptedWriter(std::vector<ssize_t> script) : answers(std::move(script)) {}

  std::vector<ssize_t> answers;
  std::size_t calls = 0;
  std::string received;

  // Matches the callback shape ZIRCRSFileWriteAll takes, a context plus bytes and length returning
  // ssize_t; a negative answer sets errno and returns -1, as write(2) does.
  static ssize_t write(void* context, const void* bytes, std::size_t length) {
    auto* self = static_cast<ScriptedWriter*>(context);
    // When the script runs out, the writer accepts whatever length is asked, so a case only has to
    // script the calls that differ.
    ssize_t answer = self->calls < self->answers.size() ? self->answers[self->calls]
                                                        : static_cast<ssize_t>(length);
    ++self->calls;
    if (answer < 0) {
      errno = static_cast<int>(-answer);
      return -1;
    }
    // An answer larger than the length records nothing but is still returned, so WriteAll sees a
    // count that cannot be right.
    if (static_cast<std::size_t>(answer) <= length) {
      self->received.append(static_cast<const char*>(bytes), static_cast<std::size_t>(answer));
    }
    return answer;
  }
};

TEST_F(ZIRCRSFileTest, WriteAllRetriesInterruptionsAndPartialWritesWithinItsBound) {
  const std::string bytes = "0123456789";
  struct Case {
    std::string description;
    std::vector<ssize_t> answers;
    bool succeeds;
    std::size_t calls;
    std::string received;
  };
  // Traces: an empty script makes one call that takes all 10 bytes; two EINTR failures are
  // retried, making 3 calls; in the third case 3 bytes, EINTR, then 4 bytes leave 3 that the
  // fourth call takes; a zero count fails at once without retry; EIO after 2 bytes fails, keeping
  // "01"; 11 for a length of 10 fails after one call.
  std::vector<Case> cases = {
      {"one full write", {}, true, 1, bytes},
      {"interrupted, then full", {-EINTR, -EINTR}, true, 3, bytes},
      {"short writes advance", {3, -EINTR, 4}, true, 4, bytes},
      {"nothing written", {0}, false, 1, ""},
      {"an error", {2, -EIO}, false, 2, "01"},
      {"more than asked", {11}, false, 1, ""},
  };
  // 49 partial writes and then the rest succeed; the 50th partial write gives up.
  std::string longBytes(100, 'b');
  // 49 one-byte writes leave 51 bytes, which the 50th call, past the script, takes whole, so
  // WriteAll succeeds in 50 calls.
  std::vector<ssize_t> ones(49, 1);
  // With 50 one-byte answers, WriteAll gives up after the 50th call and never makes a 51st, though
  // 50 bytes are still left.
  std::vector<ssize_t> fifty(50, 1);
  for (const Case& c : cases) {
    ScriptedWriter writer{c.answers};
    EXPECT_EQ(ZIRCRSFileWriteAll(bytes.data(), bytes.size(), ScriptedWriter::write, &writer),
              c.succeeds)
        << c.description;
    EXPECT_EQ(writer.calls, c.calls) << c.description;
    EXPECT_EQ(writer.received, c.received) << c.description;
  }
  ScriptedWriter patient{ones};
  EXPECT_TRUE(
      ZIRCRSFileWriteAll(longBytes.data(), longBytes.size(), ScriptedWriter::write, &patient));
  EXPECT_EQ(patient.calls, 50u);
  EXPECT_EQ(patient.received, longBytes);
  ScriptedWriter exhausted{fifty};
  EXPECT_FALSE(
      ZIRCRSFileWriteAll(longBytes.data(), longBytes.size(), ScriptedWriter::write, &exhausted));
  EXPECT_EQ(exhausted.calls, 50u);
}

TEST_F(ZIRCRSFileTest, NumbersFormatIntoTheTailOfTheirBuffer) {
  struct Case {
    std::uint64_t value;
    bool hex;
    std::string digits;
  };
  // Decimal UINT64_MAX has 20 digits and hex has 16, so the returned index of the first digit
  // ranges from 20 - 20 = 0 to 20 - 1 = 19; hex digits are lowercase.
  for (const Case& c : std::vector<Case>{{0, false, "0"},
                                         {UINT64_MAX, false, "18446744073709551615"},
                                         {255, true, "ff"},
                                         {UINT64_MAX, true, "ffffffffffffffff"}}) {
    // The buffer is filled with 'x' first so any byte the formatter left untouched would show up:
    // the NUL at index 20 and the zeros before the first digit are written by the formatter.
    char buffer[kZIRCRSFileNumberBufferSize];
    std::memset(buffer, 'x', sizeof buffer);
    std::size_t first = ZIRCRSFileFormatNumber(buffer, c.value, c.hex);
    EXPECT_EQ(first, 20 - c.digits.size());
    EXPECT_EQ(std::string(buffer + first), c.digits);
    EXPECT_EQ(buffer[20], '\0');
    for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(buffer[i], '\0') << c.digits;
  }

  const std::string path = pathFor("numbers");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The descriptor writers write straight to a raw fd, with no separators and no buffering: 4096
  // in hex is "1000", then "1", "-5" and INT64_MIN, run together in the expected text.
  ZIRCRSDescriptorWriteUnsigned(fd, 4096, true);
  ZIRCRSDescriptorWriteUnsigned(fd, 1, false);
  ZIRCRSDescriptorWriteSigned(fd, -5);
  ZIRCRSDescriptorWriteSigned(fd, INT64_MIN);
  ::close(fd);
  EXPECT_EQ(readAll(path), "10001-5-9223372036854775808");
}

TEST_F(ZIRCRSFileTest, ReadingKeepsEveryCompleteObjectLineInOrder) {
  const std::string path = pathFor("read.clsrecord");
  // Only complete lines that parse as JSON objects are kept: the blank line, the array, the bare
  // string, the line nested 100000 arrays deep and the cut last line without a newline are
  // expected to be dropped, while the read still succeeds.
  writeRaw(path, "{\"a\":{\"n\":1}}\n"
                 "\n"
                 "[1,2]\n"
                 "\"text\"\n"
                 "{\"b\":[\"x\"]}\n"
                 "{\"deep\":" +
                     std::string(100000, '[') + std::string(100000, ']') +
                     "}\n"
                     "{\"c\":{}}\n"
                     "{\"cut\":{\"n\":");
  // Delete-on-failure is true, but the read succeeds, so the file stays; the exists check below
  // confirms it.
  const auto sections = ZIRCRSFileReadSections(path.c_str(), true);
  ASSERT_TRUE(sections.has_value());
  EXPECT_EQ(*sections, (std::vector<platform::Value>{
                           platform::Dictionary{{"a", platform::Dictionary{{"n", 1}}}},
                           platform::Dictionary{{"b", platform::Array{"x"}}},
                           platform::Dictionary{{"c", platform::Dictionary{}}},
                       }));

  // A transform keeps only what it answers.
  const auto transformed = ZIRCRSFileReadSections(
      path.c_str(), false, [](const platform::Value& section) -> std::optional<platform::Value> {
        const platform::Value* b = section.asDictionary()->find("b");
        if (b == nullptr) return std::nullopt;
        return *b;
      });
  ASSERT_TRUE(transformed.has_value());
  EXPECT_EQ(*transformed, (std::vector<platform::Value>{platform::Value(platform::Array{"x"})}));
  EXPECT_TRUE(std::filesystem::exists(path));

  // A limit keeps the first objects, counted after the transform, as the whole read has them.
  for (std::size_t limit : {0, 1, 2, 3, 4}) {
    const auto limited = ZIRCRSFileReadSections(path.c_str(), false, nullptr, limit);
    ASSERT_TRUE(limited.has_value()) << limit;
    EXPECT_EQ(*limited, std::vector<platform::Value>(
                            sections->begin(), sections->begin() + std::min(limit, std::size_t{3})))
        << limit;
  }
  // Under a filter that keeps only the "c" section, a limit of 1 still returns it, so sections the
  // transform drops do not use up the limit.
  EXPECT_EQ(ZIRCRSFileReadSections(
                path.c_str(), false,
                [](const platform::Value& section) -> std::optional<platform::Value> {
                  if (!section.asDictionary()->contains("c")) return std::nullopt;
                  return section;
                },
                1),
            (std::vector<platform::Value>{(*sections)[2]}));

  // An empty file is a successful read with no sections, not a failure.
  writeRaw(path, "");
  const auto empty = ZIRCRSFileReadSections(path.c_str(), true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Files that cannot be read as UTF-8 text of a sane size get the failure path: none, a
// diagnostic line, and removal when asked.
TEST_F(ZIRCRSFileTest, ReadingRefusesUnreadableFilesAndDeletesThemWhenAsked) {
  struct Case {
    std::string description;
    std::function<void(const std::string&)> make;
  };
  // One bad line fails the whole read even after a good line; truncate grows the file to 64 MiB
  // plus one byte without writing them; 2^20 + 1 newlines go past the bound on lines; the folder
  // and the named pipe are not regular files.
  const std::vector<Case> cases = {
      {"not UTF-8", [](const std::string& p) { writeRaw(p, "{\"a\":{}}\n\xff\xfe\n"); }},
      {"larger than 64 MiB",
       [](const std::string& p) {
         writeRaw(p, "{\"a\":{}}\n");
         ASSERT_EQ(::truncate(p.c_str(), (off_t{64} << 20) + 1), 0);
       }},
      {"more lines and elements than the bound",
       [](const std::string& p) { writeRaw(p, std::string((std::size_t{1} << 20) + 1, '\n')); }},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      // Opened without blocking: no writer will ever come.
      {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  // Each iteration reuses one path and removes what it made at the end, so the next case starts
  // from an absent file.
  for (const Case& c : cases) {
    for (bool deleteOnFailure : {false, true}) {
      const std::string path = pathFor("bad.clsrecord");
      c.make(path);
      EXPECT_EQ(ZIRCRSFileReadSections(path.c_str(), deleteOnFailure), std::nullopt)
          << c.description;
      // Whatever lies past the lines a limited read parses.
      if (std::filesystem::exists(path)) {
        EXPECT_EQ(ZIRCRSFileReadSections(path.c_str(), false, nullptr, 1), std::nullopt)
            << c.description;
      }
      // Every failure is expected to log the path it could not read.
      EXPECT_THAT(log_.contents(), HasSubstr("] Unable to read file " + path + "\n"));
      // The folder is expected to fail, but its removal is not checked for either flag value, so
      // it is removed by hand.
      if (c.description == "a folder") {
        std::filesystem::remove(path);
        continue;
      }
      EXPECT_EQ(std::filesystem::exists(path), !deleteOnFailure) << c.description;
      std::filesystem::remove(path);
    }
  }
  // A missing file and a null path both answer nullopt; the null path is expected to log at ERROR
  // level.
  EXPECT_EQ(ZIRCRSFileReadSections(pathFor("missing").c_str(), true), std::nullopt);
  EXPECT_EQ(ZIRCRSFileReadSections(nullptr, true), std::nullopt);
  EXPECT_THAT(log_.contents(), ContainsRegex("ERROR \\[ZIRCRSFileReadSections:[0-9]+\\] Error: "
                                             "input path is invalid\n"));
}

TEST(ZIRCRSFileHexDecodeTest, DecodesPairsUntilTheFirstNonHexCharacter) {
  struct Case {
    std::string hex;
    std::optional<std::string> text;
  };
  // Upper- and lower-case digits both decode; decoding stops at the first character that is not a
  // hex digit, even mid-pair as in "6g69"; a NUL byte ends the text; a result that is not valid
  // UTF-8 is nullopt, such as "68c3", where c3 begins a two-byte sequence with nothing after it.
  const std::vector<Case> cases = {
      {"", ""},
      {"68656c6c6f", "hello"},
      {"48454C4C4F", "HELLO"},
      {"c3a9", "\xc3\xa9"},
      {"6869zz6a6b", "hi"},  // stops at the first character that is not a digit
      {"6g69", ""},          // ... even inside a pair
      {"6869a", "hi"},       // an odd trailing digit is ignored
      {"680069", "h"},       // the text ends at a NUL
      {"80", std::nullopt},  // a lone continuation byte is no UTF-8
      {"68c3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ZIRCRSFileHexDecodeString(c.hex), c.text) << c.hex;

  // Decoding the writer's hex form gives the text back.
  testing_support::TemporaryHome home;
  const std::string path = (home.path() / "hex.clsrecord").string();
  const std::string text = "key with \"quotes\", \\ and \xe6\x97\xa5\n";
  ZIRCRSFile file;
  ASSERT_TRUE(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, false));
  ZIRCRSFileBeginSection(&file, "kv");
  ZIRCRSFileBeginObject(&file);
  // The hex form writes only hex digits, so quotes, the backslash and the newline pass through the
  // record with no escaping, and decoding gives back the exact original bytes.
  ZIRCRSFileWriteKeyHexString(&file, "key", text.c_str());
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  ASSERT_TRUE(ZIRCRSFileClose(&file));
  const auto sections = ZIRCRSFileReadSections(path.c_str(), false);
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 1u);
  const std::string* hex = (*sections)[0]["kv"]["key"].asString();
  ASSERT_NE(hex, nullptr);
  EXPECT_EQ(ZIRCRSFileHexDecodeString(*hex), text);
}

}  // namespace zircrs_file_test
