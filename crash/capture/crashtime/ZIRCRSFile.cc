#include "crash/capture/crashtime/ZIRCRSFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSHexEncoding.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/text.h"

namespace {

constexpr int kZIRCRSFileMaxPartialWrites = 50;

const char* errorText(int error) {
  // strerror may translate, and so allocate; the plain description is a static table.
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "Unknown error";
}

ssize_t writeToDescriptor(void* context, const void* bytes, std::size_t length) {
  return write(*static_cast<int*>(context), bytes, length);
}

// A record file's descriptor and how many bytes reached it, also when a write fell short.
struct CountedDescriptor {
  int fd;
  std::size_t written;
};

ssize_t writeCounted(void* context, const void* bytes, std::size_t length) {
  auto* counted = static_cast<CountedDescriptor*>(context);
  const ssize_t written = write(counted->fd, bytes, length);
  if (written > 0) counted->written += static_cast<std::size_t>(written);
  return written;
}

// Collects the pieces of one quoted text or number so that an unbuffered file gets them in one
// write instead of one per piece; a buffered file already collects, so pieces go straight on.
class ZIRCRSFileChunk {
 public:
  explicit ZIRCRSFileChunk(ZIRCRSFile* file) : file_(file) {}
  ZIRCRSFileChunk(const ZIRCRSFileChunk&) = delete;
  ZIRCRSFileChunk& operator=(const ZIRCRSFileChunk&) = delete;
  ~ZIRCRSFileChunk() { flush(); }

  void append(const char* bytes, std::size_t length) {
    if (file_->bufferWrites) {
      ZIRCRSFileWriteBytes(file_, bytes, length);
      return;
    }
    while (length > 0) {
      if (length_ == sizeof bytes_) flush();
      std::size_t take = sizeof bytes_ - length_;
      if (take > length) take = length;
      std::memcpy(bytes_ + length_, bytes, take);
      length_ += take;
      bytes += take;
      length -= take;
    }
  }
  void append(char byte) { append(&byte, 1); }

  void flush() {
    if (length_ > 0) ZIRCRSFileWriteBytes(file_, bytes_, length_);
    length_ = 0;
  }

