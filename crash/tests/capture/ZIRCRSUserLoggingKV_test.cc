// Custom keys: changes appended to the incremental file and merged into the compacted one every
// 64 entries or at once for a removal, within the maximum number of keys; values as their
// description texts; refused keys; files of any content read back without losing the good lines;
// the current report's user and internal storages; failures that keep the incremental file.
// Recording needs an initialised context, which is process-wide: each case runs in a process of
// its own.
#include "crash/capture/ZIRCRSUserLoggingKV.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "platform/dispatch.h"
#include "platform/hex.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_user_logging_kv_test {

using platform::Dictionary;
using platform::Value;

// Reads the file's raw bytes. A file that cannot be opened yields no characters, so a missing file
// reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Truncates, then writes exactly these bytes in binary mode, so the cases can plant lines with no
// final newline or with any content the reader must cope with.
void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Splits at newlines, which getline drops. A last line without a newline is still returned, and a
// missing file gives no lines at all.
std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream stream(readFile(path));
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The lines, each ended by a newline.
std::string textOfLines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// Keys and values are stored as the hex text of their bytes. The expected lines are built with
// this same encoding, so a test compares bytes without spelling them out.
std::string hex(std::string_view text) { return platform::hex::encode(text); }

// A record line as the writer makes it; a value of none is a removal.
std::string kvLine(std::string_view key, std::optional<std::string_view> value) {
  // Builds the exact text the writer is expected to produce for one entry: a "kv" object whose key
  // and value are hex texts, with a bare null when the value is absent.
  return "{\"kv\":{\"key\":\"" + hex(key) +
         "\",\"value\":" + (value ? "\"" + hex(*value) + "\"" : std::string("null")) + "}}";
}

// Gives "key 5" for 5, so the keys kept after a truncation can be checked by index.
std::string keyNamed(int i) { return "key " + std::to_string(i); }

// Waits for what the logging queue holds, compactions included.
void drainLoggingQueue() {
  // Compactions are queued on the logging queue rather than run inside the recording call, so a
  // check of the compacted file must come after this.
  ZIRCRSContextLoggingQueue()->sync([] {});
}

class ZIRCRSUserLoggingKVTest : public testing_support::TemporaryHomeTest {
 protected:
  // The storage names files in an earlier report's folder rather than the context's root, so these
  // cases drive the general storage functions directly. Both limits are 64: the 64th entry in the
  // incremental file sets off a compaction, and a compaction keeps at most 64 keys. The paths are
  // pointers into the fixture's member strings, so a copy of storage_ is only good while the
  // fixture lives.
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    std::filesystem::create_directories(report_);
    std::filesystem::create_directories(earlier_);
    initData_.rootPath = report_.string();
    initData_.previouslyCrashedFileRootPath = home_.path().string();
    initData_.maxKeyValues = 64;
    storage_.incrementalPath = incrementalPath_.c_str();
    storage_.compactedPath = compactedPath_.c_str();
    storage_.maxIncrementalCount = 64;
    storage_.maxCount = 64;
  }

  // An ASSERT inside a helper returns only from the helper, so a failed initialisation still lets
  // the calling test run on.
  void start() { ASSERT_TRUE(ZIRCRSContextInitialize(&initData_)); }

  void record(std::optional<std::string_view> key, const Value& value) {
    // counter_ counts the entries in the incremental file. It is passed by pointer so the
    // recording function can raise it on each append and set it back to zero when it compacts.
    ZIRCRSUserLoggingRecordKeyValue(key, value, &storage_, &counter_);
  }

  Dictionary merged(const ZIRCRSUserLoggingKVStorage* storage, bool decode = true) {
    // Reads the compacted file with the incremental entries applied over it; decode false keeps
    // keys and values as their hex texts. A read that returns nothing becomes an empty dictionary
    // here, so the failure case calls the function directly to tell the two apart.
    return ZIRCRSUserLoggingGetCompactedKVEntries(storage, decode).value_or(Dictionary{});
  }

  // The diagnostic log's lines of that level and function that end with the message.
  int logLines(std::string_view level, std::string_view function, std::string_view message) {
    // Level names are padded to five characters, which is why callers pass "INFO " and "WARN "
    // with a trailing space. sdk.log only grows during a test, so several cases compare against a
    // count taken earlier.
    const std::string start = std::string(level) + " [" + std::string(function) + ":";
    int count = 0;
    for (const std::string& line : linesOf(report_ / "sdk.log")) {
      if (line.starts_with(start) && line.ends_with("] " + std::string(message))) ++count;
    }
    return count;
  }

  // The initialised context's own root, where its user and internal storages write their files.
  const std::filesystem::path report_ = home_.path() / "reports" / "active" / "report-1";
  // Keys of an earlier report, recorded through the general forms.
  const std::filesystem::path earlier_ = home_.path() / "reports" / "active" / "report-0";
  const std::string incrementalPath_ = (earlier_ / "user_incremental_kv.clsrecord").string();
  const std::string compactedPath_ = (earlier_ / "user_compacted_kv.clsrecord").string();
  ZIRCRSContextInitData initData_;
  ZIRCRSUserLoggingKVStorage storage_{};
  std::uint32_t counter_ = 0;
};

