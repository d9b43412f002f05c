/*
 * Builds a multipart/form-data body on an output stream. encode opens the stream and writes a
 * MIME-Version line. It then runs the caller's block, which adds parts through addValue,
 * addFileData and addFile, and finally writes the closing boundary and closes the stream. Each
 * write in these methods goes through writeRange or writeBytes, which add what the stream took to
 * length_, and that count becomes the Content-Length header. populateRequest runs all of this over
 * an in-memory stream with a fresh UUID boundary and copies the headers and body into the request.
 */
#include "crash/reports/upload/ZIRCRSMultipartMimeStreamEncoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/identity/ZIRCRSIdentifiers.h"
#include "platform/format.h"

namespace {

// A file handed to addFile, open for reading, with the size it had when opened; a size of 0
// for anything that is not a readable plain file.
class ZIRCRSMultipartInputFile {
 public:
  explicit ZIRCRSMultipartInputFile(const std::filesystem::path& path)
      // Without blocking: a pipe planted at the path must not hold the encoder.
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat info {};
    // size_ is set only for a regular file with a positive size. A failed open, a failed fstat, a
    // folder, a pipe or an empty file all keep size_ at 0, which addFile treats as nothing to
    // send.
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      size_ = static_cast<std::uint64_t>(info.st_size);
    }
  }
  // Only a descriptor that opened is closed; copying is deleted, so no two objects close the same
  // descriptor.
  ~ZIRCRSMultipartInputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ZIRCRSMultipartInputFile(const ZIRCRSMultipartInputFile&) = delete;
  ZIRCRSMultipartInputFile& operator=(const ZIRCRSMultipartInputFile&) = delete;

  std::uint64_t size() const { return size_; }

  // Up to `length` bytes; 0 at the end or on an error.
  std::size_t read(std::uint8_t* buffer, std::size_t length) {
    // Only EINTR is retried; any other error, EAGAIN included, returns 0 just like end of file, so
    // the caller stops reading.
    for (;;) {
      const ssize_t count = ::read(fd_, buffer, length);
      if (count < 0 && errno == EINTR) continue;
      return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

}  // namespace

// The whole body is built before the headers are set, because Content-Length comes from length_,
// which is final only after endEncoding has run inside encode.
void ZIRCRSMultipartMimeStreamEncoder::populateRequest(
    platform::URLRequest& request,
    const std::function<void(ZIRCRSMultipartMimeStreamEncoder&)>& dataFromEncoder) {
  auto stream = std::make_shared<platform::MemoryOutputStream>();
  auto encoder = encoderWithStream(stream, generateBoundary());
  // Parts must be added inside this block; parts added outside it would land before the
  // MIME-Version line or after the closing boundary.
  encoder->encode([&] {
    if (dataFromEncoder) dataFromEncoder(*encoder);
  });
  request.setValue(encoder->contentTypeHTTPHeaderValue(), "Content-Type");
  request.setValue(encoder->contentLengthHTTPHeaderValue(), "Content-Length");
  request.body = stream->data();
}

std::shared_ptr<ZIRCRSMultipartMimeStreamEncoder>
ZIRCRSMultipartMimeStreamEncoder::encoderWithStream(std::shared_ptr<platform::OutputStream> stream,
                                                    std::optional<std::string> boundary) {
  return initWithStream(std::move(stream), std::move(boundary));
}

std::shared_ptr<ZIRCRSMultipartMimeStreamEncoder>
ZIRCRSMultipartMimeStreamEncoder::initWithStream(std::shared_ptr<platform::OutputStream> stream,
                                                 std::optional<std::string> boundary) {
  // A missing boundary is replaced here with a fresh UUID, so the encoder always has a non-empty
  // one.
  return std::shared_ptr<ZIRCRSMultipartMimeStreamEncoder>(new ZIRCRSMultipartMimeStreamEncoder(
      std::move(stream), boundary ? std::move(*boundary) : generateBoundary()));
}

std::string ZIRCRSMultipartMimeStreamEncoder::generateBoundary() { return ZIRCRSNewUUIDString(); }

std::string ZIRCRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
    const std::string& boundary) {
  return platform::format("multipart/form-data; boundary=%@", {boundary});
}

std::string ZIRCRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
  return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string ZIRCRSMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const {
  return platform::format("%lu", {length_});
}

void ZIRCRSMultipartMimeStreamEncoder::encode(const std::function<void()>& block) {
  // beginEncoding resets length_, so an encoder used a second time counts only the new body.
  beginEncoding();
  if (block) block();
  endEncoding();
}

void ZIRCRSMultipartMimeStreamEncoder::beginEncoding() {
  length_ = 0;
  // With no stream, nothing is opened, and each later write logs an error and adds nothing to
  // length_.
  if (outputStream_) outputStream_->open();
  writeString("MIME-Version: 1.0\r\n");
}

void ZIRCRSMultipartMimeStreamEncoder::endEncoding() {
  writeString(platform::format("--%@--\r\n", {boundary_}));
  if (outputStream_) outputStream_->close();
}

void ZIRCRSMultipartMimeStreamEncoder::addValue(const std::optional<platform::Value>& value,
                                                const std::string& fieldName) {
  // A rejected value writes nothing, so the part is skipped; the log shows "<null>" for a null
  // value.
  if (!value || value->isNull() || fieldName.empty()) {
    const std::string message =
        platform::format("name (%@) or value (%@) is invalid",
                         {fieldName, value ? (value->isNull() ? platform::Value("<null>") : *value)
                                           : platform::Value()});
    ZIRCRSConsoleError("%s", message.c_str());
    return;
  }
  writeString(platform::format("--%@\r\nContent-Disposition: form-data; name=\"%@\"\r\n",
                               {boundary_, fieldName}));
  writeString("Content-Type: text/plain\r\n\r\n");
  writeString(platform::format("%@\r\n", {*value}));
}