 private:
  ZIRCRSFile* file_;
  char bytes_[64];
  std::size_t length_ = 0;
};

void appendEscapeForByte(ZIRCRSFileChunk& chunk, unsigned char byte) {
  char escape[6] = {'\\', 'u', '0', '0', 0, 0};
  switch (byte) {
  case '"':
    chunk.append("\\\"", 2);
    return;
  case '\\':
    chunk.append("\\\\", 2);
    return;
  case '\n':
    chunk.append("\\n", 2);
    return;
  case '\r':
    chunk.append("\\r", 2);
    return;
  case '\t':
    chunk.append("\\t", 2);
    return;
  default:
    ZIRCRSHexEncodeByte(byte, escape + 4);
    chunk.append(escape, sizeof escape);
    return;
  }
}

// A plain text between double quotes. Quotes, backslashes and control bytes are escaped so that
// no text can end its string or its line early; a byte that is not part of well-formed UTF-8
// (a thread name cut inside a character, a path in another encoding) is written as the code
// point of the same number, since one such byte would make the whole file unreadable.
void writeEscapedString(ZIRCRSFile* file, const char* text, std::size_t length) {
  ZIRCRSFileChunk chunk(file);
  chunk.append('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < length) {
    unsigned char byte = bytes[i];
    std::size_t sequence = 1;
    bool plain = byte >= 0x20 && byte != '"' && byte != '\\';
    if (plain && byte >= 0x80) {
      sequence = platform::text::utf8SequenceLength(bytes + i, length - i);
      plain = sequence > 0;
      if (!plain) sequence = 1;
    }
    if (plain) {
      i += sequence;
      continue;
    }
    chunk.append(text + runStart, i - runStart);
    if (byte < 0x80) {
      appendEscapeForByte(chunk, byte);
    } else {
      // U+0080 to U+00FF in UTF-8.
      char encoded[2] = {static_cast<char>(0xC0 | (byte >> 6)),
                         static_cast<char>(0x80 | (byte & 0x3F))};
      chunk.append(encoded, 2);
    }
    ++i;
    runStart = i;
  }
  chunk.append(text + runStart, length - runStart);
  chunk.append('"');
}

void writeStringOrNull(ZIRCRSFile* file, const char* text) {
  if (!ZIRCRSPointerIsValid(text)) {
    ZIRCRSFileWriteBytes(file, "null", 4);
    return;
  }
  writeEscapedString(file, text, std::strlen(text));
}

void writeHexString(ZIRCRSFile* file, const char* text) {
  if (!ZIRCRSPointerIsValid(text)) {
    ZIRCRSFileWriteBytes(file, "null", 4);
    return;
  }
  ZIRCRSFileChunk chunk(file);
  chunk.append('"');
  for (const char* cursor = text; *cursor != '\0'; ++cursor) {
    char digits[2];
    ZIRCRSHexEncodeByte(static_cast<std::uint8_t>(*cursor), digits);
    chunk.append(digits, 2);
  }
  chunk.append('"');
}

// "," when needed, then the opening character.
void beginCollection(ZIRCRSFile* file, char opening) {
  char bytes[2] = {',', opening};
  if (file->needComma) {
    ZIRCRSFileWriteBytes(file, bytes, 2);
  } else {
    ZIRCRSFileWriteBytes(file, bytes + 1, 1);
  }
  file->collectionDepth += 1;
  file->needComma = false;
}

void endCollection(ZIRCRSFile* file, const char* closing, std::size_t length) {
  ZIRCRSFileWriteBytes(file, closing, length);
  if (file->collectionDepth > 0) {
    file->collectionDepth -= 1;
    file->needComma = file->collectionDepth > 0;
  }
}

void writeComma(ZIRCRSFile* file) {
  if (file->needComma) ZIRCRSFileWriteBytes(file, ",", 1);
}

void resetFile(ZIRCRSFile* file) {
  std::memset(file, 0, sizeof *file);
  file->fd = -1;
}

}  // namespace

bool ZIRCRSFileInitWithPathMode(ZIRCRSFile* file, const char* path, bool appendMode,
                                bool bufferWrites) {
  if (!ZIRCRSPointerIsValid(file)) {
    ZIRCRSSDKLogWarn("Error: file is null\n");
    return false;
  }
  resetFile(file);
  if (ZIRCRSPointerIsValid(path)) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (appendMode ? O_APPEND : O_TRUNC);
    // Record files hold identifiers (the session's, the installation's, the user's keys): the
    // owner's alone.
    file->fd = open(path, flags, 0600);
    if (file->fd < 0) {
      ZIRCRSSDKLogWarn("Error: Unable to open file %s\n", errorText(errno));
    }
  }
  if (file->fd < 0) {
    ZIRCRSSDKLogWarn("Error: file descriptor invalid\n");
    resetFile(file);
    return false;
  }
  if (appendMode) {
    struct stat info {};
    if (fstat(file->fd, &info) != 0) {
      // Record files are opened in append mode on the crash path, where the console is out of
      // reach; the diagnostic log takes the line instead.
      ZIRCRSSDKLogError("Failed to read filesize from %s with error %s\n", path, errorText(errno));
      close(file->fd);
      resetFile(file);
      return false;
    }
    file->writtenLength = static_cast<std::uint64_t>(info.st_size);
  }
  if (bufferWrites) {
    // Only files written while the process runs ask for an allocated buffer; the crash path
    // brings its own storage (ZIRCRSFileInitWithPathAndBuffer), so nothing on it allocates. The
    // line goes where the writer's other failures go, so that the writer needs nothing but the
    // diagnostic log.
    file->writeBuffer = static_cast<char*>(std::malloc(kZIRCRSFileWriteBufferSize));
    if (file->writeBuffer == nullptr) {
      ZIRCRSSDKLogError("Unable to malloc in ZIRCRSFileInit\n");
      close(file->fd);
      resetFile(file);
      return false;
    }
    file->writeBuffer[0] = '\0';
    file->writeBufferCapacity = kZIRCRSFileWriteBufferSize;
    file->bufferWrites = true;
  }
  return true;
}

