// User logging of the current report: the preparation of the key and A/B storages, the A/B
// storage itself (records appended to the active one of two files, which swap at a limit so
// that the newest records are kept), and the log-message and non-fatal error records written
// into it. Not for the crash path.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/value.h"

// Incremental key-value entries after which a key storage is compacted.
inline constexpr std::uint32_t kZIRCRSUserLoggingMaxIncrementalCount = 64;

// Sets both key storages' compaction threshold, points each A/B storage's active path at its A
// file and zeroes every counter. Run by the context set-up, before the read-only half is
// protected.
void ZIRCRSUserLoggingPrepare(ZIRCRSUserLoggingReadOnlyContext* readonly,
                              ZIRCRSUserLoggingWritableContext* writable);

// Writes one record into the open file.
using ZIRCRSUserLoggingWriter = std::function<void(ZIRCRSFile* file)>;

// Appends one record to the storage's active file and applies the rotation rule, synchronously
// on the logging queue. `activePath` is the place that holds the active path (a field of the
// writable context, or the caller's own for an earlier report's storage); it is read and
// replaced under one process-wide lock. Nothing when the storage's limit is 0.
void ZIRCRSUserLoggingWriteAndCheckABFiles(const ZIRCRSUserLoggingABStorage* storage,
                                           const char** activePath,
                                           const ZIRCRSUserLoggingWriter& writer);
// The rotation rule, on the logging queue: once the active file is larger than the size limit,
// or holds the entry limit's number of records, the other file is deleted and becomes active.
void ZIRCRSUserLoggingCheckAndSwapABFiles(const ZIRCRSUserLoggingABStorage* storage,
                                          const char** activePath, std::uint64_t fileSize);

// A log message, formatted, into the current report's log.
void ZIRCRSLog(std::string_view format, std::initializer_list<platform::FormatArg> args = {});
// A log message into a log storage; nothing for an absent message or before the context is
// initialised. A message longer than the storage's size (in UTF-16 units) is cut to it, between
// two characters.
void ZIRCRSLogToStorage(const ZIRCRSUserLoggingABStorage* storage, const char** activePath,
                        std::optional<std::string_view> message);
void ZIRCRSLogToStorageWithFormat(const ZIRCRSUserLoggingABStorage* storage,
                                  const char** activePath, std::string_view format,
                                  std::initializer_list<platform::FormatArg> args = {});

// A non-fatal error into the current report's errors, with the recording thread's call stack.
// `additionalUserInfo` is a dictionary (anything else counts as empty); `rolloutsText` is the
// JSON text of the rollout assignments, written into the record as it is.
void ZIRCRSUserLoggingRecordError(const platform::ErrorPtr& error,
                                  const platform::Value& additionalUserInfo,
                                  std::optional<std::string_view> rolloutsText);