TEST_F(ZIRCRSUserLoggingKVTest, SeventyKeysAreKeptUntilALaterCompactionCutsThemToTheMaximum) {
  start();
  // 63 entries stay below the incremental limit of 64, so each one is only appended, in the
  // recording call itself, with no drain needed before the checks.
  for (int i = 0; i < 63; ++i) record(keyNamed(i), Value("value " + std::to_string(i)));
  EXPECT_EQ(counter_, 63u);
  EXPECT_EQ(linesOf(incrementalPath_).size(), 63u);
  // Lines keep the order of recording, so the sixth line is key 5.
  EXPECT_EQ(linesOf(incrementalPath_)[5], kvLine("key 5", "value 5"));
  EXPECT_FALSE(std::filesystem::exists(compactedPath_));

  // The 64th entry compacts: all 64 kept, the incremental file gone.
  record(keyNamed(63), Value("value 63"));
  drainLoggingQueue();
  EXPECT_EQ(counter_, 0u);
  EXPECT_EQ(linesOf(compactedPath_).size(), 64u);
  EXPECT_FALSE(std::filesystem::exists(incrementalPath_));

  // After a compaction, new entries start a fresh incremental file, and the counter counts only
  // these six.
  for (int i = 64; i < 70; ++i) record(keyNamed(i), Value("value " + std::to_string(i)));
  drainLoggingQueue();
  EXPECT_EQ(counter_, 6u);
  EXPECT_EQ(linesOf(incrementalPath_).size(), 6u);
  // 64 compacted keys plus 6 incremental ones read back as 70: reading merges without applying the
  // maximum, and only a compaction truncates.
  Dictionary all = merged(&storage_);
  ASSERT_EQ(all.size(), 70u);
  EXPECT_EQ(all["key 69"], Value("value 69"));

  // Run as a task of the logging queue, the same way the compactions queued by recording run.
  ZIRCRSContextLoggingQueue()->sync([&] { ZIRCRSUserLoggingCompactKVEntries(&storage_); });
  Dictionary kept = merged(&storage_);
  ASSERT_EQ(kept.size(), 64u);
  // Keys 0 to 63, the first recorded, are kept, and the six recorded last are the ones cut.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(kept.contains(keyNamed(i))) << i;
  EXPECT_FALSE(std::filesystem::exists(incrementalPath_));
  EXPECT_EQ(logLines("INFO ", "ZIRCRSUserLoggingCompactKVEntries",
                     "Truncating 6 keys from KV set, which is above max 64"),
            1);
}

