// Custom keys: key-value pairs of the current report, each change appended at once to an
// incremental record file and merged now and then, within the storage's maximum number of keys,
// into its compacted file. Keys and values are stored as hex texts of their UTF-8 bytes; a null
// value removes the key. Not for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "platform/value.h"

// Bounds on what is read back from the two files, which an earlier run or anyone with the
// report directory may have written: a key longer than this (in UTF-8 bytes) is refused when
// recorded and dropped when read; reading keeps at most this many keys and this many bytes of
// keys and values in all, dropping the entries past either.
inline constexpr std::size_t kZIRCRSUserLoggingMaxKeyLength = 65536;
inline constexpr std::size_t kZIRCRSUserLoggingMaxReadKeys = 16384;
inline constexpr std::size_t kZIRCRSUserLoggingMaxReadBytes = std::size_t{1} << 20;

// The public custom keys, into the current report's user-key storage. An absent key is refused;
// a null value removes the key.
void ZIRCRSUserLoggingRecordUserKeyValue(std::optional<std::string_view> key,
                                         const platform::Value& value);
void ZIRCRSUserLoggingRecordUserKeysAndValues(const platform::Dictionary& dictionary);
// The reporter's own keys (user identifier, development platform, application state), into the
// current report's internal-key storage.
void ZIRCRSUserLoggingRecordInternalKeyValue(std::optional<std::string_view> key,
                                             const platform::Value& value);

// The general forms, for any storage and its counter of incremental entries (those of an earlier
// report too). Nothing happens while the context is not initialised. Each value is recorded as
// its description text (an integer as its decimal digits); the null value, and a value whose text
// is not UTF-8, as a removal, which compacts at once. A key that is not UTF-8 text, holds a NUL or
// is longer than kZIRCRSUserLoggingMaxKeyLength makes the whole dictionary refused. Blocks until
// the write has run on the logging queue; the storage and the counter must outlive the compaction
// it queues.
void ZIRCRSUserLoggingRecordKeyValue(std::optional<std::string_view> key,
                                     const platform::Value& value,
                                     const ZIRCRSUserLoggingKVStorage* storage,
                                     std::uint32_t* counter);
void ZIRCRSUserLoggingRecordKeysAndValues(const platform::Dictionary& dictionary,
                                          const ZIRCRSUserLoggingKVStorage* storage,
                                          std::uint32_t* counter);

// One internal key written at once on the calling thread, unchecked and unconverted.
void ZIRCRSUserLoggingWriteInternalKeyValue(std::string_view key, std::string_view value);

// Appends one "kv" line per entry to the incremental file (a string value as its hex text, any
// other value as null) and adds the entries to the counter; when compaction is forced or the
// counter reaches the storage's maxIncrementalCount, queues a compaction on the logging queue,
// after which the counter is 0. Runs on the caller's thread, normally the logging queue.
void ZIRCRSUserLoggingWriteKeysAndValues(const platform::Dictionary& dictionary,
                                         const ZIRCRSUserLoggingKVStorage* storage,
                                         std::uint32_t* counter, bool forceCompaction);

// The merged key set: the compacted entries overridden by the incremental ones in file order, a
// null incremental value removing its key. Keys and values as stored (hex texts) or decoded.
// Lines of another shape, texts that are not lower-case hex of UTF-8 without NUL, over-long keys
// and entries past the read bounds are dropped, the others kept. Both files count as empty while
// the context is not initialised; none for an absent storage.
std::optional<platform::Dictionary>
ZIRCRSUserLoggingGetCompactedKVEntries(const ZIRCRSUserLoggingKVStorage* storage, bool decode);

// Rewrites the compacted file with the merged set, cut to the storage's maxCount keys, and
// removes the incremental file. Runs on the logging queue.
void ZIRCRSUserLoggingCompactKVEntries(const ZIRCRSUserLoggingKVStorage* storage);