bool ZIRCRSMultipartMimeStreamEncoder::writeFilePartHeader(
    const std::string& fileName, const std::optional<std::string>& mimeType,
    const std::string& fieldName) {
  // The check runs before anything is written, and false tells the caller to skip the body, so no
  // part is left half-written.
  if (fieldName.empty() || fileName.empty()) {
    const std::string message =
        platform::format("name (%@) or fieldname (%@) is invalid", {fieldName, fileName});
    ZIRCRSConsoleError("%s", message.c_str());
    return false;
  }
  writeString(
      platform::format("--%@\r\nContent-Disposition: form-data; name=\"%@\"; filename=\"%@\"\r\n",
                       {boundary_, fieldName, fileName}));
  // A given MIME type also gets a binary transfer-encoding line; without one, the part is labelled
  // application/octet-stream.
  if (mimeType) {
    writeString(platform::format("Content-Type: %@\r\n", {*mimeType}));
    writeString("Content-Transfer-Encoding: binary\r\n\r\n");
  } else {
    writeString("Content-Type: application/octet-stream\r\n\r\n");
  }
  return true;
}

void ZIRCRSMultipartMimeStreamEncoder::addFileData(const platform::Data& data,
                                                   const std::string& fileName,
                                                   const std::optional<std::string>& mimeType,
                                                   const std::string& fieldName) {
  // Empty data writes no part at all, not even its header.
  if (data.empty()) {
    const std::string message =
        platform::format("Unable to MIME encode data with zero length (%@)", {fieldName});
    ZIRCRSConsoleError("%s", message.c_str());
    return;
  }
  if (!writeFilePartHeader(fileName, mimeType, fieldName)) return;
  writeData(data);
  writeString("\r\n");
}

void ZIRCRSMultipartMimeStreamEncoder::addFile(const std::filesystem::path& fileURL,
                                               const std::string& fileName,
                                               const std::optional<std::string>& mimeType,
                                               const std::string& fieldName) {
  ZIRCRSMultipartInputFile file(fileURL);
  // Zero here covers a missing, unreadable, empty or non-regular file alike.
  if (file.size() == 0) {
    const std::string message =
        platform::format("Unable to MIME encode data with zero length (%@)", {fieldName});
    ZIRCRSConsoleError("%s", message.c_str());
    return;
  }
  if (!writeFilePartHeader(fileName, mimeType, fieldName)) return;
  // Only as many bytes as the file had when opened: one that keeps growing cannot hold the
  // encoder.
  std::uint64_t remaining = file.size();
  // The buffer is no larger than the file; for example, a 10-byte file gets a 10-byte buffer,
  // whatever kFileBufferLength is.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileBufferLength)));
  while (remaining > 0) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    const std::size_t count = file.read(buffer.data(), wanted);
    // A read that returns 0 (the file shrank, or an error) or a failed write ends the loop early.
    // The part is then shorter than the recorded size, and length_ counts only what was actually
    // written.
    if (count == 0) break;
    if (!writeRange(buffer.data(), count)) break;
    remaining -= count;
  }
  // The part's closing CRLF is written even after an early stop.
  writeString("\r\n");
}

bool ZIRCRSMultipartMimeStreamEncoder::writeBytes(const void* bytes, std::size_t length) {
  const long written =
      outputStream_ ? outputStream_->write(static_cast<const std::uint8_t*>(bytes), length) : -1;
  // Unlike writeRange, this counts a short write's bytes only on the failure path; a full write
  // adds the requested length.
  if (written < 0 || static_cast<std::size_t>(written) != length) {
    // What a short write did take is on the stream, and counted.
    if (written > 0) length_ += static_cast<std::uint64_t>(written);
    ZIRCRSConsoleError("Failed to write bytes to stream");
    return false;
  }
  length_ += length;
  return true;
}

bool ZIRCRSMultipartMimeStreamEncoder::writeData(const platform::Data& data) {
  bool wroteAll = true;
  // The callback sets stop at the first range that fails, so later ranges are not attempted after
  // a failed write.
  ZIRCRSEnumerateDataRanges(data,
                            [&](const std::uint8_t* bytes, ZIRCRSByteRange range, bool* stop) {
                              if (!writeRange(bytes, range.length)) {
                                wroteAll = false;
                                *stop = true;
                              }
                            });
  return wroteAll;
}

bool ZIRCRSMultipartMimeStreamEncoder::writeRange(const std::uint8_t* bytes, std::size_t length) {
  const long written = outputStream_ ? outputStream_->write(bytes, length) : -1;
  // What a short write did take is on the stream, and counted.
  if (written > 0) length_ += static_cast<std::uint64_t>(written);
  if (written < 0 || static_cast<std::size_t>(written) != length) {
    ZIRCRSConsoleError("Failed to write data to stream");
    return false;
  }
  return true;
}

void ZIRCRSMultipartMimeStreamEncoder::writeString(const std::string& text) {
  // All header and delimiter text goes through writeData, so it is counted in length_ like file
  // bytes.
  writeData(platform::Data::fromString(text));
}