TEST_F(ZIRCRSUserLoggingKVTest, RemovalWritesNullAndCompactsAtOnce) {
  start();
  record("a", Value("1"));
  record("b", Value("2"));
  // Two additions of new keys, each counted.
  EXPECT_EQ(counter_, 2u);

  // Recorded from the logging queue itself, so that the compaction it queues has not run yet.
  std::vector<std::string> written;
  ZIRCRSContextLoggingQueue()->sync([&] {
    record("a", Value());
    written = linesOf(incrementalPath_);
  });
  // The removal is first appended as a null-valued line, and the earlier "a" line is left as it
  // was.
  EXPECT_EQ(written, (std::vector<std::string>{kvLine("a", "1"), kvLine("b", "2"),
                                               kvLine("a", std::nullopt)}));

  drainLoggingQueue();
  // After compacting, "a" is gone altogether rather than kept as a null entry, and the counter
  // starts again from zero.
  EXPECT_EQ(counter_, 0u);
  EXPECT_FALSE(std::filesystem::exists(incrementalPath_));
  EXPECT_EQ(linesOf(compactedPath_), std::vector<std::string>{kvLine("b", "2")});
  EXPECT_EQ(merged(&storage_), (Dictionary{{"b", "2"}}));

  // A removal inside a dictionary compacts the whole dictionary at once as well.
  ZIRCRSUserLoggingRecordKeysAndValues(Dictionary{{"c", "3"}, {"b", Value()}}, &storage_,
                                       &counter_);
  drainLoggingQueue();
  EXPECT_FALSE(std::filesystem::exists(incrementalPath_));
  EXPECT_EQ(linesOf(compactedPath_), std::vector<std::string>{kvLine("c", "3")});
}

