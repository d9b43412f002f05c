// The multipart form-data encoder: the exact body and headers, refused parts, boundaries, files
// streamed through a bounded buffer, and short writes of the stream.
#include "crash/reports/upload/ZIRCRSMultipartMimeStreamEncoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/tests/log_capture.h"
#include "platform/data.h"
#include "platform/output_stream.h"
#include "platform/url_session.h"
#include "tests/support/temp_home.h"

namespace zircrs_multipart_mime_stream_encoder_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// Collects what it takes and the size of every write; from the write numbered `shortAt` on
// (counting from 0), takes only half of what it is offered.
class RecordingStream : public platform::OutputStream {
 public:
  // The default of SIZE_MAX means the count of earlier writes never reaches shortAt_, so no write
  // is ever short.
  explicit RecordingStream(std::size_t shortAt = SIZE_MAX) : shortAt_(shortAt) {}
  void open() override { ++opened; }
  void close() override { ++closed; }
  long write(const std::uint8_t* bytes, std::size_t length) override {
    // The write's index is the number of writes recorded before it. Once that index reaches
    // shortAt_, an offer of 7 bytes takes only 3, because 7 / 2 rounds down.
    const std::size_t taken = writes.size() >= shortAt_ ? length / 2 : length;
    // The length offered is recorded rather than the length taken, so tests see exactly how large
    // each write the encoder attempted was.
    writes.push_back(length);
    data.append(bytes, taken);
    // The encoder sees only this return value, so it is how a short write is reported to it.
    return static_cast<long>(taken);
  }

  int opened = 0;
  int closed = 0;
  std::vector<std::size_t> writes;
  // This holds only the bytes taken, so after a short write it is shorter than the sum of the
  // writes.
  platform::Data data;

 private:
  std::size_t shortAt_;
};

// Keeps the Error-level messages in the order they were captured and drops every other level, so
// the tests count only failures.
std::vector<std::string> errorLines(LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& entry : capture.entries()) {
    if (entry.level == platform::SystemLog::Error) lines.push_back(entry.message);
  }
  return lines;
}

