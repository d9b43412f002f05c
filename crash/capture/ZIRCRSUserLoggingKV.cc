#include "crash/capture/ZIRCRSUserLoggingKV.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/dispatch.h"
#include "platform/hex.h"
#include "platform/text.h"

namespace {

bool kvStorageIsValid(const ZIRCRSUserLoggingKVStorage* storage) {
  return ZIRCRSPointerIsValid(storage) && ZIRCRSPointerIsValid(storage->incrementalPath) &&
         ZIRCRSPointerIsValid(storage->compactedPath);
}

const ZIRCRSUserLoggingKVStorage* liveUserStorage() {
  ZIRCRSReadOnlyContext* readonly = ZIRCRSContextLiveReadOnly();
  return readonly != nullptr ? &readonly->logging.userKVStorage : nullptr;
}

std::uint32_t* liveUserCounter() {
  ZIRCRSWritableContext* writable = ZIRCRSContextLiveWritable();
  return writable != nullptr ? &writable->logging.userKVCount : nullptr;
}

const ZIRCRSUserLoggingKVStorage* liveInternalStorage() {
  ZIRCRSReadOnlyContext* readonly = ZIRCRSContextLiveReadOnly();
  return readonly != nullptr ? &readonly->logging.internalKVStorage : nullptr;
}

std::uint32_t* liveInternalCounter() {
  ZIRCRSWritableContext* writable = ZIRCRSContextLiveWritable();
  return writable != nullptr ? &writable->logging.internalKVCount : nullptr;
}

// A key the files can hold and give back as it was: its hex text stops at a NUL and is decoded
// only when UTF-8, and the reader refuses longer ones.
bool kvKeyIsRecordable(std::string_view key) {
  return key.size() <= kZIRCRSUserLoggingMaxKeyLength && key.find('\0') == std::string_view::npos &&
         platform::text::isValidUTF8(key);
}

// A stored text as the writer makes it: two lower-case hex digits for each byte of a UTF-8 text
// without NUL, at most maxLength bytes long. None for anything else.
std::optional<std::string> decodeStoredText(const platform::Value& stored, std::size_t maxLength) {
  const std::string* hex = stored.asString();
  if (hex == nullptr || hex->size() % 2 != 0 || hex->size() / 2 > maxLength) return std::nullopt;
  std::optional<std::string> text = ZIRCRSFileHexDecodeString(*hex);
  // The decoder reads either case and stops at a NUL or at anything not a digit: only a text
  // that the writer would have stored as this very hex is taken.
  if (!text || platform::hex::encode(*text) != *hex) return std::nullopt;
  return text;
}

// The lines of a file in file order; no lines for a file that is missing or cannot be read
// (deleted then, as it is of no use to anyone).
std::vector<platform::Value> readKVLines(const char* path) {
  return ZIRCRSFileReadSections(path, true).value_or(std::vector<platform::Value>{});
}

// The key set being merged, within the read bounds, keys and values as stored or decoded.
class ZIRCRSKVMerge {
 public:
  explicit ZIRCRSKVMerge(bool decode) : decode_(decode) {}

  // False when the line's "kv" entry is dropped; a line of another record is left alone. An
  // incremental entry without a value removes its key.
  bool apply(const platform::Value& line, bool incremental) {
    const platform::Dictionary* members = line["kv"].asDictionary();
    if (members == nullptr) return !line.asDictionary()->contains("kv");
    const platform::Value* storedKey = members->find("key");
    const platform::Value* storedValue = members->find("value");
    if (storedKey == nullptr || storedValue == nullptr) return false;
    std::optional<std::string> key = decodeStoredText(*storedKey, kZIRCRSUserLoggingMaxKeyLength);
    if (!key) return false;
    std::optional<std::string> value;
    if (!storedValue->isNull()) {
      value = decodeStoredText(*storedValue, kZIRCRSUserLoggingMaxReadBytes);
      if (!value) return false;
    }

    const std::string& name = decode_ ? *key : *storedKey->asString();
    const platform::Value* existing = entries_.find(name);
    const std::size_t existingBytes = existing != nullptr ? key->size() + bytesOf(*existing) : 0;
    if (incremental && !value) {
      entries_.erase(name);
      bytes_ -= existingBytes;
      return true;
    }
    const std::size_t newBytes = key->size() + (value ? value->size() : 0);
    if (existing == nullptr && entries_.size() >= kZIRCRSUserLoggingMaxReadKeys) return false;
    if (bytes_ - existingBytes + newBytes > kZIRCRSUserLoggingMaxReadBytes) return false;
    bytes_ = bytes_ - existingBytes + newBytes;
    platform::Value kept;
    if (value) kept = decode_ ? std::move(*value) : *storedValue->asString();
    entries_.set(name, std::move(kept));
    return true;
  }

