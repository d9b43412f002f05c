// The custom-key files of a report as any bytes, the compacted and the incremental one, with any
// maximum number of keys: merged with and without decoding, then compacted and merged again.
// Nothing crashes or fills memory; a merged set stays within the read bounds and holds only keys
// that are UTF-8 without NUL, the stored form is the hex of the decoded one, entry for entry; a
// compaction keeps the first keys up to the maximum, exactly as they were, and removes the
// incremental file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/text.h"
#include "platform/value.h"

namespace {

const std::string& keyValueFolder() {
  static const std::string* const folder =
      new std::string(fuzz::temporaryFolder("vilmo-fuzz-crash-kv").string());
  return *folder;
}

// An initialised context without a diagnostic log, so that the files count as readable and the
// lines about dropped entries go nowhere.
void installContext() {
  static ZIRCRSReadOnlyContext readonly{};
  static ZIRCRSWritableContext writable{};
  readonly.initialized = true;
  writable.internalLogging = {-1, 1};
  _zircrs_context.readonly = &readonly;
  _zircrs_context.writable = &writable;
}

std::string hexOf(const std::string& text) { return platform::hex::encode(text); }

platform::Dictionary mergedEntries(const ZIRCRSUserLoggingKVStorage& storage, bool decode) {
  std::optional<platform::Dictionary> entries =
      ZIRCRSUserLoggingGetCompactedKVEntries(&storage, decode);
  fuzz::fuzzCheck(entries.has_value(), "a valid storage always gives a set");
  return std::move(*entries);
}

void checkDecoded(const platform::Dictionary& decoded, const platform::Dictionary& stored) {
  fuzz::fuzzCheck(decoded.size() <= kZIRCRSUserLoggingMaxReadKeys, "the key bound holds");
  fuzz::fuzzCheck(decoded.size() == stored.size(), "both forms hold the same entries");
  std::size_t bytes = 0;
  auto storedEntry = stored.begin();
  for (const auto& [key, value] : decoded) {
    fuzz::fuzzCheck(key.size() <= kZIRCRSUserLoggingMaxKeyLength, "no key is over-long");
    fuzz::fuzzCheck(platform::text::isValidUTF8(key) && key.find('\0') == std::string::npos,
                    "a key is UTF-8 without NUL");
    fuzz::fuzzCheck(storedEntry->first == hexOf(key), "a stored key is the hex of its text");
    const std::string* text = value.asString();
    const std::string* storedText = storedEntry->second.asString();
    fuzz::fuzzCheck(value.isNull() == storedEntry->second.isNull(), "null stays null");
    fuzz::fuzzCheck(value.isNull() || (text != nullptr && storedText != nullptr),
                    "values are texts or null");
    if (text != nullptr) {
      fuzz::fuzzCheck(*storedText == hexOf(*text), "a stored value is the hex of its text");
      bytes += text->size();
    }
    bytes += key.size();
    ++storedEntry;
  }
  fuzz::fuzzCheck(bytes <= kZIRCRSUserLoggingMaxReadBytes, "the byte bound holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  installContext();
  fuzz::FuzzInput in(data, size);
  const std::string incrementalPath = keyValueFolder() + "/user_incremental_kv.clsrecord";
  const std::string compactedPath = keyValueFolder() + "/user_compacted_kv.clsrecord";
  ZIRCRSUserLoggingKVStorage storage{};
  storage.incrementalPath = incrementalPath.c_str();
  storage.compactedPath = compactedPath.c_str();
  storage.maxIncrementalCount = 64;
  storage.maxCount = in.byte();
  const std::string compacted = in.text(static_cast<std::size_t>(in.integer(2)));
  const std::string incremental = in.rest();
  fuzz::writeFile(compactedPath, compacted);
  fuzz::writeFile(incrementalPath, incremental);

  // Files that cannot be read are deleted by the first reading; the second sees them gone.
  const platform::Dictionary decoded = mergedEntries(storage, true);
  const platform::Dictionary stored = mergedEntries(storage, false);
  checkDecoded(decoded, stored);

  ZIRCRSUserLoggingCompactKVEntries(&storage);
  fuzz::fuzzCheck(!std::filesystem::exists(incrementalPath), "compaction removes the changes");
  const platform::Dictionary compactedEntries = mergedEntries(storage, false);
  const std::size_t kept = std::min<std::size_t>(stored.size(), storage.maxCount);
  fuzz::fuzzCheck(compactedEntries.size() == kept, "compaction keeps up to the maximum");
  fuzz::fuzzCheck(std::equal(compactedEntries.begin(), compactedEntries.end(), stored.begin()),
                  "compaction keeps the first keys as they were");

  std::filesystem::remove(compactedPath);
  return 0;
}