TEST_F(ZIRCRSUserLoggingKVTest, ValuesAreRecordedAsTheirDescriptionTexts) {
  start();
  struct Case {
    const char* key;
    Value value;
    const char* text;
  } const cases[] = {
      {"integer", Value(42), "42"},
      {"negative", Value(-7), "-7"},
      {"largest unsigned", Value(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"fraction", Value(1.5), "1.5"},
      {"false", Value(false), "0"},
      {"text", Value("na\xC3\xAFve \xE2\x9C\x93 \"quoted\"\n"),
       "na\xC3\xAFve \xE2\x9C\x93 \"quoted\"\n"},
      {"empty", Value(""), ""},
  };
  Dictionary dictionary;
  // One call with seven pairs appends one line per pair and raises the counter by seven.
  for (const Case& c : cases) dictionary.set(c.key, c.value);
  ZIRCRSUserLoggingRecordKeysAndValues(dictionary, &storage_, &counter_);
  EXPECT_EQ(counter_, std::size(cases));

  const std::vector<std::string> lines = linesOf(incrementalPath_);
  ASSERT_EQ(lines.size(), std::size(cases));
  // The first line is the first pair added, so the dictionary's insertion order is the order of
  // writing. The value is the hex of the text "42", not of a binary number.
  EXPECT_EQ(lines[0], R"({"kv":{"key":"696e7465676572","value":"3432"}})");
  const Dictionary decoded = merged(&storage_);
  const Dictionary stored = merged(&storage_, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Every value reads back as a text, numbers included: 42 as "42", false as "0" and 1.5 as
    // "1.5".
    EXPECT_EQ(decoded[c.key], Value(c.text));
    // Undecoded, both the key and the value remain the hex of their texts.
    EXPECT_EQ(stored[hex(c.key)], Value(hex(c.text)));
  }
}

TEST_F(ZIRCRSUserLoggingKVTest, RefusedKeysRecordNothingOfTheirDictionary) {
  start();
  // A key of exactly this many bytes is accepted, and one byte more is refused.
  const std::string longest(kZIRCRSUserLoggingMaxKeyLength, 'k');
  struct Case {
    const char* label;
    std::optional<Dictionary> dictionary;  // none: the one-pair form with an absent key
    const char* function;
    const char* message;
  } const cases[] = {
      {"absent key", std::nullopt, "ZIRCRSUserLoggingRecordKeyValue", "User provided bad key"},
      {"key that is not UTF-8", Dictionary{{"good", "1"}, {"bad \xFF", "2"}, {"other", "3"}},
       "ZIRCRSUserLoggingRecordKeysAndValues", "User provided bad key"},
      {"key with a NUL", Dictionary{{"good", "1"}, {std::string("a\0b", 3), "2"}},
       "ZIRCRSUserLoggingRecordKeysAndValues", "User provided bad key"},
      {"over-long key", Dictionary{{"good", "1"}, {longest + "k", "2"}},
       "ZIRCRSUserLoggingRecordKeysAndValues", "User provided bad key"},
      {"empty dictionary", Dictionary{}, "ZIRCRSUserLoggingRecordKeysAndValues",
       "User provided empty key/value dictionary"},
  };
  // Each refused case must write nothing, not even the good pairs that come before the bad key,
  // and must log exactly one more warning than before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken before the call because the warning lines from earlier cases stay in sdk.log.
    const int before = logLines("WARN ", c.function, c.message);
    if (c.dictionary) {
      ZIRCRSUserLoggingRecordKeysAndValues(*c.dictionary, &storage_, &counter_);
    } else {
      record(std::nullopt, Value("1"));
    }
    drainLoggingQueue();
    EXPECT_FALSE(std::filesystem::exists(incrementalPath_));
    EXPECT_EQ(counter_, 0u);
    EXPECT_EQ(logLines("WARN ", c.function, c.message), before + 1);
  }

  // The longest key is kept, and read back.
  record(longest, Value("1"));
  // The single pair is appended at once and stays below the compaction limit, so it reads back
  // without draining the queue.
  EXPECT_EQ(merged(&storage_), (Dictionary{{longest, "1"}}));

  // A value whose text is not UTF-8 cannot be given back: it removes its key.
  record("k", Value("1"));
  record("k", Value("\xC3("));
  drainLoggingQueue();
  // The warning names the dictionary form even though the one-pair form was called.
  EXPECT_EQ(logLines("WARN ", "ZIRCRSUserLoggingRecordKeysAndValues",
                     "Bad value pointer being clamped to nil"),
            1);
  EXPECT_FALSE(merged(&storage_).contains("k"));
  // Because the value turned into a removal, it compacted at once, and the incremental file is
  // gone.
  EXPECT_FALSE(std::filesystem::exists(incrementalPath_));
}

TEST_F(ZIRCRSUserLoggingKVTest, NothingIsRecordedOrReadBeforeTheContextIsInitialized) {
  // With no context yet, the call writes no file.
  record("early", Value("1"));
  EXPECT_FALSE(std::filesystem::exists(incrementalPath_));

  writeFile(compactedPath_, kvLine("a", "1") + "\n");
  writeFile(incrementalPath_, kvLine("b", "2") + "\n");
  // Before initialisation a valid storage reads as an empty dictionary, not as no result, even
  // though both files hold a line. No result is kept for a null storage, as the failure case
  // shows.
  const std::optional<Dictionary> before = ZIRCRSUserLoggingGetCompactedKVEntries(&storage_, true);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->empty());

  start();
  // The same files, once the context is initialised, read back with both keys.
  EXPECT_EQ(merged(&storage_), (Dictionary{{"a", "1"}, {"b", "2"}}));
}