TEST(ZIRCRSMultipartMimeStreamEncoderTest, AnEmptyBlockGivesTheVersionLineAndTheClosingBoundary) {
  auto stream = std::make_shared<RecordingStream>();
  auto encoder = ZIRCRSMultipartMimeStreamEncoder::encoderWithStream(stream, "B0UND");
  encoder->encode([] {});
  // This is 19 bytes of version line plus 11 bytes of closing delimiter, so the Content-Length
  // header below must read "30".
  const std::string expected = "MIME-Version: 1.0\r\n--B0UND--\r\n";
  EXPECT_EQ(stream->data.toString(), expected);
  EXPECT_EQ(stream->opened, 1);
  EXPECT_EQ(stream->closed, 1);
  // The header value is taken from the bytes the stream accepted, not computed separately.
  EXPECT_EQ(encoder->contentLengthHTTPHeaderValue(), std::to_string(expected.size()));
  EXPECT_EQ(encoder->contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=B0UND");

  // A request filled in one call carries the same, with a fresh boundary and matching headers.
  platform::URLRequest request;
  // No boundary is passed here, so the encoder makes one itself. The test recovers it from the
  // Content-Type header to build the body it expects.
  ZIRCRSMultipartMimeStreamEncoder::populateRequest(request,
                                                    [](ZIRCRSMultipartMimeStreamEncoder&) {});
  const std::string contentType = request.valueForHeader("Content-Type").value_or("");
  ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary="));
  const std::string boundary =
      contentType.substr(std::string("multipart/form-data; boundary=").size());
  // 36 is the length of a UUID string: 32 hex digits plus four hyphens.
  EXPECT_EQ(boundary.size(), 36u);
  EXPECT_EQ(request.body.toString(), "MIME-Version: 1.0\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(request.valueForHeader("Content-Length"), std::to_string(request.body.size()));
}

TEST(ZIRCRSMultipartMimeStreamEncoderTest, WritesValueAndFileParts) {
  testing_support::TemporaryHome home;
  const fs::path file = home.path() / "notes.txt";
  std::ofstream(file, std::ios::binary) << "on disk";

  platform::URLRequest request;
  std::string boundary;
  ZIRCRSMultipartMimeStreamEncoder::populateRequest(
      request, [&](ZIRCRSMultipartMimeStreamEncoder& encoder) {
        // The boundary is read inside the block, because it exists only once populateRequest has
        // made the encoder.
        boundary = encoder.boundary();
        encoder.addValue(platform::Value("v 1"), "text");
        // A non-string value is written as its text, here "42", and still gets a text/plain part.
        encoder.addValue(platform::Value(42), "number");
        // With no MIME type given, the part is typed application/octet-stream and has no
        // Content-Transfer-Encoding line. Given a type, as in the next two parts, a binary
        // encoding line follows it.
        encoder.addFileData(platform::Data::fromString("\x01\x02"), "a.bin", std::nullopt, "blob");
        encoder.addFileData(platform::Data::fromString("{}"), "a.json", "application/json", "doc");
        encoder.addFile(file, "n.txt", "text/plain", "upload");
      });
  // This delimiter line opens each part; only the final delimiter carries the trailing "--".
  const std::string b = "--" + boundary + "\r\n";
  const std::string expected =
      "MIME-Version: 1.0\r\n" + b +
      "Content-Disposition: form-data; name=\"text\"\r\nContent-Type: text/plain\r\n\r\nv 1\r\n" +
      b +
      "Content-Disposition: form-data; name=\"number\"\r\nContent-Type: text/plain\r\n\r\n42\r\n" +
      b +
      "Content-Disposition: form-data; name=\"blob\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\x01\x02\r\n" +
      b +
      "Content-Disposition: form-data; name=\"doc\"; filename=\"a.json\"\r\n"
      "Content-Type: application/json\r\nContent-Transfer-Encoding: binary\r\n\r\n{}\r\n" +
      b +
      "Content-Disposition: form-data; name=\"upload\"; filename=\"n.txt\"\r\n"
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\non disk\r\n"
      "--" +
      boundary + "--\r\n";
  EXPECT_EQ(request.body.toString(), expected);
  EXPECT_EQ(request.valueForHeader("Content-Length"), std::to_string(expected.size()));
}

TEST(ZIRCRSMultipartMimeStreamEncoderTest, RefusedPartsWriteNothingAndSayWhy) {
  testing_support::TemporaryHome home;
  const fs::path folder = home.path() / "folder";
  fs::create_directory(folder);
  const fs::path pipe = home.path() / "pipe";
  // A FIFO has no length to report, yet opening it for reading would block, so it shows that a
  // file which is not regular is refused rather than read.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path empty = home.path() / "empty";
  // Creates a file of zero bytes.
  std::ofstream(empty).close();

  struct Case {
    const char* name;
    std::function<void(ZIRCRSMultipartMimeStreamEncoder&)> add;
    std::string message;
  };
  // A single byte keeps the length check from firing, so the cases using it reach the name checks.
  const platform::Data bytes = platform::Data::fromString("x");
  const Case cases[] = {
      {"no value", [](auto& e) { e.addValue(std::nullopt, "f"); },
       "name (f) or value ((null)) is invalid"},
      {"null value", [](auto& e) { e.addValue(platform::Value(), "f"); },
       "name (f) or value (<null>) is invalid"},
      {"empty field name", [](auto& e) { e.addValue(platform::Value("v"), ""); },
       "name () or value (v) is invalid"},
      {"empty data", [](auto& e) { e.addFileData({}, "n", std::nullopt, "f"); },
       "Unable to MIME encode data with zero length (f)"},
      // The length comes first, even with the names missing too.
      {"empty data, no names", [](auto& e) { e.addFileData({}, "", std::nullopt, ""); },
       "Unable to MIME encode data with zero length ()"},
      {"data without field name", [&](auto& e) { e.addFileData(bytes, "n", std::nullopt, ""); },
       "name () or fieldname (n) is invalid"},
      {"data without file name", [&](auto& e) { e.addFileData(bytes, "", std::nullopt, "f"); },
       "name (f) or fieldname () is invalid"},
      {"missing file", [&](auto& e) { e.addFile(home.path() / "none", "n", std::nullopt, "f"); },
       "Unable to MIME encode data with zero length (f)"},
      {"empty file", [&](auto& e) { e.addFile(empty, "n", std::nullopt, "f"); },
       "Unable to MIME encode data with zero length (f)"},
      {"folder", [&](auto& e) { e.addFile(folder, "n", std::nullopt, "f"); },
       "Unable to MIME encode data with zero length (f)"},
      // Nobody writes into the pipe: reading it would never end.
      {"pipe", [&](auto& e) { e.addFile(pipe, "n", std::nullopt, "f"); },
       "Unable to MIME encode data with zero length (f)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh stream and encoder, so the output of one case cannot show up in the
    // next.
    auto stream = std::make_shared<RecordingStream>();
    auto encoder = ZIRCRSMultipartMimeStreamEncoder::encoderWithStream(stream, "B");
    // The capture starts with this case, so the only errors it holds come from this encode call.
    LogCapture capture;
    encoder->encode([&] { c.add(*encoder); });
    // A refused part adds nothing, so the output is the same as for an empty block.
    EXPECT_EQ(stream->data.toString(), "MIME-Version: 1.0\r\n--B--\r\n");
    EXPECT_EQ(encoder->length(), stream->data.size());
    // Exactly one error is logged per refused part, ending with the code prefix and the case's
    // message.
    EXPECT_THAT(errorLines(capture), ElementsAre(EndsWith("[I-CRS000000] " + c.message)));
  }
}

TEST(ZIRCRSMultipartMimeStreamEncoderTest, AGivenBoundaryIsKeptAndAMissingOneIsAFreshUUID) {
  // No encode runs on these encoders; they are built only to read their boundaries.
  auto stream = std::make_shared<platform::MemoryOutputStream>();
  EXPECT_EQ(ZIRCRSMultipartMimeStreamEncoder::initWithStream(stream, "my boundary")->boundary(),
            "my boundary");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const std::string boundary =
        ZIRCRSMultipartMimeStreamEncoder::initWithStream(stream)->boundary();
    // Fresh boundaries are uppercase hex UUIDs. Three distinct values below give a set of size 3.
    EXPECT_THAT(boundary, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                  "[0-9A-F]{12}"));
    seen.insert(boundary);
  }
  EXPECT_EQ(seen.size(), 3u);
  // The boundary is appended as given, space included, with no quoting.
  EXPECT_EQ(ZIRCRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary("x y"),
            "multipart/form-data; boundary=x y");
}

TEST(ZIRCRSMultipartMimeStreamEncoderTest, AFileLargerThanTheBufferGoesThroughItPieceByPiece) {
  testing_support::TemporaryHome home;
  // Adding 123 makes the file size not a whole number of buffers, so the file must be read over
  // several pieces and cannot fit in one.
  const std::size_t size = 3 * ZIRCRSMultipartMimeStreamEncoder::kFileBufferLength + 123;
  std::string contents(size, '\0');
  // The byte value changes with the position, so a piece dropped, repeated or out of order would
  // change the body.
  for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i * 7 + i / 251);
  const fs::path file = home.path() / "large.bin";
  // Binary mode writes the bytes, zero bytes included, without any change.
  std::ofstream(file, std::ios::binary) << contents;

  auto stream = std::make_shared<RecordingStream>();
  auto encoder = ZIRCRSMultipartMimeStreamEncoder::encoderWithStream(stream, "B");
  encoder->encode([&] { encoder->addFile(file, "large.bin", std::nullopt, "f"); });

  const std::string expected = "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; "
                               "name=\"f\"; filename=\"large.bin\"\r\nContent-Type: "
                               "application/octet-stream\r\n\r\n" +
                               contents + "\r\n--B--\r\n";
  EXPECT_EQ(stream->data.toString(), expected);
  // length() equals the byte count of the whole body, file included.
  EXPECT_EQ(encoder->length(), expected.size());
  // No write held more than one buffer of the file.
  EXPECT_LE(*std::max_element(stream->writes.begin(), stream->writes.end()),
            ZIRCRSMultipartMimeStreamEncoder::kFileBufferLength);
}

