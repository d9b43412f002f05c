// ZIRCRSMultipartMimeStreamEncoder: writes a "multipart/form-data" body onto an output stream,
// part by part, counting the bytes written; files are copied through a fixed buffer, so a large
// file never sits in memory whole. Can fill an HTTP request with such a body and its headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/data.h"
#include "platform/output_stream.h"
#include "platform/url_session.h"
#include "platform/value.h"

class ZIRCRSMultipartMimeStreamEncoder {
 public:
  // The most of a file held in memory at once by addFile.
  static constexpr std::size_t kFileBufferLength = 64 * 1024;

  // Encodes with a fresh boundary into memory, then sets the request's "Content-Type",
  // "Content-Length" and body.
  static void
  populateRequest(platform::URLRequest& request,
                  const std::function<void(ZIRCRSMultipartMimeStreamEncoder&)>& dataFromEncoder);

  // Without a boundary, a fresh one (generateBoundary).
  static std::shared_ptr<ZIRCRSMultipartMimeStreamEncoder>
  encoderWithStream(std::shared_ptr<platform::OutputStream> stream,
                    std::optional<std::string> boundary = std::nullopt);
  static std::shared_ptr<ZIRCRSMultipartMimeStreamEncoder>
  initWithStream(std::shared_ptr<platform::OutputStream> stream,
                 std::optional<std::string> boundary = std::nullopt);

  // A new UUID string, 36 characters.
  static std::string generateBoundary();
  // "multipart/form-data; boundary=<boundary>".
  static std::string contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary);
  std::string contentTypeHTTPHeaderValue() const;
  // length() in decimal.
  std::string contentLengthHTTPHeaderValue() const;

  std::uint64_t length() const { return length_; }
  const std::string& boundary() const { return boundary_; }
  void setBoundary(std::string boundary) { boundary_ = std::move(boundary); }
  const std::shared_ptr<platform::OutputStream>& outputStream() const { return outputStream_; }

  // beginEncoding, the block, endEncoding.
  void encode(const std::function<void()>& block);
  // Count from 0, open the stream, write "MIME-Version: 1.0\r\n".
  void beginEncoding();
  // Write the closing boundary line, close the stream.
  void endEncoding();

  // A text/plain part with the value's description; none or a null value, or an empty field
  // name, writes nothing.
  void addValue(const std::optional<platform::Value>& value, const std::string& fieldName);
  // A file part; without a MIME type "application/octet-stream".
  void addFileData(const platform::Data& data, const std::string& fileName,
                   const std::optional<std::string>& mimeType, const std::string& fieldName);
  // A file part from a plain file, read kFileBufferLength bytes at a time up to the size it had
  // when opened. Anything but a readable plain file (missing, a folder, a pipe, a device) is
  // treated as empty.
  void addFile(const std::filesystem::path& fileURL, const std::string& fileName,
               const std::optional<std::string>& mimeType, const std::string& fieldName);

  // One stream write; true (and counted) only when the stream took every byte.
  bool writeBytes(const void* bytes, std::size_t length);
  // Range by range, one stream write each; stops at the first short write.
  bool writeData(const platform::Data& data);

 private:
  ZIRCRSMultipartMimeStreamEncoder(std::shared_ptr<platform::OutputStream> stream,
                                   std::string boundary)
      : boundary_(std::move(boundary)), outputStream_(std::move(stream)) {}

  // One stream write of data; a short one is logged and false.
  bool writeRange(const std::uint8_t* bytes, std::size_t length);
  void writeString(const std::string& text);
  bool writeFilePartHeader(const std::string& fileName, const std::optional<std::string>& mimeType,
                           const std::string& fieldName);

  std::uint64_t length_ = 0;
  std::string boundary_;
  std::shared_ptr<platform::OutputStream> outputStream_;
};