TEST_F(ZIRCRSUserLoggingKVTest, BadLinesAreDroppedAndTheGoodOnesKept) {
  start();
  // The first three lines are well formed. Every line after them has the fault named beside it and
  // must be skipped while reading goes on.
  writeFile(compactedPath_, textOfLines({
                                R"({"kv":{"key":"61","value":"31"}})",
                                R"({"kv":{"key":"62","value":null}})",
                                R"({"kv":{"key":"7a7a","value":"31"}})",
                                R"({"kv":{"key":"6g","value":"31"}})",    // not hex
                                R"({"kv":{"key":"4A","value":"31"}})",    // upper case
                                R"({"kv":{"key":"616","value":"31"}})",   // odd length
                                R"({"kv":{"key":"6100","value":"31"}})",  // a NUL
                                R"({"kv":{"key":"ff","value":"31"}})",    // not UTF-8
                                R"({"kv":{"key":97,"value":"31"}})",      // not a text
                                R"({"kv":{"key":"63"}})",                 // no value
                                R"({"kv":{"value":"31"}})",               // no key
                                R"({"kv":{"key":"63","value":"zz"}})",    // value not hex
                                R"({"kv":{"key":"63","value":5}})",       // value not a text
                                R"({"kv":"6364"})",                       // not an object
                                R"({"log":{"msg":"6869"}})",              // another record
                                "[1,2]",
                            }));
  // The last line was cut short by a crash.
  writeFile(incrementalPath_, textOfLines({
                                  R"({"kv":{"key":"61","value":"32"}})",
                                  R"({"kv":{"key":"7a7a","value":null}})",
                                  R"({"kv":{"key":"64","value":"34"}})",
                                  R"({"kv":{"key":"65","value":"ZZ"}})",
                                  R"({"kv":{"key":"66","value":"36"}})",
                              }) + R"({"kv":{"key":"67","val)");

  // The incremental "a" replaces the compacted one, and the incremental null removes key 7a7a. The
  // removal of "b", which sits in the compacted file, reads back as a key with an empty value. The
  // lines with value "ZZ" and the one cut short are dropped.
  const Dictionary decoded = merged(&storage_);
  EXPECT_EQ(decoded, (Dictionary{{"a", "2"}, {"b", Value()}, {"d", "4"}, {"f", "6"}}));
  // Keys keep the order in which they were first seen: the compacted file's first, then those
  // added by the incremental file.
  EXPECT_EQ(decoded.keys(), (std::vector<std::string>{"a", "b", "d", "f"}));
  EXPECT_EQ(merged(&storage_, false),
            (Dictionary{{"61", "32"}, {"62", Value()}, {"64", "34"}, {"66", "36"}}));
  // Two reads were made above, one decoded and one not, so each count is doubled: eleven of the
  // compacted file's bad lines and one of the incremental file's log this message on each read.
  EXPECT_EQ(logLines("ERROR", "ZIRCRSUserLoggingGetCompactedKVEntries",
                     "compacted key/value contains a nil and must be dropped"),
            2 * 11);
  EXPECT_EQ(logLines("ERROR", "ZIRCRSUserLoggingGetCompactedKVEntries",
                     "incremental key/value contains a nil and must be dropped"),
            2 * 1);

  // The compaction writes the merged result with the bad lines gone. The removal of "b", read from
  // the compacted file, is written back as a null line rather than dropped.
  ZIRCRSContextLoggingQueue()->sync([&] { ZIRCRSUserLoggingCompactKVEntries(&storage_); });
  EXPECT_EQ(readFile(compactedPath_), textOfLines({
                                          R"({"kv":{"key":"61","value":"32"}})",
                                          R"({"kv":{"key":"62","value":null}})",
                                          R"({"kv":{"key":"64","value":"34"}})",
                                          R"({"kv":{"key":"66","value":"36"}})",
                                      }));
  EXPECT_FALSE(std::filesystem::exists(incrementalPath_));
}