TEST(ZIRCRSMultipartMimeStreamEncoderTest, AShortWriteStopsThatFileAndTheCountHoldsWhatWasTaken) {
  testing_support::TemporaryHome home;
  // The file is two full buffers, so at least a second piece is left after the first.
  const std::size_t size = 2 * ZIRCRSMultipartMimeStreamEncoder::kFileBufferLength;
  const fs::path file = home.path() / "large.bin";
  std::ofstream(file, std::ios::binary) << std::string(size, 'z');

  // Writes 0 to 2 are the version line and the part's two header lines; write 3, the first
  // piece of the file, and every later one come up short.
  auto stream = std::make_shared<RecordingStream>(/*shortAt=*/3);
  auto encoder = ZIRCRSMultipartMimeStreamEncoder::encoderWithStream(stream, "B");
  LogCapture capture;
  encoder->encode([&] {
    encoder->addFile(file, "f.bin", std::nullopt, "f");
    // By now there are five writes and only one of them is a file piece. After write 3 comes up
    // short, the encoder offers no second piece.
    ASSERT_EQ(stream->writes.size(), 5u);
    // The first piece offered was a full buffer, even though the stream took half of it.
    EXPECT_EQ(stream->writes[3], ZIRCRSMultipartMimeStreamEncoder::kFileBufferLength);
    // A part added after the short write is still encoded.
    encoder->addValue(platform::Value("after"), "next");
  });
  // The second piece of the file was never offered; the next part still was.
  EXPECT_EQ(stream->writes.size(), 5u + 3 + 1);
  // length() counts the bytes taken, not the bytes offered, so it stays equal to what the stream
  // holds.
  EXPECT_EQ(encoder->length(), stream->data.size());
  const auto errors = errorLines(capture);
  // Nine writes in all, each one from index 3 on short, make writes 3 to 8 short. That is 6 short
  // writes, each logging one error.
  EXPECT_EQ(errors.size(), 6u);
  for (const std::string& line : errors)
    EXPECT_THAT(line, EndsWith("Failed to write data to stream"));
}

}  // namespace zircrs_multipart_mime_stream_encoder_test