  platform::Dictionary take() { return std::move(entries_); }

 private:
  // The decoded length of a value held here.
  std::size_t bytesOf(const platform::Value& held) const {
    const std::string* text = held.asString();
    if (text == nullptr) return 0;
    return decode_ ? text->size() : text->size() / 2;
  }

  bool decode_;
  platform::Dictionary entries_;
  std::size_t bytes_ = 0;
};

void writeKVLine(ZIRCRSFile* file, const char* key, const char* value, bool hexEncode) {
  ZIRCRSFileBeginSection(file, "kv");
  ZIRCRSFileBeginObject(file);
  if (hexEncode) {
    ZIRCRSFileWriteKeyHexString(file, "key", key);
    ZIRCRSFileWriteKeyHexString(file, "value", value);
  } else {
    ZIRCRSFileWriteKeyString(file, "key", key);
    ZIRCRSFileWriteKeyString(file, "value", value);
  }
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

}  // namespace

void ZIRCRSUserLoggingRecordUserKeyValue(std::optional<std::string_view> key,
                                         const platform::Value& value) {
  ZIRCRSUserLoggingRecordKeyValue(key, value, liveUserStorage(), liveUserCounter());
}

void ZIRCRSUserLoggingRecordUserKeysAndValues(const platform::Dictionary& dictionary) {
  ZIRCRSUserLoggingRecordKeysAndValues(dictionary, liveUserStorage(), liveUserCounter());
}

void ZIRCRSUserLoggingRecordInternalKeyValue(std::optional<std::string_view> key,
                                             const platform::Value& value) {
  ZIRCRSUserLoggingRecordKeyValue(key, value, liveInternalStorage(), liveInternalCounter());
}

void ZIRCRSUserLoggingRecordKeyValue(std::optional<std::string_view> key,
                                     const platform::Value& value,
                                     const ZIRCRSUserLoggingKVStorage* storage,
                                     std::uint32_t* counter) {
  if (!key) {
    ZIRCRSSDKLogWarn("User provided bad key\n");
    return;
  }
  platform::Dictionary pair;
  pair.set(std::string(*key), value);
  ZIRCRSUserLoggingRecordKeysAndValues(pair, storage, counter);
}

void ZIRCRSUserLoggingRecordKeysAndValues(const platform::Dictionary& dictionary,
                                          const ZIRCRSUserLoggingKVStorage* storage,
                                          std::uint32_t* counter) {
  if (!ZIRCRSContextIsInitialized()) return;
  if (dictionary.empty()) {
    ZIRCRSSDKLogWarn("User provided empty key/value dictionary\n");
    return;
  }
  platform::Dictionary converted;
  converted.reserve(dictionary.size());
  bool holdsRemoval = false;
  for (const auto& [key, value] : dictionary) {
    if (!kvKeyIsRecordable(key)) {
      ZIRCRSSDKLogWarn("User provided bad key\n");
      return;
    }
    if (value.isNull()) {
      converted.set(key, platform::Value());
      holdsRemoval = true;
      continue;
    }
    std::string text = value.description();
    // A text the files cannot give back stands for no value at all.
    if (!platform::text::isValidUTF8(text)) {
      ZIRCRSSDKLogWarn("Bad value pointer being clamped to nil\n");
      converted.set(key, platform::Value());
      holdsRemoval = true;
      continue;
    }
    converted.set(key, std::move(text));
  }
  const platform::QueuePtr queue = ZIRCRSContextLoggingQueue();
  if (!queue) return;
  queue->sync(
      [&] { ZIRCRSUserLoggingWriteKeysAndValues(converted, storage, counter, holdsRemoval); });
}

void ZIRCRSUserLoggingWriteInternalKeyValue(std::string_view key, std::string_view value) {
  platform::Dictionary pair;
  pair.set(std::string(key), std::string(value));
  ZIRCRSUserLoggingWriteKeysAndValues(pair, liveInternalStorage(), liveInternalCounter(), false);
}

void ZIRCRSUserLoggingWriteKeysAndValues(const platform::Dictionary& dictionary,
                                         const ZIRCRSUserLoggingKVStorage* storage,
                                         std::uint32_t* counter, bool forceCompaction) {
  if (!ZIRCRSPointerIsValid(storage) || !ZIRCRSPointerIsValid(counter)) {
    ZIRCRSSDKLogError("Bad parameters\n");
    return;
  }
  ZIRCRSFile file;
  if (!ZIRCRSFileInitWithPath(&file, storage->incrementalPath, true)) {
    ZIRCRSSDKLogError("Unable to open k-v file\n");
    return;
  }
  for (const auto& [key, value] : dictionary) {
    const std::string* text = value.asString();
    writeKVLine(&file, key.c_str(), text != nullptr ? text->c_str() : nullptr, true);
  }
  ZIRCRSFileClose(&file);

  *counter += static_cast<std::uint32_t>(dictionary.size());
  if (!forceCompaction && *counter < storage->maxIncrementalCount) return;
  const platform::QueuePtr queue = ZIRCRSContextLoggingQueue();
  if (!queue) return;
  queue->async([storage, counter] {
    ZIRCRSUserLoggingCompactKVEntries(storage);
    *counter = 0;
  });
}

std::optional<platform::Dictionary>
ZIRCRSUserLoggingGetCompactedKVEntries(const ZIRCRSUserLoggingKVStorage* storage, bool decode) {
  if (!kvStorageIsValid(storage)) {
    ZIRCRSSDKLogError("storage invalid\n");
    return std::nullopt;
  }
  std::vector<platform::Value> compacted;
  std::vector<platform::Value> incremental;
  if (ZIRCRSContextIsInitialized()) {
    compacted = readKVLines(storage->compactedPath);
    incremental = readKVLines(storage->incrementalPath);
  }
  ZIRCRSKVMerge merge(decode);
  for (const platform::Value& line : compacted) {
    if (!merge.apply(line, false)) {
      ZIRCRSSDKLogError("compacted key/value contains a nil and must be dropped\n");
    }
  }
  for (const platform::Value& line : incremental) {
    if (!merge.apply(line, true)) {
      ZIRCRSSDKLogError("incremental key/value contains a nil and must be dropped\n");
    }
  }
  return merge.take();
}

void ZIRCRSUserLoggingCompactKVEntries(const ZIRCRSUserLoggingKVStorage* storage) {
  if (!kvStorageIsValid(storage)) {
    ZIRCRSSDKLogError("Error: storage invalid\n");
    return;
  }
  platform::Dictionary merged =
      ZIRCRSUserLoggingGetCompactedKVEntries(storage, false).value_or(platform::Dictionary{});
  // The merged set goes to a file of its own and then replaces the compacted one, so that a
  // compaction that cannot open or finish its file loses no key: the old compacted file and
  // the incremental entries stay as they were.
  const std::string replacement = std::string(storage->compactedPath) + ".new";
  ZIRCRSFile file;
  if (!ZIRCRSFileInitWithPathMode(&file, replacement.c_str(), false, true)) {
    ZIRCRSSDKLogWarn("Error: Unable to open compacted k-v file\n");
    return;
  }
  std::size_t kept = merged.size();
  if (kept > storage->maxCount) {
    ZIRCRSSDKLogInfo("Truncating %d keys from KV set, which is above max %d\n",
                     static_cast<int>(kept - storage->maxCount),
                     static_cast<int>(storage->maxCount));
    kept = storage->maxCount;
  }
  for (const auto& [key, value] : merged) {
    if (kept-- == 0) break;
    const std::string* text = value.asString();
    writeKVLine(&file, key.c_str(), text != nullptr ? text->c_str() : nullptr, false);
  }
  if (!ZIRCRSFileClose(&file) || std::rename(replacement.c_str(), storage->compactedPath) != 0) {
    ZIRCRSSDKLogWarn("Error: Unable to replace the compacted k-v file %s\n", std::strerror(errno));
    ZIRCRSUnlinkIfExists(replacement.c_str());
    return;
  }
  if (!ZIRCRSUnlinkIfExists(storage->incrementalPath)) {
    ZIRCRSSDKLogWarn("Error: Unable to remove incremental KV store after compaction %s\n",
                     std::strerror(errno));
  }
}