TEST_F(ZIRCRSUserLoggingKVTest, ReadingKeepsTheEntriesWithinItsBounds) {
  start();
  {
    SCOPED_TRACE("number of keys");
    std::string compacted;
    // One key more than the read bound allows.
    for (std::size_t i = 0; i <= kZIRCRSUserLoggingMaxReadKeys; ++i) {
      compacted += kvLine("k" + std::to_string(i), "v") + "\n";
    }
    writeFile(compactedPath_, compacted);
    // A key that is there still changes; a removal makes room for a new one.
    writeFile(incrementalPath_, kvLine("k0", "changed") + "\n" + kvLine("k1", std::nullopt) + "\n" +
                                    kvLine("new", "v") + "\n");
    // The first kZIRCRSUserLoggingMaxReadKeys compacted keys are read. The removal of k1 then
    // frees the place that "new" takes, so the total is exactly at the bound.
    const Dictionary read = merged(&storage_);
    EXPECT_EQ(read.size(), kZIRCRSUserLoggingMaxReadKeys);
    EXPECT_FALSE(read.contains("k" + std::to_string(kZIRCRSUserLoggingMaxReadKeys)));
    EXPECT_EQ(read["k0"], Value("changed"));
    EXPECT_FALSE(read.contains("k1"));
    EXPECT_EQ(read["new"], Value("v"));
  }
  {
    SCOPED_TRACE("bytes in all");
    // The first value leaves less than 100 bytes of the bound, so the 200-byte second value does
    // not fit when the compacted file is read. The incremental lines then shrink the first value
    // and add the second again, and now it fits.
    const std::string nearlyAll(kZIRCRSUserLoggingMaxReadBytes - 100, 'x');
    const std::string more(200, 'y');
    writeFile(compactedPath_, kvLine("big", nearlyAll) + "\n" + kvLine("more", more) + "\n");
    // Once the first is small, the second fits.
    writeFile(incrementalPath_, kvLine("big", "small") + "\n" + kvLine("more", more) + "\n");
    const Dictionary read = merged(&storage_);
    EXPECT_EQ(read, (Dictionary{{"big", "small"}, {"more", more}}));
    EXPECT_EQ(read.keys(), (std::vector<std::string>{"big", "more"}));
    EXPECT_EQ(logLines("ERROR", "ZIRCRSUserLoggingGetCompactedKVEntries",
                       "compacted key/value contains a nil and must be dropped"),
              1 + 1);  // the key past the bound above, and here the second in the compacted file
  }
  {
    SCOPED_TRACE("key length");
    const std::string longest(kZIRCRSUserLoggingMaxKeyLength, 'k');
    // The incremental file is removed so only the compacted file counts. Its over-long key is
    // dropped on reading, just as it is refused on recording.
    writeFile(compactedPath_, kvLine(longest, "1") + "\n" + kvLine(longest + "k", "2") + "\n");
    std::filesystem::remove(incrementalPath_);
    EXPECT_EQ(merged(&storage_), (Dictionary{{longest, "1"}}));
  }
}