bool ZIRCRSFileInitWithPathAndBuffer(ZIRCRSFile* file, const char* path, char* buffer,
                                     std::size_t capacity) {
  if (!ZIRCRSPointerIsValid(buffer) || capacity < 2) {
    if (ZIRCRSPointerIsValid(file)) resetFile(file);
    return false;
  }
  if (!ZIRCRSFileInitWithPathMode(file, path, true, false)) return false;
  buffer[0] = '\0';
  file->writeBuffer = buffer;
  file->writeBufferCapacity = capacity;
  file->preparedBuffer = true;
  file->bufferWrites = true;
  return true;
}

bool ZIRCRSFileInitWithPath(ZIRCRSFile* file, const char* path, bool bufferWrites) {
  return ZIRCRSFileInitWithPathMode(file, path, true, bufferWrites);
}

bool ZIRCRSFileCloseWithOffset(ZIRCRSFile* file, std::uint64_t* finalSize) {
  if (!ZIRCRSPointerIsValid(file) || file->fd < 0) return false;
  ZIRCRSFileFlush(file);
  // Only the buffers allocated at open, which the crash path never asks for, reach free.
  if (file->writeBuffer != nullptr && !file->preparedBuffer) std::free(file->writeBuffer);
  file->writeBuffer = nullptr;
  if (ZIRCRSPointerIsValid(finalSize)) *finalSize = file->writtenLength;
  bool closed = close(file->fd) == 0;
  if (!closed) ZIRCRSSDKLogWarn("Error: Unable to close file %s\n", errorText(errno));
  resetFile(file);
  return closed;
}

bool ZIRCRSFileClose(ZIRCRSFile* file) { return ZIRCRSFileCloseWithOffset(file, nullptr); }

bool ZIRCRSFileIsOpen(const ZIRCRSFile* file) {
  return ZIRCRSPointerIsValid(file) && file->fd >= 0;
}

void ZIRCRSFileFlush(ZIRCRSFile* file) {
  if (!ZIRCRSFileIsOpen(file) || !file->bufferWrites || file->writeBuffer == nullptr) return;
  if (file->writeBufferLength > 0) {
    ZIRCRSFileWriteUnbuffered(file, file->writeBuffer, file->writeBufferLength);
  }
  file->writeBufferLength = 0;
  file->writeBuffer[0] = '\0';
}

void ZIRCRSFileBeginSection(ZIRCRSFile* file, const char* name) {
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKey(file, name);
}

void ZIRCRSFileEndSection(ZIRCRSFile* file) {
  endCollection(file, "}\n", 2);
  // A crash-time record's line goes out whole as soon as it is: the recording may yet fault.
  if (ZIRCRSFileIsOpen(file) && file->preparedBuffer) ZIRCRSFileFlush(file);
}

void ZIRCRSFileBeginObject(ZIRCRSFile* file) { beginCollection(file, '{'); }

void ZIRCRSFileEndObject(ZIRCRSFile* file) { endCollection(file, "}", 1); }

void ZIRCRSFileBeginArray(ZIRCRSFile* file) { beginCollection(file, '['); }

void ZIRCRSFileEndArray(ZIRCRSFile* file) { endCollection(file, "]", 1); }

void ZIRCRSFileWriteKey(ZIRCRSFile* file, const char* key) {
  ZIRCRSFileChunk chunk(file);
  if (file->needComma) chunk.append(',');
  chunk.append('"');
  if (ZIRCRSPointerIsValid(key)) chunk.append(key, std::strlen(key));
  chunk.append("\":", 2);
  file->needComma = false;
}

void ZIRCRSFileWriteKeyUnsigned(ZIRCRSFile* file, const char* key, std::uint64_t value) {
  ZIRCRSFileWriteKey(file, key);
  ZIRCRSFileWriteNumber(file, value, false);
  file->needComma = true;
}

