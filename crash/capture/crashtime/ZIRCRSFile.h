// ZIRCRSFile: the writer of record files, text files of one-member JSON objects, one per line,
// that works inside a signal handler (no allocation after open, no lock, only write/open/close).
// The next launch reads them through ZIRCRSFileReader.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// One open record file; usually on the caller's stack or inside the writable context.
struct ZIRCRSFile {
  int fd;
  int collectionDepth;
  bool needComma;
  bool bufferWrites;
  // writeBuffer is storage its owner prepared before the crash (ZIRCRSFileInitWithPathAndBuffer):
  // close leaves it to the owner, and each section's end writes it out.
  bool preparedBuffer;
  // A write fell short (a full disk, the file size limit): the file was cut back to its last
  // whole line and takes nothing more, so that no reader finds a line that could not be finished.
  bool stopped;
  // The bytes of the line not yet ended that reached the file (a line is far shorter than 4 GiB);
  // kept beside the flags, where the structure has room, as the writable context holds several.
  std::uint32_t partialLineLength;
  // kZIRCRSFileWriteBufferSize bytes allocated at open when buffering, or the prepared storage;
  // kept NUL-terminated.
  char* writeBuffer;
  std::size_t writeBufferLength;
  std::size_t writeBufferCapacity;
  // In append mode the size at open plus every byte written since; else the bytes written.
  std::uint64_t writtenLength;
};

inline constexpr std::size_t kZIRCRSFileWriteBufferSize = 1000;

// Opening and closing. A file pointer below 4096 is absent.
bool ZIRCRSFileInitWithPathMode(ZIRCRSFile* file, const char* path, bool appendMode,
                                bool bufferWrites);
bool ZIRCRSFileInitWithPath(ZIRCRSFile* file, const char* path, bool bufferWrites);
// In append mode, as ZIRCRSFileInitWithPath, with the writes collecting in storage the caller
// prepared before the crash, for the crash-time writers, which may not allocate: capacity - 1
// bytes go out per write when it fills, and each section's end writes out what is pending, so
// that every line is in the file as soon as it is whole and a fault later in the recording loses
// only the line it cut short. Close writes out the rest and leaves the storage to its owner, who
// must not hand it to a second open file. False, with nothing opened, for absent storage or a
// capacity below 2.
bool ZIRCRSFileInitWithPathAndBuffer(ZIRCRSFile* file, const char* path, char* buffer,
                                     std::size_t capacity);
bool ZIRCRSFileCloseWithOffset(ZIRCRSFile* file, std::uint64_t* finalSize);
bool ZIRCRSFileClose(ZIRCRSFile* file);
bool ZIRCRSFileIsOpen(const ZIRCRSFile* file);
void ZIRCRSFileFlush(ZIRCRSFile* file);

// Structure.
void ZIRCRSFileBeginSection(ZIRCRSFile* file, const char* name);
void ZIRCRSFileEndSection(ZIRCRSFile* file);
void ZIRCRSFileBeginObject(ZIRCRSFile* file);
void ZIRCRSFileEndObject(ZIRCRSFile* file);
void ZIRCRSFileBeginArray(ZIRCRSFile* file);
void ZIRCRSFileEndArray(ZIRCRSFile* file);
// Keys are fixed identifiers of the program and are written as they are.
void ZIRCRSFileWriteKey(ZIRCRSFile* file, const char* key);

// Values. Plain texts are quoted with JSON escapes for '"', '\' and control bytes, so that no
// path or name can break its line; hex texts are two lower-case digits per byte. An absent text
// (a pointer below 4096) is null.
void ZIRCRSFileWriteKeyUnsigned(ZIRCRSFile* file, const char* key, std::uint64_t value);
void ZIRCRSFileWriteKeySigned(ZIRCRSFile* file, const char* key, std::int64_t value);
void ZIRCRSFileWriteKeyString(ZIRCRSFile* file, const char* key, const char* value);
// Nothing at all, not even the key, for an empty or absent text. Not for the crash path.
void ZIRCRSFileWriteKeyObjCString(ZIRCRSFile* file, const char* key,
                                  std::optional<std::string_view> value);
void ZIRCRSFileWriteKeyHexString(ZIRCRSFile* file, const char* key, const char* value);
void ZIRCRSFileWriteKeyBool(ZIRCRSFile* file, const char* key, bool value);
void ZIRCRSFileAppendUnsigned(ZIRCRSFile* file, std::uint64_t value);
void ZIRCRSFileAppendString(ZIRCRSFile* file, const char* value);
void ZIRCRSFileAppendHexString(ZIRCRSFile* file, const char* value);
// A ready JSON text spliced in place of a value, unchanged and unquoted.
void ZIRCRSFileWriteText(ZIRCRSFile* file, const char* text);

// Lower layers.
void ZIRCRSFileWriteBytes(ZIRCRSFile* file, const char* bytes, std::size_t length);
// False when not every byte reached the file: the file then ends after its last whole line
// (truncated back to it, counted from where the descriptor's own bytes end, also in a file that
// another descriptor appends to) and the writer stops.
bool ZIRCRSFileWriteUnbuffered(ZIRCRSFile* file, const char* bytes, std::size_t length);
// The byte writer behind ZIRCRSFileWriteAll: write(2)'s contract, with errno set on -1.
using ZIRCRSByteWriter = ssize_t (*)(void* context, const void* bytes, std::size_t length);
// Writes every byte: an interrupted call (EINTR) is retried and a partial write advances and
// tries again, giving up after 50 partial writes; 0, any other error or an answer larger than
// asked fails.
bool ZIRCRSFileWriteAll(const char* bytes, std::size_t length, ZIRCRSByteWriter writer,
                        void* context);
void ZIRCRSFileWriteNumber(ZIRCRSFile* file, std::uint64_t value, bool hex);
void ZIRCRSFileWriteSigned(ZIRCRSFile* file, std::int64_t value);
// The digits of the value, decimal or lower-case hex, filled from index 19 downward into a
// 21-byte buffer that this zeroes first; returns the index of the first digit.
inline constexpr std::size_t kZIRCRSFileNumberBufferSize = 21;
std::size_t ZIRCRSFileFormatNumber(char* buffer, std::uint64_t value, bool hex);
// Straight to a bare descriptor, for the signal-safe diagnostic log and the terminate handler's
// line on standard error.
void ZIRCRSDescriptorWriteUnsigned(int fd, std::uint64_t value, bool hex);
void ZIRCRSDescriptorWriteSigned(int fd, std::int64_t value);
void ZIRCRSDescriptorWriteText(int fd, const char* text);