TEST_F(ZIRCRSUserLoggingKVTest, CurrentReportKeepsUserAndInternalKeysApart) {
  start();
  // The context's own storages are in its read-only part, and their entry counters are in its
  // writable part.
  const ZIRCRSUserLoggingKVStorage* user = &_zircrs_context.readonly->logging.userKVStorage;
  const ZIRCRSUserLoggingKVStorage* internal = &_zircrs_context.readonly->logging.internalKVStorage;
  const ZIRCRSUserLoggingWritableContext& counters = _zircrs_context.writable->logging;

  // Numbers and booleans become their texts: 3 as "3", and later true as "1" and false as "0".
  ZIRCRSUserLoggingRecordUserKeyValue("level", Value(3));
  ZIRCRSUserLoggingRecordUserKeysAndValues(Dictionary{{"mode", "dark"}, {"beta", true}});
  ZIRCRSUserLoggingRecordInternalKeyValue("com.zaruvika.in-background", Value(false));
  // The user counter counts the single pair plus the dictionary's two, and the internal one counts
  // separately.
  EXPECT_EQ(counters.userKVCount, 3u);
  EXPECT_EQ(counters.internalKVCount, 1u);
  EXPECT_EQ(linesOf(report_ / "user_incremental_kv.clsrecord"),
            (std::vector<std::string>{kvLine("level", "3"), kvLine("mode", "dark"),
                                      kvLine("beta", "1")}));
  EXPECT_EQ(merged(internal), (Dictionary{{"com.zaruvika.in-background", "0"}}));

  // Written on the calling thread: it does not wait for the logging queue.
  platform::QueuePtr queue = ZIRCRSContextLoggingQueue();
  queue->suspend();
  ZIRCRSUserLoggingWriteInternalKeyValue("com.zaruvika.kit-start-time", "");
  const std::vector<std::string> written = linesOf(report_ / "internal_incremental_kv.clsrecord");
  // Resumed before the checks, so that a failing check cannot leave the queue suspended.
  queue->resume();
  // An empty value is recorded as an empty text, not as a removal.
  EXPECT_EQ(written.back(), kvLine("com.zaruvika.kit-start-time", ""));
  // The direct write raises the internal counter as recording does.
  EXPECT_EQ(counters.internalKVCount, 2u);
  EXPECT_EQ(merged(user), (Dictionary{{"level", "3"}, {"mode", "dark"}, {"beta", "1"}}));
}