void ZIRCRSFileWriteKeySigned(ZIRCRSFile* file, const char* key, std::int64_t value) {
  ZIRCRSFileWriteKey(file, key);
  ZIRCRSFileWriteSigned(file, value);
  file->needComma = true;
}

void ZIRCRSFileWriteKeyString(ZIRCRSFile* file, const char* key, const char* value) {
  ZIRCRSFileWriteKey(file, key);
  writeStringOrNull(file, value);
  file->needComma = true;
}

void ZIRCRSFileWriteKeyObjCString(ZIRCRSFile* file, const char* key,
                                  std::optional<std::string_view> value) {
  if (!value || value->empty()) return;
  ZIRCRSFileWriteKey(file, key);
  writeEscapedString(file, value->data(), value->size());
  file->needComma = true;
}

void ZIRCRSFileWriteKeyHexString(ZIRCRSFile* file, const char* key, const char* value) {
  ZIRCRSFileWriteKey(file, key);
  writeHexString(file, value);
  file->needComma = true;
}

void ZIRCRSFileWriteKeyBool(ZIRCRSFile* file, const char* key, bool value) {
  ZIRCRSFileWriteKey(file, key);
  if (value) {
    ZIRCRSFileWriteBytes(file, "true", 4);
  } else {
    ZIRCRSFileWriteBytes(file, "false", 5);
  }
  file->needComma = true;
}

void ZIRCRSFileAppendUnsigned(ZIRCRSFile* file, std::uint64_t value) {
  writeComma(file);
  ZIRCRSFileWriteNumber(file, value, false);
  file->needComma = true;
}

void ZIRCRSFileAppendString(ZIRCRSFile* file, const char* value) {
  writeComma(file);
  writeStringOrNull(file, value);
  file->needComma = true;
}

void ZIRCRSFileAppendHexString(ZIRCRSFile* file, const char* value) {
  writeComma(file);
  writeHexString(file, value);
  file->needComma = true;
}

void ZIRCRSFileWriteText(ZIRCRSFile* file, const char* text) {
  if (ZIRCRSPointerIsValid(text)) ZIRCRSFileWriteBytes(file, text, std::strlen(text));
}

void ZIRCRSFileWriteBytes(ZIRCRSFile* file, const char* bytes, std::size_t length) {
  if (!ZIRCRSFileIsOpen(file) || length == 0) return;
  if (!file->bufferWrites || file->writeBuffer == nullptr) {
    ZIRCRSFileWriteUnbuffered(file, bytes, length);
    return;
  }
  // One byte stays for the terminating NUL.
  const std::size_t capacity = file->writeBufferCapacity;
  const std::size_t usable = capacity - 1;
  while (file->writeBufferLength + length >= capacity) {
    std::size_t take = usable - file->writeBufferLength;
    std::memcpy(file->writeBuffer + file->writeBufferLength, bytes, take);
    bytes += take;
    length -= take;
    ZIRCRSFileWriteUnbuffered(file, file->writeBuffer, usable);
    file->writeBufferLength = 0;
  }
  std::memcpy(file->writeBuffer + file->writeBufferLength, bytes, length);
  file->writeBufferLength += length;
  file->writeBuffer[file->writeBufferLength] = '\0';
}

