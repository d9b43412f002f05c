/*
 * Records user log messages and recorded errors into a pair of files (A and B) per storage,
 * alternating between them. Every record goes through ZIRCRSUserLoggingWriteAndCheckABFiles, which
 * runs one task synchronously on the logging queue. That task reads the active path under a shared
 * lock, appends the record, raises the entry count when the storage is limited by count, and then
 * lets the swap check either keep the file or empty the other one and make it active.
 * ZIRCRSUserLoggingPrepare must run first, pointing each active path at its A file and zeroing the
 * counters. ZIRCRSLog and ZIRCRSUserLoggingRecordError read the global context through atomic
 * loads and build each record in a writer lambda.
 */
#include "crash/capture/ZIRCRSUserLogging.h"

#include <execinfo.h>
#include <sys/types.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/text.h"

namespace {

// Deeper stacks keep their innermost frames.
constexpr int kZIRCRSUserLoggingMaxStackFrames = 512;

// Callers read the active paths outside the logging queue, while the rotation replaces them on
// it; the three storages share this lock. Never taken on the crash path.
std::mutex& activePathMutex() {
  // Never destroyed: a record may still be written on the logging queue while the process exits.
  static auto* const mutex = new std::mutex;
  return *mutex;
}

// Only the pointer is read under the lock; the text it names is not copied.
const char* readActivePath(const char** place) {
  std::lock_guard lock(activePathMutex());
  return *place;
}

void setActivePath(const char** place, const char* path) {
  std::lock_guard lock(activePathMutex());
  *place = path;
}

// Which limit counts depends on restrictBySize. A limit of 0 makes every write return before
// reaching the queue.
std::uint32_t storageLimit(const ZIRCRSUserLoggingABStorage& storage) {
  return storage.restrictBySize ? storage.maxSize : storage.maxEntries;
}

// Equal pointers or equal text count as the same path, so two nulls match but a null and a path do
// not.
bool samePath(const char* a, const char* b) {
  return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// Milliseconds since 1970 as the time of day gives them: whole seconds and whole microseconds.
std::uint64_t millisecondsSince1970() {
  // Example: now = 12.3456 gives seconds 12 and microseconds about 345600, so 12000 + 345 = 12345.
  // The !(now > 0) test also turns a NaN into 0.
  const double now = platform::Clock::current().now().timeIntervalSince1970();
  if (!(now > 0)) return 0;
  const double seconds = std::floor(now);
  const auto microseconds = static_cast<std::uint64_t>((now - seconds) * 1e6);
  return static_cast<std::uint64_t>(seconds) * 1000 + microseconds / 1000;
}

std::uint64_t secondsSince1970() {
  // Whole seconds, cut off; error records carry this coarser time, while log records carry
  // milliseconds.
  const double now = platform::Clock::current().now().timeIntervalSince1970();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

ZIRCRSReadOnlyContext* currentReadOnlyContext() {
  // The atomic load reads the pointer without racing the thread that publishes the context.
  return std::atomic_ref<ZIRCRSReadOnlyContext*>(_zircrs_context.readonly)
      .load(std::memory_order_seq_cst);
}

ZIRCRSWritableContext* currentWritableContext() {
  return std::atomic_ref<ZIRCRSWritableContext*>(_zircrs_context.writable)
      .load(std::memory_order_seq_cst);
}

// [hex key, hex description] for each entry, in the dictionary's order.
void writeUserInfoPairs(ZIRCRSFile* file, const platform::Dictionary& entries) {
  for (const auto& [key, value] : entries) {
    ZIRCRSFileBeginArray(file);
    // Key and description are both written as hex text, so any byte of either survives the
    // record's format.
    ZIRCRSFileAppendHexString(file, key.c_str());
    ZIRCRSFileAppendHexString(file, value.description().c_str());
    ZIRCRSFileEndArray(file);
  }
}

void writeErrorRecord(ZIRCRSFile* file, const platform::Error& error,
                      const platform::Dictionary* additionalUserInfo,
                      std::optional<std::string_view> rolloutsText, std::uint64_t time,
                      void* const* frames, int frameCount) {
  ZIRCRSFileBeginSection(file, "error");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyHexString(file, "domain", error.domain().c_str());
  ZIRCRSFileWriteKeySigned(file, "code", error.code());
  ZIRCRSFileWriteKeyUnsigned(file, "time", time);

  ZIRCRSFileWriteKey(file, "stacktrace");
  ZIRCRSFileBeginArray(file);
  // These are raw return addresses as backtrace gave them, innermost first; the first ones belong
  // to ZIRCRSUserLoggingRecordError itself.
  for (int i = 0; i < frameCount; ++i) {
    ZIRCRSFileAppendUnsigned(file, reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  ZIRCRSFileEndArray(file);

  // The error underneath is part of the user information, as the error's own description
  // shows it: last.
  if (!error.userInfo().empty() || error.underlyingError()) {
    ZIRCRSFileWriteKey(file, "info");
    ZIRCRSFileBeginArray(file);
    writeUserInfoPairs(file, error.userInfo());
    if (const platform::ErrorPtr& underlying = error.underlyingError()) {
      ZIRCRSFileBeginArray(file);
      // The underlying error gets its own pair under platform::kUnderlyingErrorKey, holding its
      // description.
      ZIRCRSFileAppendHexString(file, platform::kUnderlyingErrorKey);
      ZIRCRSFileAppendHexString(file, underlying->description().c_str());
      ZIRCRSFileEndArray(file);
    }
    ZIRCRSFileEndArray(file);
  }

  // An absent or empty dictionary leaves no extra_info member at all.
  if (additionalUserInfo != nullptr && !additionalUserInfo->empty()) {
    ZIRCRSFileWriteKey(file, "extra_info");
    ZIRCRSFileBeginArray(file);
    writeUserInfoPairs(file, *additionalUserInfo);
    ZIRCRSFileEndArray(file);
  }

  // An empty text would leave the member without a value and the whole line unreadable.
  if (rolloutsText && !rolloutsText->empty()) {
    ZIRCRSFileWriteKey(file, "rollouts");
    // The rollouts text goes in as raw bytes, not hex, so it must already be a valid value in the
    // record's format.
    ZIRCRSFileWriteBytes(file, rolloutsText->data(), rolloutsText->size());
    // WriteBytes bypasses the key and value writers that keep this flag, so it is set by hand;
    // without it, any member written after would follow with no separator.
    file->needComma = true;
  }
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

// One record appended to the active file, then the rotation check, in one task of the logging
// queue: the active path is read in the queue's order and the check runs before any later
// record, so that no record goes to the file a rotation has left (where it would be deleted
// before older records are), whichever thread wrote the one before; and no second task is woken
// for each record.
void appendRecordOnLoggingQueue(const ZIRCRSUserLoggingABStorage& storage, const char** activePath,
                                const ZIRCRSUserLoggingWriter& writer) {
  const char* path = readActivePath(activePath);
  // With no active path, the record is silently dropped.
  if (!ZIRCRSPointerIsValid(path)) return;
  ZIRCRSFile file{};
  if (!ZIRCRSFileInitWithPath(&file, path, true)) {
    ZIRCRSSDKLogWarn("Unable to open log file\n");
    return;
  }
  writer(&file);
  std::uint64_t writtenLength = 0;
  // The offset at close, which after an append is the file's whole length, is what the size limit
  // is checked against.
  ZIRCRSFileCloseWithOffset(&file, &writtenLength);
  // Only count-limited storage counts entries. The count is only raised here, inside a
  // logging-queue task.
  if (!storage.restrictBySize && ZIRCRSPointerIsValid(storage.entryCount)) {
    *storage.entryCount += 1;
  }
  ZIRCRSUserLoggingCheckAndSwapABFiles(&storage, activePath, writtenLength);
}

}  // namespace

// Must run before any record is written: until the active paths point at the A files, the writes
// return at once.
void ZIRCRSUserLoggingPrepare(ZIRCRSUserLoggingReadOnlyContext* readonly,
                              ZIRCRSUserLoggingWritableContext* writable) {
  if (!ZIRCRSPointerIsValid(readonly) || !ZIRCRSPointerIsValid(writable)) return;
  readonly->userKVStorage.maxIncrementalCount = kZIRCRSUserLoggingMaxIncrementalCount;
  readonly->internalKVStorage.maxIncrementalCount = kZIRCRSUserLoggingMaxIncrementalCount;
  setActivePath(&writable->activeUserLogPath, readonly->logStorage.aPath);
  setActivePath(&writable->activeErrorLogPath, readonly->errorStorage.aPath);
  setActivePath(&writable->activeCustomExceptionPath, readonly->customExceptionStorage.aPath);
  writable->userKVCount = 0;
  writable->internalKVCount = 0;
  writable->errorsCount = 0;
  writable->customExceptionCount = 0;
}

void ZIRCRSUserLoggingWriteAndCheckABFiles(const ZIRCRSUserLoggingABStorage* storage,
                                           const char** activePath,
                                           const ZIRCRSUserLoggingWriter& writer) {
  if (!ZIRCRSPointerIsValid(storage) || !ZIRCRSPointerIsValid(activePath) || !writer) {
    return;
  }
  // These checks run before the queue is touched, so a storage with no path or a zero limit costs
  // no queue task.
  if (!ZIRCRSPointerIsValid(readActivePath(activePath)) || storageLimit(*storage) == 0) {
    return;
  }
  const platform::QueuePtr queue = ZIRCRSContextLoggingQueue();
  if (!queue) return;
  // The caller waits until the task has run. This is what keeps the references captured by the
  // writer lambdas (the message text, the frames) valid while the writer runs.
  queue->sync([&] { appendRecordOnLoggingQueue(*storage, activePath, writer); });
}

// Example for a count limit of 3: the third record brings entryCount to 3, so the count resets to
// 0 and the files swap. For a size limit of 1000, a file of 1000 bytes stays active and one of
// 1001 swaps.
void ZIRCRSUserLoggingCheckAndSwapABFiles(const ZIRCRSUserLoggingABStorage* storage,
                                          const char** activePath, std::uint64_t fileSize) {
  if (!ZIRCRSPointerIsValid(storage) || !ZIRCRSPointerIsValid(activePath)) return;
  const char* current = readActivePath(activePath);
  if (!ZIRCRSPointerIsValid(current)) return;

  if (!storage->restrictBySize) {
    if (!ZIRCRSPointerIsValid(storage->entryCount)) {
      ZIRCRSSDKLogError("Error: storage has invalid pointer, but is restricted by entry count\n");
      return;
    }
    if (*storage->entryCount < storage->maxEntries) return;
    *storage->entryCount = 0;
  } else if (fileSize <= storage->maxSize) {
    return;
  }

  // A path matching A by text switches to B; anything else switches to A.
  const char* next = samePath(current, storage->aPath) ? storage->bPath : storage->aPath;
  // The file about to become active is deleted first, so it starts empty and loses the oldest
  // records of the pair; at most two files' worth are kept.
  if (ZIRCRSPointerIsValid(next) && next[0] != '\0') ZIRCRSUnlinkIfExists(next);
  setActivePath(activePath, next);
}

void ZIRCRSLog(std::string_view format, std::initializer_list<platform::FormatArg> args) {
  ZIRCRSReadOnlyContext* readonly = currentReadOnlyContext();
  ZIRCRSWritableContext* writable = currentWritableContext();
  const std::string message = platform::format(format, args);
  // Without a context the storage is null, and ZIRCRSLogToStorage then stops after its
  // initialization check.
  ZIRCRSLogToStorage(
      ZIRCRSPointerIsValid(readonly) ? &readonly->logging.logStorage : nullptr,
      ZIRCRSPointerIsValid(writable) ? &writable->logging.activeUserLogPath : nullptr, message);
}

void ZIRCRSLogToStorageWithFormat(const ZIRCRSUserLoggingABStorage* storage,
                                  const char** activePath, std::string_view format,
                                  std::initializer_list<platform::FormatArg> args) {
  ZIRCRSLogToStorage(storage, activePath, platform::format(format, args));
}

void ZIRCRSLogToStorage(const ZIRCRSUserLoggingABStorage* storage, const char** activePath,
                        std::optional<std::string_view> message) {
  // An absent message writes nothing, not even a warning.
  if (!message) return;
  if (!ZIRCRSContextIsInitialized()) {
    ZIRCRSConsoleWarning("WARNING: ZIRCRSLog has been used before (or concurrently with) "
                         "Zaruvika initialization and cannot be recorded. The message was: \n%s",
                         std::string(*message).c_str());
    return;
  }
  if (!ZIRCRSPointerIsValid(storage)) return;

  std::string_view text = *message;
  // The length is counted in UTF-16 units and compared against maxSize. A longer text is cut to
  // the byte prefix that utf16UnitPrefixLength gives for maxSize units.
  const std::size_t length = platform::text::utf16Length(text);
  if (length > storage->maxSize) {
    ZIRCRSConsoleWarning("WARNING: Attempted to write %zd bytes, but %d is the maximum size of the "
                         "log. Truncating to %d bytes.\n",
                         static_cast<ssize_t>(length), static_cast<int>(storage->maxSize),
                         static_cast<int>(storage->maxSize));
    text = text.substr(0, platform::text::utf16UnitPrefixLength(text, storage->maxSize));
  }

  // The record's writer stops at a NUL, as the message's text does.
  const std::string recorded(text);
  // The time is taken before the queue task runs, so it is the time of the call rather than of the
  // write.
  const std::uint64_t time = millisecondsSince1970();
  ZIRCRSUserLoggingWriteAndCheckABFiles(storage, activePath, [&](ZIRCRSFile* file) {
    ZIRCRSFileBeginSection(file, "log");
    ZIRCRSFileBeginObject(file);
    ZIRCRSFileWriteKeyHexString(file, "msg", recorded.c_str());
    ZIRCRSFileWriteKeyUnsigned(file, "time", time);
    ZIRCRSFileEndObject(file);
    ZIRCRSFileEndSection(file);
  });
}

void ZIRCRSUserLoggingRecordError(const platform::ErrorPtr& error,
                                  const platform::Value& additionalUserInfo,
                                  std::optional<std::string_view> rolloutsText) {
  if (!error || !ZIRCRSContextIsInitialized()) return;
  // backtrace fills at most 512 slots and returns how many it filled.
  void* frames[kZIRCRSUserLoggingMaxStackFrames];
  const int frameCount = backtrace(frames, kZIRCRSUserLoggingMaxStackFrames);
  const std::uint64_t time = secondsSince1970();

  ZIRCRSReadOnlyContext* readonly = currentReadOnlyContext();
  ZIRCRSWritableContext* writable = currentWritableContext();
  // Without either half of the context, the error is not recorded.
  if (!ZIRCRSPointerIsValid(readonly) || !ZIRCRSPointerIsValid(writable)) return;
  ZIRCRSUserLoggingWriteAndCheckABFiles(
      &readonly->logging.errorStorage, &writable->logging.activeErrorLogPath,
      [&](ZIRCRSFile* file) {
        // The extra information is passed as asDictionary returns it; writeErrorRecord treats a
        // null dictionary as having no extra information.
        writeErrorRecord(file, *error, additionalUserInfo.asDictionary(), rolloutsText, time,
                         frames, frameCount);
      });
}