TEST_F(ZIRCRSUserLoggingKVTest, InternalKeysAreCutToThirtyTwo) {
  start();
  const ZIRCRSUserLoggingKVStorage* internal = &_zircrs_context.readonly->logging.internalKVStorage;
  // Forty entries stay under the incremental limit of 64, so nothing compacts, and reading returns
  // all forty.
  for (int i = 0; i < 40; ++i) ZIRCRSUserLoggingRecordInternalKeyValue(keyNamed(i), Value(i));
  EXPECT_EQ(merged(internal).size(), 40u);

  // The compaction cuts to 32, the internal storage's maximum, not to the 64 of the fixture's
  // storage. The first 32 recorded are kept, with their values as texts.
  ZIRCRSContextLoggingQueue()->sync([&] { ZIRCRSUserLoggingCompactKVEntries(internal); });
  const Dictionary kept = merged(internal);
  ASSERT_EQ(kept.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(kept[keyNamed(i)], Value(std::to_string(i))) << i;
  EXPECT_EQ(logLines("INFO ", "ZIRCRSUserLoggingCompactKVEntries",
                     "Truncating 8 keys from KV set, which is above max 32"),
            1);
}

TEST_F(ZIRCRSUserLoggingKVTest, FailuresAreLoggedAndLeaveTheIncrementalFile) {
  start();
  const Dictionary pair{{"a", "1"}};
  // A null storage or a null counter is refused with an error before anything is written, and is
  // logged once each.
  ZIRCRSUserLoggingWriteKeysAndValues(pair, nullptr, &counter_, false);
  ZIRCRSUserLoggingWriteKeysAndValues(pair, &storage_, nullptr, false);
  EXPECT_EQ(logLines("ERROR", "ZIRCRSUserLoggingWriteKeysAndValues", "Bad parameters"), 2);
  // A null storage is the one case in which reading returns no result at all.
  EXPECT_FALSE(ZIRCRSUserLoggingGetCompactedKVEntries(nullptr, true).has_value());
  EXPECT_EQ(logLines("ERROR", "ZIRCRSUserLoggingGetCompactedKVEntries", "storage invalid"), 1);
  ZIRCRSUserLoggingCompactKVEntries(nullptr);
  EXPECT_EQ(logLines("ERROR", "ZIRCRSUserLoggingCompactKVEntries", "Error: storage invalid"), 1);

  const std::string missingFolder = (earlier_ / "gone" / "kv.clsrecord").string();
  // A copy that differs only in its incremental path, which lies in a folder that does not exist.
  // The append fails, and the counter stays at zero.
  ZIRCRSUserLoggingKVStorage unwritable = storage_;
  unwritable.incrementalPath = missingFolder.c_str();
  ZIRCRSUserLoggingWriteKeysAndValues(pair, &unwritable, &counter_, false);
  EXPECT_EQ(logLines("ERROR", "ZIRCRSUserLoggingWriteKeysAndValues", "Unable to open k-v file"), 1);
  EXPECT_EQ(counter_, 0u);

  // A compacted file that cannot be opened: the incremental file stays as it was.
  ZIRCRSUserLoggingKVStorage uncompactable = storage_;
  uncompactable.compactedPath = missingFolder.c_str();
  // The removal asks for an immediate compaction. That compaction cannot open its output in the
  // missing folder, so both lines stay in the normal incremental file.
  ZIRCRSUserLoggingRecordKeysAndValues(Dictionary{{"a", "1"}, {"b", Value()}}, &uncompactable,
                                       &counter_);
  drainLoggingQueue();
  EXPECT_EQ(logLines("WARN ", "ZIRCRSUserLoggingCompactKVEntries",
                     "Error: Unable to open compacted k-v file"),
            1);
  EXPECT_EQ(linesOf(incrementalPath_),
            (std::vector<std::string>{kvLine("a", "1"), kvLine("b", std::nullopt)}));

  // A compaction that cannot write its new file loses no key: the compacted file and the
  // incremental entries stay as they were.
  std::filesystem::remove(incrementalPath_);
  writeFile(compactedPath_, kvLine("kept", "1") + "\n");
  writeFile(incrementalPath_, kvLine("pending", "2") + "\n");
  // A folder where the compaction's ".new" file would go makes the compaction fail before it
  // replaces anything. It logs the same warning as an unopenable compacted file.
  std::filesystem::create_directories(compactedPath_ + ".new");
  ZIRCRSUserLoggingCompactKVEntries(&storage_);
  EXPECT_EQ(logLines("WARN ", "ZIRCRSUserLoggingCompactKVEntries",
                     "Error: Unable to open compacted k-v file"),
            2);
  EXPECT_EQ(linesOf(compactedPath_), (std::vector<std::string>{kvLine("kept", "1")}));
  EXPECT_EQ(linesOf(incrementalPath_), (std::vector<std::string>{kvLine("pending", "2")}));
  // Removed so that the later steps can write the ".new" file again.
  std::filesystem::remove_all(compactedPath_ + ".new");

  // A folder in the compacted file's place: reported with the system's reason, and the
  // incremental entries stay.
  std::filesystem::remove(compactedPath_);
  // A folder with something inside it cannot be replaced by the new file. The warning carries the
  // system's reason for the failure.
  std::filesystem::create_directories(std::filesystem::path(compactedPath_) / "inside");
  ZIRCRSUserLoggingCompactKVEntries(&storage_);
  EXPECT_EQ(logLines("WARN ", "ZIRCRSUserLoggingCompactKVEntries",
                     "Error: Unable to replace the compacted k-v file Is a directory"),
            1);
  EXPECT_EQ(linesOf(incrementalPath_), (std::vector<std::string>{kvLine("pending", "2")}));
  // The ".new" file written for the failed replacement does not stay behind.
  EXPECT_FALSE(std::filesystem::exists(compactedPath_ + ".new"));

  std::filesystem::remove_all(compactedPath_);
  std::filesystem::remove(incrementalPath_);
  // Here the compacted file can be written, but the incremental path is a folder with something
  // inside it, so only the removal after compacting fails.
  std::filesystem::create_directories(std::filesystem::path(incrementalPath_) / "inside");
  ZIRCRSUserLoggingCompactKVEntries(&storage_);
  EXPECT_EQ(logLines("WARN ", "ZIRCRSUserLoggingCompactKVEntries",
                     "Error: Unable to remove incremental KV store after compaction Is a "
                     "directory"),
            1);
}

}  // namespace zircrs_user_logging_kv_test