bool ZIRCRSFileWriteUnbuffered(ZIRCRSFile* file, const char* bytes, std::size_t length) {
  if (!ZIRCRSFileIsOpen(file) || file->stopped) return false;
  CountedDescriptor counted{file->fd, 0};
  const bool whole = ZIRCRSFileWriteAll(bytes, length, writeCounted, &counted);
  const int error = errno;
  std::size_t lineStart = counted.written;
  while (lineStart > 0 && bytes[lineStart - 1] != '\n') --lineStart;
  if (lineStart > 0) file->partialLineLength = 0;
  file->partialLineLength += static_cast<std::uint32_t>(counted.written - lineStart);
  file->writtenLength += counted.written;
  if (whole) return true;
  // The rest of this line, and every line after, would find no room either: the file ends
  // where its last whole line does, as a reader can only take whole lines.
  file->stopped = true;
  if (file->partialLineLength > 0) {
    // The cut is taken from where this writer's own bytes end, its descriptor's offset: another
    // writer may append to the same file through a descriptor of its own (the binary-image log
    // takes the crash-time walk's lines beside the queue's), and a cut reckoned from this
    // writer's count alone would fall inside the other's lines or drop them.
    const off_t end = lseek(file->fd, 0, SEEK_CUR);
    const std::uint64_t ownEnd = end >= 0 ? static_cast<std::uint64_t>(end) : file->writtenLength;
    const std::uint64_t wholeLength = ownEnd - file->partialLineLength;
    if (ftruncate(file->fd, static_cast<off_t>(wholeLength)) == 0) {
      file->writtenLength = wholeLength;
      file->partialLineLength = 0;
    } else {
      ZIRCRSSDKLogWarn("Error: Unable to cut the file back to its last whole line %s\n",
                       errorText(errno));
    }
  }
  ZIRCRSSDKLogWarn("Error: Unable to write to file %s, it ends at its last whole line\n",
                   errorText(error));
  return false;
}

bool ZIRCRSFileWriteAll(const char* bytes, std::size_t length, ZIRCRSByteWriter writer,
                        void* context) {
  int partialWrites = 0;
  while (length > 0) {
    ssize_t written = writer(context, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0 || static_cast<std::size_t>(written) > length) return false;
    if (static_cast<std::size_t>(written) == length) return true;
    bytes += written;
    length -= static_cast<std::size_t>(written);
    if (++partialWrites >= kZIRCRSFileMaxPartialWrites) return false;
  }
  return true;
}

std::size_t ZIRCRSFileFormatNumber(char* buffer, std::uint64_t value, bool hex) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::uint64_t base = hex ? 16 : 10;
  std::memset(buffer, 0, kZIRCRSFileNumberBufferSize);
  std::size_t index = kZIRCRSFileNumberBufferSize - 1;
  do {
    buffer[--index] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  return index;
}

namespace {

// The digits of a signed value with its sign in front; returns the index of the first byte.
std::size_t formatSigned(char* buffer, std::int64_t value) {
  // The magnitude in unsigned arithmetic, so that the most negative value has one too.
  std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : value;
  std::size_t index = ZIRCRSFileFormatNumber(buffer, magnitude, false);
  if (value < 0) buffer[--index] = '-';
  return index;
}

}  // namespace

void ZIRCRSFileWriteNumber(ZIRCRSFile* file, std::uint64_t value, bool hex) {
  char buffer[kZIRCRSFileNumberBufferSize];
  std::size_t index = ZIRCRSFileFormatNumber(buffer, value, hex);
  ZIRCRSFileWriteBytes(file, buffer + index, kZIRCRSFileNumberBufferSize - 1 - index);
}

void ZIRCRSFileWriteSigned(ZIRCRSFile* file, std::int64_t value) {
  char buffer[kZIRCRSFileNumberBufferSize];
  std::size_t index = formatSigned(buffer, value);
  ZIRCRSFileWriteBytes(file, buffer + index, kZIRCRSFileNumberBufferSize - 1 - index);
}

void ZIRCRSDescriptorWriteUnsigned(int fd, std::uint64_t value, bool hex) {
  char buffer[kZIRCRSFileNumberBufferSize];
  std::size_t index = ZIRCRSFileFormatNumber(buffer, value, hex);
  ZIRCRSFileWriteAll(buffer + index, kZIRCRSFileNumberBufferSize - 1 - index, writeToDescriptor,
                     &fd);
}

void ZIRCRSDescriptorWriteSigned(int fd, std::int64_t value) {
  char buffer[kZIRCRSFileNumberBufferSize];
  std::size_t index = formatSigned(buffer, value);
  ZIRCRSFileWriteAll(buffer + index, kZIRCRSFileNumberBufferSize - 1 - index, writeToDescriptor,
                     &fd);
}

void ZIRCRSDescriptorWriteText(int fd, const char* text) {
  ZIRCRSFileWriteAll(text, std::strlen(text), writeToDescriptor, &fd);
}
