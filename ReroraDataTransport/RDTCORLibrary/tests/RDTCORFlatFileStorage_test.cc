// Stores of their own over a temporary folder; the shared store's wiring is in
// RDTCORFlatFileStorageShared_test.cc.
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORLogCapture.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "platform/files.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using platform::Data;
using platform::Date;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::ManualClockScope;
using transport_testing::BytesObject;
using transport_testing::RecordingApplication;

// ---- Names and records

TEST(RDTCORFlatFileStorageFormatTest, MappingIDsKeepLettersMarksNumbersAndDashOnly) {
  // Each case pairs a raw mapping ID with the form the encoder must give, and the loop below
  // checks both directions, so encoding and decoding stay exact inverses for every listed input.
  struct Case {
    std::string mappingID;
    std::string encoded;
  };
  // Space, slash, dot, underscore and percent become uppercase hex escapes, while the non-ASCII
  // letter, mark and number cases stay byte for byte. The other non-ASCII and invalid bytes are
  // escaped one byte at a time. The NUL case uses the pointer-and-length constructor so that the
  // zero byte counts in the length, and the empty ID encodes to empty.
  const std::vector<Case> cases = {
      {"ab c/1-x", "ab%20c%2F1-x"},
      {"1249", "1249"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // é: a letter
      {"e\xCC\x81", "e\xCC\x81"},                  // a combining mark
      {"\xC2\xBD\xD9\xA3", "\xC2\xBD\xD9\xA3"},    // ½ and Arabic three: numbers
      {"a.b_c%", "a%2Eb%5Fc%25"},                  // ASCII punctuation
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},        // a symbol, per UTF-8 byte
      {std::string("a\xFF\0b", 4), "a%FF%00b"},    // bytes that are not UTF-8
      {"", ""},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the encoded form, which stays printable even when the raw ID
    // holds NUL or invalid bytes.
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(RDTCORPercentEncodeMappingID(c.mappingID), c.encoded);
    EXPECT_EQ(RDTCORPercentDecodeMappingID(c.encoded), c.mappingID);
  }
  // Every ASCII character: only letters, digits and the dash stay as they are.
  for (int c = 0; c < 0x80; ++c) {
    // Every code point below 0x80 is tried as a one-character ID, and the expected rule is rebuilt
    // from isalnum plus the dash. For example, '.' (0x2E) must change, as the "%2E" case above
    // shows, and 'Z' must not.
    const std::string character(1, static_cast<char>(c));
    const bool kept = c == '-' || std::isalnum(c) != 0;
    EXPECT_EQ(RDTCORPercentEncodeMappingID(character) == character, kept) << c;
  }
  // Decoding takes lowercase hex as well as uppercase, so both escapes give a slash, even though
  // the encoder only ever writes uppercase.
  EXPECT_EQ(RDTCORPercentDecodeMappingID("%2f%2F"), "//");
  // A lone percent sign, a cut-off escape, non-hex digits, and "%%41" (whose first escape reads
  // "%4") all decode to nullopt rather than to a partial ID.
  for (const char* malformed : {"%", "a%2", "%zz", "%%41"}) {
    EXPECT_EQ(RDTCORPercentDecodeMappingID(malformed), std::nullopt) << malformed;
  }
}

TEST(RDTCORFlatFileStorageFormatTest, EventNamesAreBuiltAndParsedBack) {
  // The expiry's fraction is dropped rather than rounded: 1'700'000'000.9 appears as 1700000000 in
  // the name. The mapping ID is percent-encoded before it is joined on.
  const std::string name =
      RDTCOREventFileName("ABC", 3, Date::fromTimeIntervalSince1970(1'700'000'000.9), "ab c/1-x");
  EXPECT_EQ(name, "ABC-3-1700000000-ab%20c%2F1-x");
  // Parsing splits the fields back out but leaves the mapping ID encoded, so callers must decode
  // it separately.
  const auto components = RDTCOREventComponentsFromFilename(name);
  ASSERT_TRUE(components);
  EXPECT_EQ(components->eventID, "ABC");
  EXPECT_EQ(components->qosTier, 3);
  EXPECT_EQ(components->expiration.timeIntervalSince1970(), 1'700'000'000);
  EXPECT_EQ(components->mappingID, "ab%20c%2F1-x");

  // Expiries the names cannot carry as they are.
  EXPECT_EQ(RDTCORNameSeconds(std::nullopt), 0u);
  EXPECT_EQ(RDTCORNameSeconds(Date::fromTimeIntervalSince1970(-5)), 0u);
  EXPECT_EQ(RDTCORNameSeconds(Date::fromTimeIntervalSince1970(std::nan(""))), 0u);
  EXPECT_EQ(RDTCORNameSeconds(Date::fromTimeIntervalSince1970(1e30)),
            std::numeric_limits<std::uint64_t>::max());

  // Expected parse results. Fields after `parses` are compared only for names that parse.
  struct Case {
    std::string name;
    bool parses;
    std::string eventID;
    RDTCOREventQoS tier;
    double expiry;
    std::string mappingID;
  };
  // A name needs at least three dashes: "a-b-c" has two and fails. Non-numeric tier or seconds
  // read as 0 instead of failing, and the mapping ID takes everything after the third dash, dashes
  // included. Seconds beyond int64 clamp to 9223372036854775807, and non-UTF-8 bytes pass through
  // untouched.
  const std::vector<Case> cases = {
      {"a-b-c", false, "", 0, 0, ""},
      {"plain", false, "", 0, 0, ""},
      {"a-1-2-", true, "a", 1, 2, ""},
      {"a-x-y-z", true, "a", 0, 0, "z"},
      {"a-1-2-b-c-d", true, "a", 1, 2, "b-c-d"},
      {"---", true, "", 0, 0, ""},
      {"a-4-99999999999999999999999-m", true, "a", 4, 9223372036854775807.0, "m"},
      {"\xFF-1-2-\xFE", true, "\xFF", 1, 2, "\xFE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = RDTCOREventComponentsFromFilename(c.name);
    // ASSERT_EQ ends the case on a mismatch, so the field checks below never dereference an empty
    // optional.
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->eventID, c.eventID);
    EXPECT_EQ(parsed->qosTier, c.tier);
    // The expiry is compared as a double. The clamped int64 maximum converts to the same double on
    // both sides.
    EXPECT_EQ(parsed->expiration.timeIntervalSince1970(), c.expiry);
    EXPECT_EQ(parsed->mappingID, c.mappingID);
  }
  // A name of the longest kind a folder holds, all dashes, parses without trouble.
  EXPECT_TRUE(RDTCOREventComponentsFromFilename(std::string(255, '-')));
}

TEST(RDTCORFlatFileStorageFormatTest, BatchNamesNeedExactlyThreeParts) {
  // Batch folder names are target, batch ID and whole expiry seconds, with the .5 fraction dropped
  // just as in event names.
  EXPECT_EQ(RDTCORBatchDirectoryName(1000, 7, Date::fromTimeIntervalSince1970(1'700'000'600.5)),
            "1000-7-1700000600");
  struct Case {
    std::string name;
    bool parses;
    RDTCORTarget target;
    std::int64_t batchID;
    double expiry;
  };
  // Unlike writing, parsing keeps a fractional expiry (1'700'000'600.5). Non-numeric parts read as
  // 0, but exactly three dash-separated parts are required: two, four or none fail.
  const std::vector<Case> cases = {
      {"1000-7-1700000600", true, 1000, 7, 1'700'000'600},
      {"1000-7-1700000600.5", true, 1000, 7, 1'700'000'600.5},
      {"x-y-z", true, 0, 0, 0},
      {"1000-7", false, 0, 0, 0},
      {"1000-7-1700000600-x", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = RDTCORBatchComponentsFromFilename(c.name);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->batchID, c.batchID);
    EXPECT_EQ(parsed->expiration.timeIntervalSince1970(), c.expiry);
  }
}

TEST(RDTCORFlatFileStorageFormatTest, TheCounterIsFourLittleEndianBytesNeverNegative) {
  // The counter is stored low byte first. 0x01020304 becomes bytes 04 03 02 01.
  EXPECT_EQ(RDTCORBatchIDCounterData(1), Data(std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(RDTCORBatchIDCounterData(0x01020304), Data(std::vector<std::uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(RDTCORBatchIDCounterFromData(Data(std::vector<std::uint8_t>{1, 0, 0, 0})), 1);
  // FF FF FF 7F is 0x7FFFFFFF, the largest value the reader accepts.
  EXPECT_EQ(RDTCORBatchIDCounterFromData(Data(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x7F})),
            std::numeric_limits<std::int32_t>::max());
  for (const std::vector<std::uint8_t>& bad : std::vector<std::vector<std::uint8_t>>{
           {}, {1}, {1, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 0x80}, {0xFF, 0xFF, 0xFF, 0xFF}}) {
    // Any length other than four (0, 1, 3 or 5 bytes) and any value whose top bit is set (last
    // byte 0x80 or 0xFF, negative as an int32) read as nullopt. The byte count is printed because
    // the bytes themselves are not readable text.
    EXPECT_EQ(RDTCORBatchIDCounterFromData(Data(bad)), std::nullopt) << bad.size();
  }
}

TEST(RDTCORFlatFileStorageFormatTest, EventsWhoseNamesWouldNotParseBackAreNamed) {
  // The empty ID, a leading dot, an internal dash, a parent-folder climb and an embedded NUL
  // (built with an explicit length of 3) are each reported as a problem at an otherwise valid
  // tier.
  for (const std::string& id : {std::string(), std::string(".hidden"), std::string("a-b"),
                                std::string("../x"), std::string("a\0b", 3)}) {
    EXPECT_TRUE(RDTCOREventNameProblem(id, 3)) << id;
  }
  // A negative tier is a problem on its own. Tier 0 is allowed, and so is a freshly generated
  // event ID at tier 4.
  EXPECT_TRUE(RDTCOREventNameProblem("ABC", -1));
  EXPECT_FALSE(RDTCOREventNameProblem("ABC", 0));
  EXPECT_FALSE(RDTCOREventNameProblem(RDTCOREvent::nextEventID(), 4));
}

// A pending event and its commit record are named after the event; what a record holds is read
// from disk and taken only as a path the store could have recorded.
TEST(RDTCORFlatFileStorageFormatTest, HandOverNamesAndCommitRecordsReadBackOnlyWhenWellFormed) {
  const std::string event = "ABC-4-1900000000-1206";
  // Both hand-over names are the event name with a leading dot and a fixed suffix, so ordinary
  // listings that skip dot names pass over them.
  EXPECT_EQ(RDTCORPendingEventFileName(event), ".ABC-4-1900000000-1206.pending");
  EXPECT_EQ(RDTCORCommitRecordName(event), ".ABC-4-1900000000-1206.commit");
  // Each of the two names parses back to the same event name, and isPendingEvent is set only for
  // the .pending form.
  for (const std::string& name :
       {RDTCORPendingEventFileName(event), RDTCORCommitRecordName(event)}) {
    const auto read = RDTCORHandOverNameFrom(name);
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(read->isPendingEvent, name.ends_with(".pending"));
    EXPECT_EQ(read->eventName, event);
  }
  // Rejected forms: the bare event name, suffixes with an empty or odd inner name, a dot name
  // without a suffix, longer suffixes that merely start with .pending or .commit, and a pending
  // suffix without the leading dot.
  for (const std::string& other :
       {event, std::string(".pending"), std::string("..pending"), std::string(".x.pending"),
        "." + event, "." + event + ".pending.damaged-20261214T000000Z",
        "." + event + ".pending.tmp-12-0", "." + event + ".commit2", event + ".pending"}) {
    EXPECT_FALSE(RDTCORHandOverNameFrom(other)) << other;
  }

  // An absolute path is returned unchanged, and a hidden component such as "/.hidden" is allowed.
  EXPECT_EQ(RDTCORCommittingPathFromRecord("/home/u/.cache/reports/prepared/0123"),
            "/home/u/.cache/reports/prepared/0123");
  EXPECT_EQ(RDTCORCommittingPathFromRecord("/.hidden/x"), "/.hidden/x");
  // Rejected records: empty, relative, any "." or ".." component, an embedded NUL (explicit length
  // 4), and a path of PATH_MAX + 1 characters. Sizes are printed because some of these cannot be
  // shown.
  for (const std::string& bad :
       {std::string(), std::string("relative/path"), std::string("/a/../b"), std::string("/a/./b"),
        std::string("/a/.."), std::string("/a\0b", 4), "/" + std::string(PATH_MAX, 'x')}) {
    EXPECT_FALSE(RDTCORCommittingPathFromRecord(bad)) << bad.size();
  }
}

// ---- The store

class RecordingDelegate : public RDTCORStorageDelegate {
 public:
  // Every delegate call appends under the mutex, and the getters return copies, so a test never
  // holds a reference into a vector that a later call may grow.
  void storageDidRemoveExpiredEvents(RDTCORStorageProtocol&,
                                     const RDTCOREventSet& events) override {
    std::lock_guard lock(mutex_);
    expired_.push_back(events);
  }
  void storageDidDropEvent(RDTCORStorageProtocol&,
                           const std::shared_ptr<RDTCOREvent>& event) override {
    std::lock_guard lock(mutex_);
    dropped_.push_back(event);
  }
  // Copies are made under the lock, so the caller's vector stays unchanged while the store keeps
  // reporting.
  std::vector<RDTCOREventSet> expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  std::vector<std::shared_ptr<RDTCOREvent>> dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  // Declared mutable so that the const getters can still lock it.
  mutable std::mutex mutex_;
  std::vector<RDTCOREventSet> expired_;
  std::vector<std::shared_ptr<RDTCOREvent>> dropped_;
};

struct StoreResult {
  // Starts false with a null error, so a completion that never ran reads as "not written".
  bool written = false;
  platform::ErrorPtr error;
};

struct BatchResult {
  // Both fields stay nullopt unless the completion ran, which matches the store's own answer for
  // "nothing taken".
  std::optional<std::int64_t> batchID;
  std::optional<RDTCOREventSet> events;
};

// Lists the entries directly in a folder, sorted. An error while opening or stepping, such as a
// missing folder, ends the loop with whatever was gathered instead of throwing, so a folder that
// does not exist lists as empty.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Sorting makes ElementsAre checks independent of the order in which the directory returns its
  // entries.
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const fs::path& path, const std::string& contents) {
  // Parents are created first so that a test can place a file deep in a store that has not been
  // made yet. Binary mode keeps NUL and high bytes exact.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

std::string readFile(const fs::path& path) {
  // Reads at most 1 << 20 (1,048,576) bytes. A missing file gives "<missing>", which never equals
  // any counter's bytes, so a check on an absent counter fails visibly.
  const auto data = platform::readFile(path, 1 << 20);
  return data ? data->toString() : std::string("<missing>");
}

// Sums the sizes of regular files below a folder, skipping every name that starts with a dot
// (pending events, commit records, temporary files). Tests compare storageSize against this total.
std::uint64_t bytesUnder(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // A link to a loop of links is no file.
    std::error_code ec;
    // The error_code overload turns a broken or looping link into "not a regular file" instead of
    // an exception. Because is_regular_file follows links, a link to an event counts with its
    // target's size.
    if (entry.is_regular_file(ec) && entry.path().filename().string().front() != '.') {
      total += entry.file_size();
    }
  }
  return total;
}

class RDTCORFlatFileStorageTest : public testing_support::TemporaryHomeTest {
 protected:
  // Each test's store reports drops and expiries to one recording delegate, which the tests then
  // read.
  void SetUp() override {
    RDTCOREvent::load();
    storage_->setDelegate(delegate_);
  }

  // Store layout under root_: event pools per target under rdt_event_data, batch folders under
  // rdt_batch_data, and the batch ID counter and library keys under rdt_library_data.
  fs::path storeFolder() const { return root_ / "RDTCORFlatFileStorage"; }
  fs::path eventFolder(RDTCORTarget target = 1000) const {
    return storeFolder() / "rdt_event_data" / std::to_string(target);
  }
  fs::path batchFolder() const { return storeFolder() / "rdt_batch_data"; }
  fs::path libraryFolder() const { return storeFolder() / "rdt_library_data"; }

  // Everything queued before it has run, completions included.
  void drain() {
    // Every helper below reads the answer it captured right after this returns, so each one
    // depends on the store's completions having run on this queue.
    storage_->storageQueue()->sync([] {});
  }

  static std::shared_ptr<RDTCOREvent> makeEvent(std::string mappingID = "1249",
                                                RDTCORTarget target = 1000,
                                                RDTCOREventQoS tier = RDTCOREventQoSDefault,
                                                std::string payload = "payload") {
    // The default payload is a small BytesObject, and callers pass their own string when the
    // archive size matters.
    auto event = RDTCOREvent::initWithMappingID(std::move(mappingID), target);
    event->setDataObject(std::make_shared<BytesObject>(std::move(payload)));
    event->setQosTier(tier);
    return event;
  }

  StoreResult store(const std::shared_ptr<RDTCOREvent>& event) {
    StoreResult result;
    // The completion captures `result` by reference. The reference still refers to a live local
    // because drain() returns only after the completion has run.
    storage_->storeEvent(event, [&](bool written, const platform::ErrorPtr& error) {
      result = {written, error};
    });
    drain();
    return result;
  }

  fs::path pathOf(const RDTCOREvent& event) const {
    // Rebuilds the file name the store is expected to use from the event's own ID, tier, expiry
    // and mapping ID, so tests can find or place an event's file.
    return eventFolder(event.target()) / RDTCOREventFileName(event.eventID(), event.qosTier(),
                                                             event.expirationDate(),
                                                             event.mappingID());
  }

  BatchResult batch(std::shared_ptr<RDTCORStorageEventSelector> selector,
                    Date expiration = Date::fromTimeIntervalSince1970(1'900'000'000)) {
    BatchResult result;
    storage_->batchWithEventSelector(
        selector, expiration,
        [&](std::optional<std::int64_t> batchID, std::optional<RDTCOREventSet> events) {
          result = {batchID, std::move(events)};
        });
    drain();
    return result;
  }

  void removeBatch(std::int64_t batchID, bool deleteEvents) {
    bool done = false;
    storage_->removeBatchWithID(batchID, deleteEvents, [&] { done = true; });
    drain();
    // Checking `done` after the drain shows that the completion ran on the store's queue and not
    // later.
    EXPECT_TRUE(done);
  }

  // Kept as an optional so tests can tell nullopt (no batch folder entries at all) from an empty
  // set (batches exist, none for this target).
  std::optional<std::set<std::int64_t>> batchIDs(RDTCORTarget target = 1000) {
    std::optional<std::set<std::int64_t>> result;
    storage_->batchIDsForTarget(target,
                                [&](std::optional<std::set<std::int64_t>> ids) { result = ids; });
    drain();
    return result;
  }

  std::uint64_t storageSize() {
    std::uint64_t size = 0;
    storage_->storageSizeWithCallback([&](std::uint64_t s) { size = s; });
    drain();
    return size;
  }

  // Runs the work the call queues on the store's queue without the privilege that lets root
  // read any file, so that a file's permission bits bite whoever runs the tests.
  void runQueuedWorkWithoutReadPrivilege(const std::function<void()>& queueWork) {
    using Privilege = std::optional<transport_testing::WithoutFileReadPrivilege>;
    // The shared optional lets the first block drop the privilege and the last block restore it on
    // the same worker. Its lifetime is tied to the blocks, not to this frame.
    auto privilege = std::make_shared<Privilege>();
    const platform::QueuePtr& queue = storage_->storageQueue();
    // Held until all is queued, so that one worker runs the three blocks in a row.
    queue->suspend();
    queue->async([privilege] { privilege->emplace(); });
    queueWork();
    queue->async([privilege] { privilege->reset(); });
    queue->resume();
    drain();
  }

  static std::set<std::string> idsOf(const RDTCOREventSet& events) {
    // Results are compared as sets of IDs because the order of events in a batch is not checked.
    std::set<std::string> ids;
    for (const auto& event : events) ids.insert(event->eventID());
    return ids;
  }

  // home_ belongs to the base class, so it is already built when this initialiser runs.
  fs::path root_ = home_.path() / "root";
  // The store is made when the fixture is built, before SetUp, with a null second argument.
  std::shared_ptr<RDTCORFlatFileStorage> storage_ =
      std::make_shared<RDTCORFlatFileStorage>(root_, nullptr);
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(RDTCORFlatFileStorageTest, StoresEachEventUnderItsNameAndSelectsByNameAlone) {
  // The spaced mapping ID needs encoding in its name. The other target has the same mapping and
  // tier, to show that targets are kept apart. The tier set {1, 4} below selects exactly the
  // telemetry and fast events.
  const auto spaced = makeEvent("ab c/1-x", 1000, 3);
  const auto telemetry = makeEvent("1974", 1000, RDTCOREventQoSTelemetry);
  const auto fast = makeEvent("1974", 1000, RDTCOREventQoSFast);
  const auto otherTarget = makeEvent("ab c/1-x", 1001, 3);
  for (const auto& event : {spaced, telemetry, fast, otherTarget}) {
    const StoreResult result = store(event);
    EXPECT_TRUE(result.written);
    EXPECT_EQ(result.error, nullptr);
  }

  // The expected name is assembled by hand: ID, "-3-", whole expiry seconds, then the encoded
  // mapping ID.
  const std::string spacedName = spaced->eventID() + "-3-" +
                                 std::to_string(RDTCORNameSeconds(spaced->expirationDate())) +
                                 "-ab%20c%2F1-x";
  EXPECT_TRUE(fs::is_regular_file(eventFolder() / spacedName));
  const auto decoded =
      RDTCORUnarchiveFromPath<RDTCOREvent>(kRDTCOREventClassName, eventFolder() / spacedName);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isEqual(*spaced));
  // The file is readable and writable by its owner only: mode 0600 with no group or other bits.
  struct stat info {};
  ASSERT_EQ(::stat((eventFolder() / spacedName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Encoded text is not what clients give, so it matches nothing.
  EXPECT_FALSE(batch(std::make_shared<RDTCORStorageEventSelector>(
                         1000, std::nullopt, std::set<std::string>{"ab%20c%2F1-x"}, std::nullopt))
                   .batchID);
  // Selector arguments are target, event IDs, mapping IDs and tiers, and nullopt means no filter
  // on that field. Because the first selection took nothing, this one gets batch ID 0 and the next
  // gets 1.
  const BatchResult byTier = batch(std::make_shared<RDTCORStorageEventSelector>(
      1000, std::nullopt, std::nullopt, std::set<RDTCOREventQoS>{1, 4}));
  ASSERT_TRUE(byTier.events);
  EXPECT_EQ(idsOf(*byTier.events), (std::set<std::string>{telemetry->eventID(), fast->eventID()}));
  // All three filters must hold at once. The unknown ID adds nothing, and only the spaced event
  // matches its ID, its raw mapping ID and tier 3.
  const BatchResult byMapping = batch(std::make_shared<RDTCORStorageEventSelector>(
      1000, std::set<std::string>{spaced->eventID(), "unknown"}, std::set<std::string>{"ab c/1-x"},
      std::set<RDTCOREventQoS>{3}));
  ASSERT_TRUE(byMapping.events);
  EXPECT_EQ(idsOf(*byMapping.events), std::set<std::string>{spaced->eventID()});
  ASSERT_EQ(byMapping.events->size(), 1u);
  EXPECT_TRUE((*byMapping.events)[0]->isEqual(*spaced));

  // Taken events left the pool for their batch folders; the other target's did not.
  EXPECT_THAT(namesIn(eventFolder()), IsEmpty());
  // Target 1001's event was never selected, so it is still in its pool.
  EXPECT_EQ(namesIn(eventFolder(1001)).size(), 1u);
  // The selection that took nothing left its ID to the next.
  EXPECT_THAT(namesIn(batchFolder()), ElementsAre("1000-0-1900000000", "1000-1-1900000000"));
  EXPECT_THAT(namesIn(batchFolder() / "1000-1-1900000000"), ElementsAre(spacedName));
}

// Each of these is refused before any work is queued: a null event, no payload, a dash in the ID,
// a climbing ID, and a negative tier.
TEST_F(RDTCORFlatFileStorageTest, RefusesMissingAndUnnameableEventsOnTheCallersThread) {
  const auto noPayload = RDTCOREvent::initWithMappingID("1249", 1000);
  const auto dashedID = makeEvent();
  dashedID->setEventID("AB-CD");
  const auto escapingID = makeEvent();
  escapingID->setEventID("../../../escape");
  const auto negativeTier = makeEvent("1249", 1000, -1);
  for (const auto& event :
       {std::shared_ptr<RDTCOREvent>(), noPayload, dashedID, escapingID, negativeTier}) {
    std::optional<StoreResult> result;
    storage_->storeEvent(event, [&](bool written, const platform::ErrorPtr& error) {
      result = StoreResult{written, error};
    });
    // Checked before any drain, so the answer must have come inside storeEvent itself.
    ASSERT_TRUE(result) << "answered before returning";
    EXPECT_FALSE(result->written);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->domain(), "NSInternalInconsistencyException");
    EXPECT_EQ(result->error->code(), -1);
  }
  drain();
  // No bytes anywhere under the temporary home shows that none of the refused events left a file.
  EXPECT_EQ(bytesUnder(home_.path()), 0u);
}

TEST_F(RDTCORFlatFileStorageTest, TheSizeCapAllowsExactlyTwentyMillionBytes) {
  // An event whose archive is exactly 1,000 bytes, and one of 1,001.
  const auto archivedWithPayloadOf = [](std::size_t length) {
    auto event = makeEvent("1249", 1000, 3, std::string(length, 'p'));
    return std::make_pair(event, RDTCORArchiveToPath(event, {})->length());
  };
  std::shared_ptr<RDTCOREvent> thousand;
  std::shared_ptr<RDTCOREvent> thousandAndOne;
  for (std::size_t length = 0; length < 1000 && !(thousand && thousandAndOne); ++length) {
    const auto [event, size] = archivedWithPayloadOf(length);
    if (size == 1000 && !thousand) thousand = event;
    if (size == 1001 && !thousandAndOne) thousandAndOne = event;
  }
  ASSERT_TRUE(thousand && thousandAndOne);

  // The 19,999,000-byte filler sits directly under the root and counts toward the cap. 19,999,000
  // + 1,001 = 20,000,001 must be refused, while 19,999,000 + 1,000 = 20,000,000 must fit.
  fs::create_directories(root_);
  const fs::path filler = root_ / "filler";
  std::ofstream(filler).close();
  fs::resize_file(filler, 19'999'000);

  // A refusal over the cap comes with error code 0 in the store's own domain, reports the event to
  // the delegate as dropped, and writes no file.
  const StoreResult refused = store(thousandAndOne);
  EXPECT_FALSE(refused.written);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->domain(), "RDTCORFlatFileStorage");
  EXPECT_EQ(refused.error->code(), 0);
  EXPECT_EQ(refused.error->localizedFailureReason(), "Storage size limit has been reached.");
  ASSERT_EQ(delegate_->dropped().size(), 1u);
  EXPECT_EQ(delegate_->dropped()[0], thousandAndOne);
  EXPECT_FALSE(fs::exists(pathOf(*thousandAndOne)));

  const StoreResult stored = store(thousand);
  EXPECT_TRUE(stored.written);
  // The total is exactly the cap. The delegate still holds only the one earlier drop.
  EXPECT_EQ(storageSize(), 20'000'000u);
  EXPECT_EQ(delegate_->dropped().size(), 1u);
}

TEST_F(RDTCORFlatFileStorageTest, BatchIDsComeFromTheCounterAndNeverRepeatOnDisk) {
  // Before any batch folder entry exists the answer is nullopt, not an empty set.
  EXPECT_EQ(batchIDs(), std::nullopt) << "no batch folder entries yet";
  const fs::path counter = libraryFolder() / "RDTCORFlatFileStorageBatchIDCounter";

  store(makeEvent());
  const BatchResult first = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
  EXPECT_EQ(first.batchID, 0);
  // Taking a batch writes nothing durable: an upload that gets no answer leaves no trace.
  EXPECT_FALSE(fs::exists(counter));

  const BatchResult empty = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
  // An empty pool gives nullopt for both fields and creates no batch folder.
  EXPECT_EQ(empty.batchID, std::nullopt);
  EXPECT_EQ(empty.events, std::nullopt);
  EXPECT_THAT(namesIn(batchFolder()), ElementsAre("1000-0-1900000000"));

  // 0 is on disk, so the next batch skips it.
  store(makeEvent("1974", 1001));
  EXPECT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1001)).batchID, 1);
  EXPECT_EQ(batchIDs(1000), (std::set<std::int64_t>{0}));
  EXPECT_EQ(batchIDs(1001), (std::set<std::int64_t>{1}));
  EXPECT_EQ(batchIDs(1003), std::set<std::int64_t>{});

  // Events that come back leave the counter alone, and their ID is free again; events deleted
  // with their batch have left for good, and the counter moves past it.
  removeBatch(1, false);
  EXPECT_FALSE(fs::exists(counter));
  EXPECT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1001)).batchID, 1);
  removeBatch(1, true);
  EXPECT_EQ(readFile(counter), std::string("\x02\0\0\0", 4));
  store(makeEvent("1974", 1001));
  EXPECT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1001)).batchID, 2);

  // A damaged or reset counter starts again from 0 but skips the IDs of batches on disk (0 and
  // 2 now): removing one of two same-numbered batches would take the other's events along.
  struct Case {
    std::string counterBytes;
    std::int64_t expectedID;
  };
  // Invalid counters (empty, one byte, a negative value, five bytes) and a zero counter start at
  // 0. Because 0 is taken they give 1. A counter of 2 hits the batch on disk and gives 3.
  const std::vector<Case> cases = {
      {std::string(), 1},
      {std::string("\x05", 1), 1},
      {std::string("\xFF\xFF\xFF\xFF", 4), 1},
      {std::string("\x00\x00\x00\x00", 4), 1},
      {std::string("\x02\x00\x00\x00", 4), 3},
      {std::string("\x07\x00\x00\x00\x00", 5), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counterBytes.size());
    writeFile(counter, c.counterBytes);
    store(makeEvent());
    const BatchResult taken = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
    EXPECT_EQ(taken.batchID, c.expectedID);
    // Taking the batch leaves the counter bytes as the case wrote them. Only the deleting removal
    // below writes it, with expectedID + 1: for example, 3 is written as 4.
    EXPECT_EQ(readFile(counter), c.counterBytes);
    removeBatch(c.expectedID, true);
    EXPECT_EQ(RDTCORBatchIDCounterFromData(Data::fromString(readFile(counter))), c.expectedID + 1);
  }
  // The largest ID wraps to 0, which is free again once its batch is gone.
  removeBatch(0, true);
  writeFile(counter, std::string("\xFF\xFF\xFF\x7F", 4));
  store(makeEvent());
  EXPECT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000)).batchID,
            std::numeric_limits<std::int32_t>::max());
  removeBatch(std::numeric_limits<std::int32_t>::max(), true);
  EXPECT_EQ(readFile(counter), std::string("\0\0\0\0", 4));
}

TEST_F(RDTCORFlatFileStorageTest, RemovingABatchDeletesOrReturnsItsEvents) {
  const auto a = makeEvent();
  const auto b = makeEvent();
  store(a);
  store(b);
  // These names are the two pool files, and the returns below are compared against them.
  const std::vector<std::string> poolNames = namesIn(eventFolder());
  ASSERT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000)).batchID, 0);
  const std::uint64_t sizeWithEvents = storageSize();

  removeBatch(0, false);
  EXPECT_EQ(namesIn(eventFolder()), poolNames);
  EXPECT_THAT(namesIn(batchFolder()), IsEmpty());
  // The size is unchanged because the events moved between folders and were not copied.
  EXPECT_EQ(storageSize(), sizeWithEvents);

  // The returned batch's ID is free again.
  ASSERT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000)).batchID, 0);
  removeBatch(0, true);
  EXPECT_THAT(namesIn(eventFolder()), IsEmpty());
  EXPECT_THAT(namesIn(batchFolder()), IsEmpty());
  EXPECT_EQ(storageSize(), bytesUnder(root_));

  // The events' folder gone meanwhile is made again for them.
  store(a);
  // The ID is 1 because the deleting removal above left the counter at 1.
  ASSERT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000)).batchID, 1);
  fs::remove_all(eventFolder());
  removeBatch(1, false);
  EXPECT_EQ(namesIn(eventFolder()).size(), 1u);

  // A copy whose name is already back in the pool is the same event: the batch's copy goes.
  ASSERT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000)).batchID, 1);
  store(a);
  removeBatch(1, false);
  EXPECT_EQ(namesIn(eventFolder()).size(), 1u);
  EXPECT_THAT(namesIn(batchFolder()), IsEmpty());
}

// The pool is listed by entry type and its files read and moved through an open folder:
// folders stay out of a batch whatever their names, a link counts as the file it names and
// moves as a link, and every event goes back under its own name.
TEST_F(RDTCORFlatFileStorageTest, ABatchTakesFilesAndLinksButNoFolderFromThePool) {
  const auto stored = makeEvent();
  store(stored);
  const auto elsewhere = makeEvent();
  const fs::path outside = root_ / "outside-event";
  // The second event's archive lives outside the store, and the pool holds only a link to it under
  // the event's own name. The folder has a valid event name but holds a plain file.
  writeFile(outside, RDTCORArchiveToPath(elsewhere, {})->toString());
  const std::string linked = pathOf(*elsewhere).filename().string();
  fs::create_symlink(outside, eventFolder() / linked);
  const std::string folder = "folder-3-1900000000-1249";
  writeFile(eventFolder() / folder / "inside", "x");

  // The batch holds both events, the one read through the link included. Only the folder stays in
  // the pool, and the link reaches the batch folder still as a link.
  const BatchResult taken = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
  ASSERT_EQ(taken.batchID, 0);
  ASSERT_TRUE(taken.events);
  std::set<std::string> ids;
  for (const auto& event : *taken.events) ids.insert(event->eventID());
  EXPECT_EQ(ids, (std::set<std::string>{stored->eventID(), elsewhere->eventID()}));
  EXPECT_THAT(namesIn(eventFolder()), ElementsAre(folder));
  const auto batches = namesIn(batchFolder());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(batchFolder() / batches[0] / linked));

  removeBatch(0, false);
  // On return, all three names are back in the pool, and the link is still a link rather than a
  // copy of its target.
  EXPECT_THAT(namesIn(eventFolder()),
              UnorderedElementsAre(pathOf(*stored).filename().string(), linked, folder));
  EXPECT_TRUE(fs::is_symlink(eventFolder() / linked));
  EXPECT_THAT(namesIn(batchFolder()), IsEmpty());
}

// A kill after the service's answer and before the removal uploads the batch again at the
// next start; the removal does not wait for the writes queued meanwhile.
TEST_F(RDTCORFlatFileStorageTest, ASentBatchIsRemovedAheadOfQueuedWrites) {
  // Both forms of removal are tried: the promise form and the completion form.
  for (const bool asPromise : {false, true}) {
    SCOPED_TRACE(asPromise ? "as a promise" : "with a completion");
    store(makeEvent());
    store(makeEvent());
    const BatchResult taken = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
    ASSERT_TRUE(taken.batchID);
    const fs::path batchPath =
        batchFolder() / ("1000-" + std::to_string(*taken.batchID) + "-1900000000");
    ASSERT_TRUE(fs::exists(batchPath));

    // Held, as behind a slow write, while events keep coming and the answer arrives.
    const platform::QueuePtr& queue = storage_->storageQueue();
    // While the queue is held, three writes are queued before the removal. Each write's completion
    // records whether the batch folder still exists, and all false shows the removal ran before
    // them.
    queue->suspend();
    std::vector<bool> batchThereAtWrite;
    std::vector<std::shared_ptr<RDTCOREvent>> arriving;
    for (int i = 0; i < 3; ++i) {
      arriving.push_back(makeEvent());
      storage_->storeEvent(arriving.back(), [&](bool written, const platform::ErrorPtr&) {
        EXPECT_TRUE(written);
        batchThereAtWrite.push_back(fs::exists(batchPath));
      });
    }
    bool removed = false;
    if (asPromise) {
      // Draining the store's queue does not run this continuation, so the main queue is pumped
      // below until it has set the flag.
      storage_->removeBatchWithID(*taken.batchID, true)->then([&](const ZBLObject&) {
        removed = true;
        return ZBLObject::null();
      });
    } else {
      storage_->removeBatchWithID(*taken.batchID, true, [&] { removed = true; });
    }
    queue->resume();
    drain();
    if (asPromise) {
      EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return removed; }));
    }

    EXPECT_TRUE(removed);
    EXPECT_EQ(batchThereAtWrite, std::vector<bool>(3, false));
    EXPECT_FALSE(fs::exists(batchPath));
    for (const auto& event : arriving) EXPECT_TRUE(fs::exists(pathOf(*event)));
    EXPECT_EQ(namesIn(eventFolder()).size(), 3u);
    // The pool is cleared so that the next pass starts with only its own two events. Batch IDs go
    // on from the counter.
    fs::remove_all(eventFolder());
  }
}

TEST_F(RDTCORFlatFileStorageTest, EventsThatCannotMoveAreNeitherLostNorCountedTwice) {
  const auto a = makeEvent();
  const auto b = makeEvent();
  store(a);
  store(b);
  const std::vector<std::string> poolNames = namesIn(eventFolder());

  // No batch folder can be made: nothing moves, so nothing is in a batch.
  const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec;
  const auto readWrite = fs::perms::owner_all;
  fs::create_directories(batchFolder());
  fs::permissions(batchFolder(), readOnly);
  // Starting from non-empty values shows that the completion ran and replaced them with nullopt.
  BatchResult blocked{0, RDTCOREventSet()};
  runQueuedWorkWithoutReadPrivilege([&] {
    storage_->batchWithEventSelector(
        RDTCORStorageEventSelector::eventSelectorForTarget(1000),
        Date::fromTimeIntervalSince1970(1'900'000'000),
        [&](std::optional<std::int64_t> batchID, std::optional<RDTCOREventSet> events) {
          blocked = {batchID, std::move(events)};
        });
  });
  EXPECT_EQ(blocked.batchID, std::nullopt);
  EXPECT_EQ(blocked.events, std::nullopt);
  EXPECT_EQ(namesIn(eventFolder()), poolNames);
  fs::permissions(batchFolder(), readWrite);

  // Events that cannot go back keep their batch folder, to be tried again later.
  const BatchResult taken = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
  ASSERT_TRUE(taken.batchID);
  // With the pool read-only, the events cannot be moved back, so the return fails. A null
  // completion is passed.
  fs::permissions(eventFolder(), readOnly);
  runQueuedWorkWithoutReadPrivilege(
      [&] { storage_->removeBatchWithID(*taken.batchID, false, nullptr); });
  const std::string batchName = "1000-" + std::to_string(*taken.batchID) + "-1900000000";
  // Both events stay in their batch folder, and the ID is still listed, so a later removal can
  // retry.
  EXPECT_EQ(namesIn(batchFolder() / batchName), poolNames);
  EXPECT_EQ(batchIDs(), std::set<std::int64_t>{*taken.batchID});

  fs::permissions(eventFolder(), readWrite);
  removeBatch(*taken.batchID, false);
  EXPECT_EQ(namesIn(eventFolder()), poolNames);
  EXPECT_THAT(namesIn(batchFolder()), IsEmpty());
}

TEST_F(RDTCORFlatFileStorageTest, SelectAllTakesUnparsableNamesButNotHiddenOnes) {
  const auto event = makeEvent();
  const Data archive = *RDTCORArchiveToPath(event, {});
  // Four pool entries: an event archive under a name that does not parse, a hidden name, bytes
  // that are no archive under a valid name, and a folder with a valid name.
  writeFile(eventFolder() / "not-an-event", archive.toString());
  writeFile(eventFolder() / ".hidden-3-1-1249", archive.toString());
  writeFile(eventFolder() / "corrupt-3-1900000000-1249", "not an archive");
  fs::create_directories(eventFolder() / "folder-3-1900000000-1249");

  // Under the tier-3 filter, the unparsable name cannot match, the hidden name and the folder are
  // skipped, and the corrupt file matches but does not decode, so it is deleted and no batch is
  // made.
  EXPECT_FALSE(batch(std::make_shared<RDTCORStorageEventSelector>(1000, std::nullopt, std::nullopt,
                                                                  std::set<RDTCOREventQoS>{3}))
                   .batchID)
      << "the corrupt file is deleted and nothing else matches";
  EXPECT_FALSE(fs::exists(eventFolder() / "corrupt-3-1900000000-1249"));

  // With no filter, the archive under the unparsable name is taken as an event. The hidden file
  // and the folder stay.
  const BatchResult all = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
  ASSERT_TRUE(all.events);
  ASSERT_EQ(all.events->size(), 1u);
  EXPECT_EQ((*all.events)[0]->eventID(), event->eventID());
  EXPECT_THAT(namesIn(eventFolder()), ElementsAre(".hidden-3-1-1249", "folder-3-1900000000-1249"));
}

TEST_F(RDTCORFlatFileStorageTest, AnEventThatCannotBeReadWaitsInThePoolForALaterBatch) {
  const auto readable = makeEvent();
  const auto unreadable = makeEvent();
  store(readable);
  store(unreadable);
  writeFile(eventFolder() / "corrupt-3-1900000000-1249", "not an archive");
  // With mode none, the file cannot be opened, which only bites because the batch below runs
  // without the read privilege.
  fs::permissions(pathOf(*unreadable), fs::perms::none);

  BatchResult first;
  runQueuedWorkWithoutReadPrivilege([&] {
    storage_->batchWithEventSelector(
        RDTCORStorageEventSelector::eventSelectorForTarget(1000),
        Date::fromTimeIntervalSince1970(1'900'000'000),
        [&](std::optional<std::int64_t> batchID, std::optional<RDTCOREventSet> events) {
          first = {batchID, std::move(events)};
        });
  });
  ASSERT_TRUE(first.events);
  EXPECT_EQ(idsOf(*first.events), std::set<std::string>{readable->eventID()});
  // Bytes that were read and are no event go; the event that could not be read stays.
  EXPECT_THAT(namesIn(eventFolder()), ElementsAre(pathOf(*unreadable).filename().string()));

  // Once the file is readable again, the next batch takes it and the pool is empty.
  fs::permissions(pathOf(*unreadable), fs::perms::owner_read | fs::perms::owner_write);
  const BatchResult second = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
  ASSERT_TRUE(second.events);
  EXPECT_EQ(idsOf(*second.events), std::set<std::string>{unreadable->eventID()});
  EXPECT_THAT(namesIn(eventFolder()), IsEmpty());
}

TEST_F(RDTCORFlatFileStorageTest, AnExpiredEventThatCannotBeReadIsSweptOnceItCanBeReported) {
  // The clock is fixed at 1'700'000'000, and the event expired one second earlier.
  ManualClockScope clock(Date::fromTimeIntervalSince1970(1'700'000'000));
  const auto expired = makeEvent();
  expired->setExpirationDate(Date::fromTimeIntervalSince1970(1'699'999'999));
  store(expired);
  fs::permissions(pathOf(*expired), fs::perms::none);

  // The sweep cannot read the expired file, so it keeps the file and reports nothing.
  runQueuedWorkWithoutReadPrivilege([&] { storage_->checkForExpirations(); });
  EXPECT_THAT(namesIn(eventFolder()), ElementsAre(pathOf(*expired).filename().string()));
  EXPECT_THAT(delegate_->expired(), IsEmpty());

  fs::permissions(pathOf(*expired), fs::perms::owner_read | fs::perms::owner_write);
  // Now readable, the same file is removed and reported once, in a single delegate call.
  storage_->checkForExpirations();
  drain();
  EXPECT_THAT(namesIn(eventFolder()), IsEmpty());
  ASSERT_EQ(delegate_->expired().size(), 1u);
  EXPECT_EQ(idsOf(delegate_->expired()[0]), std::set<std::string>{expired->eventID()});
}

TEST_F(RDTCORFlatFileStorageTest, TheSweepDropsExpiredEventsAndDissolvesExpiredBatches) {
  ManualClockScope clock(Date::fromTimeIntervalSince1970(1'700'000'000));
  const auto expired = makeEvent();
  expired->setExpirationDate(Date::fromTimeIntervalSince1970(1'699'999'999));
  const auto fresh = makeEvent();
  const auto batched = makeEvent();
  store(batched);
  // The batch expiry of 1'699'999'000 is already past at 1'700'000'000, so the sweep dissolves the
  // batch.
  ASSERT_EQ(batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000),
                  Date::fromTimeIntervalSince1970(1'699'999'000))
                .batchID,
            0);
  store(expired);
  store(fresh);
  // The unreadable file's name carries expiry 1000, which is long past. The four-part batch folder
  // name has expiry 100.
  writeFile(eventFolder() / "UNREADABLE-3-1000-1249", "not an archive");
  writeFile(batchFolder() / "1000-7-100-x" / "inside", "kept");

  storage_->checkForExpirations();
  drain();

  // The expired event and the bad file are gone, and the batched event is back in the pool under
  // its name, not deleted. The delegate hears only of the expired event.
  EXPECT_THAT(namesIn(eventFolder()), UnorderedElementsAre(pathOf(*fresh).filename().string(),
                                                           pathOf(*batched).filename().string()));
  EXPECT_THAT(namesIn(batchFolder()), ElementsAre("1000-7-100-x"));
  ASSERT_EQ(delegate_->expired().size(), 1u);
  EXPECT_EQ(idsOf(delegate_->expired()[0]), std::set<std::string>{expired->eventID()});
  EXPECT_EQ(storageSize(), bytesUnder(root_));

  // A batch name with a fourth part belongs to no batch operation.
  EXPECT_EQ(batchIDs(), std::set<std::int64_t>{});
  removeBatch(7, true);
  EXPECT_TRUE(fs::exists(batchFolder() / "1000-7-100-x" / "inside"));

  // Nothing expired: the delegate hears nothing.
  storage_->checkForExpirations();
  drain();
  EXPECT_EQ(delegate_->expired().size(), 1u);
}

// The upload timer asks for a sweep at every firing, and a sweep reads every file of the store:
// one is made only once something held may have expired (the earliest expiry the last sweep
// found, lowered by what was stored, batched or given back by a batch since).
TEST_F(RDTCORFlatFileStorageTest, TheSweepLooksOnlyOnceSomethingHeldMayHaveExpired) {
  ManualClockScope clock(Date::fromTimeIntervalSince1970(1'700'000'000));
  // A sweep is detected by its debug log line, so the capture is taken at debug level around each
  // check.
  const auto swept = [&] {
    transport_testing::LogCapture log(RDTCORLoggingLevelDebug);
    storage_->checkForExpirations();
    drain();
    return log.contains("Checking for expired events and batches");
  };
  const auto later = makeEvent("later");
  later->setExpirationDate(Date::fromTimeIntervalSince1970(1'700'000'100));
  store(later);
  // The first check always looks. After it, the earliest expiry is 1'700'000'100, so an immediate
  // second check does not.
  EXPECT_TRUE(swept()) << "never looked";
  EXPECT_FALSE(swept());

  const auto sooner = makeEvent("sooner");
  sooner->setExpirationDate(Date::fromTimeIntervalSince1970(1'700'000'050));
  store(sooner);
  // At exactly 1'700'000'050 the event has not expired. One second later it has, and the sweep
  // removes it.
  clock.clock().setNow(Date::fromTimeIntervalSince1970(1'700'000'050));
  EXPECT_FALSE(swept()) << "expired only after its expiry";
  clock.clock().setNow(Date::fromTimeIntervalSince1970(1'700'000'051));
  EXPECT_TRUE(swept());
  EXPECT_THAT(namesIn(eventFolder()), ElementsAre(pathOf(*later).filename().string()));
  EXPECT_FALSE(swept());

  // The batch takes "later" and its expiry of 1'700'000'060 lowers the next due time, so at 061
  // the sweep dissolves the batch and "later" returns.
  const BatchResult taken = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000),
                                  Date::fromTimeIntervalSince1970(1'700'000'060));
  ASSERT_TRUE(taken.batchID);
  EXPECT_FALSE(swept());
  clock.clock().setNow(Date::fromTimeIntervalSince1970(1'700'000'061));
  EXPECT_TRUE(swept()) << "the batch expired";
  EXPECT_THAT(namesIn(eventFolder()), ElementsAre(pathOf(*later).filename().string()));
  EXPECT_FALSE(swept());

  // A sweep sees only a batch's own expiry, not its events'. Those it gives back (an upload
  // that failed) bring the expiries their names carry: no sweep until one of them is due.
  const BatchResult again = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000),
                                  Date::fromTimeIntervalSince1970(1'700'000'500));
  ASSERT_TRUE(again.batchID);
  const auto soon = makeEvent("soon");
  soon->setExpirationDate(Date::fromTimeIntervalSince1970(1'700'000'070));
  store(soon);
  clock.clock().setNow(Date::fromTimeIntervalSince1970(1'700'000'071));
  EXPECT_TRUE(swept());
  EXPECT_THAT(namesIn(eventFolder()), IsEmpty());
  removeBatch(*again.batchID, false);
  EXPECT_THAT(namesIn(eventFolder()), ElementsAre(pathOf(*later).filename().string()));
  // The return brings the name's 1'700'000'100 back into account: nothing is due at 071, but at
  // 101 the sweep removes "later".
  EXPECT_FALSE(swept()) << "what came back expires later";
  clock.clock().setNow(Date::fromTimeIntervalSince1970(1'700'000'101));
  EXPECT_TRUE(swept()) << "what came back has expired";
  EXPECT_THAT(namesIn(eventFolder()), IsEmpty());
  EXPECT_FALSE(swept());
}

// Entries no filtered batch would take and that never expire would stay for good.
TEST_F(RDTCORFlatFileStorageTest, TheSweepRemovesWhatIsNoEventFileFromTheTargetFolders) {
  const auto kept = makeEvent();
  store(kept);
  const std::string archive = RDTCORArchiveToPath(makeEvent(), {})->toString();
  // Each of these is an entry the sweep must remove: no dashes, an empty ID, a non-numeric tier,
  // empty seconds, a bad escape, letters in the seconds, too few parts, a link (even one to a
  // valid event), and a folder.
  const std::vector<std::string> stray = {
      "notanevent",      "-3-1900000000-1249",       "ID-x-1900000000-1249",
      "ID-3--1249",      "ID-3-1900000000-12%4",     "ID-3-19000000OO-1249",
      "ID-3-1900000000", "linked-3-1900000000-1249", "folder-3-1900000000-1249"};
  for (const std::string& name : stray) {
    if (name.starts_with("linked")) {
      fs::create_symlink(pathOf(*kept), eventFolder() / name);
    } else if (name.starts_with("folder")) {
      writeFile(eventFolder() / name / "inside", archive);
    } else {
      writeFile(eventFolder() / name, archive);
    }
  }
  // Writers' temporary files (of another process, perhaps) and what is outside the target
  // folders stay.
  writeFile(eventFolder() / ".writing-3-1-1249", archive);
  writeFile(eventFolder(1003) / "another-target", archive);
  writeFile(storeFolder() / "rdt_event_data" / "notatarget", archive);

  // Captured at the default level, the sweep logs exactly one line.
  transport_testing::LogCapture log;
  storage_->checkForExpirations();
  drain();

  EXPECT_THAT(namesIn(eventFolder()),
              UnorderedElementsAre(pathOf(*kept).filename().string(), ".writing-3-1-1249"));
  EXPECT_THAT(namesIn(eventFolder(1003)), IsEmpty());
  EXPECT_TRUE(fs::exists(storeFolder() / "rdt_event_data" / "notatarget"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Nine stray entries in target 1000 plus "another-target" in target 1003 make the ten removed.
  // The dot-named file and the non-numeric folder under rdt_event_data stay.
  EXPECT_NE(lines[0].find("removed 10 entries that are not event files"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(delegate_->expired().empty());
  EXPECT_EQ(storageSize(), bytesUnder(root_));
}

TEST_F(RDTCORFlatFileStorageTest, AFileWhereAStoreFolderBelongsIsSetAsideAndTheFolderMadeAgain) {
  ManualClockScope clock(Date::fromTimeIntervalSince1970(1'700'000'000));
  const std::string suffix = ".damaged-20231114T221320Z";
  // Each of these store folders is tried in turn, from the store root down to one target's pool,
  // with a plain file in its place.
  const std::vector<fs::path> folders = {storeFolder(), storeFolder() / "rdt_event_data",
                                         batchFolder(), libraryFolder(), eventFolder()};
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    // Clearing the root each time leaves only this pass's blocking file.
    fs::remove_all(root_);
    writeFile(folder, "in the way");

    std::vector<std::string> lines;
    {
      transport_testing::LogCapture log;
      const auto event = makeEvent();
      EXPECT_TRUE(store(event).written);
      const BatchResult taken = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
      ASSERT_TRUE(taken.batchID);
      removeBatch(*taken.batchID, false);
      EXPECT_TRUE(fs::exists(pathOf(*event)));
      lines = log.lines();
    }
    EXPECT_TRUE(fs::is_directory(folder));
    // The blocking file keeps its contents under the set-aside name, and the folder is made in its
    // place.
    EXPECT_EQ(readFile(folder.string() + suffix), "in the way");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("set aside as " + folder.string() + suffix), std::string::npos)
        << lines[0];
  }

  // A name taken by an earlier set-aside file is not replaced.
  writeFile(eventFolder(1001), "second");
  writeFile(eventFolder(1001).string() + suffix, "first");
  EXPECT_TRUE(store(makeEvent("1249", 1001)).written);
  EXPECT_EQ(readFile(eventFolder(1001).string() + suffix), "first");
  EXPECT_EQ(readFile(eventFolder(1001).string() + suffix + "-2"), "second");
}

TEST_F(RDTCORFlatFileStorageTest, NoBatchOrSweepReportReadsMoreThanTheCapAtOnce) {
  // Two events of 10,500,000 bytes each, put into the pool past the cap by something else.
  ManualClockScope clock(Date::fromTimeIntervalSince1970(1'700'000'000));
  std::vector<std::shared_ptr<RDTCOREvent>> large;
  // Each archive holds 10,500,000 bytes of payload, so the two together exceed the 20,000,000-byte
  // cap. They are written directly, bypassing the store's cap check.
  for (int i = 0; i < 2; ++i) {
    auto event = makeEvent("1249", 1000, 3, std::string(10'500'000, 'x'));
    event->setExpirationDate(Date::fromTimeIntervalSince1970(1'800'000'000));
    writeFile(pathOf(*event), RDTCORArchiveToPath(event, {})->toString());
    large.push_back(std::move(event));
  }
  // A single batch reads only one of them. The other stays in the pool.
  const BatchResult first = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1000));
  ASSERT_TRUE(first.events);
  EXPECT_EQ(first.events->size(), 1u);
  EXPECT_EQ(namesIn(eventFolder()).size(), 1u) << "the other waits in the pool";
  removeBatch(*first.batchID, false);

  // At 1'900'000'000 both have passed their 1'800'000'000 expiry. The sweep reports them in two
  // calls that together hold two events.
  clock.clock().setNow(Date::fromTimeIntervalSince1970(1'900'000'000));
  storage_->checkForExpirations();
  drain();
  ASSERT_EQ(delegate_->expired().size(), 2u);
  EXPECT_EQ(delegate_->expired()[0].size() + delegate_->expired()[1].size(), 2u);
  EXPECT_THAT(namesIn(eventFolder()), IsEmpty());
}

TEST_F(RDTCORFlatFileStorageTest, HasEventsCountsAnyEntryOfTheTargetFolder) {
  const auto hasEvents = [&](RDTCORTarget target) {
    std::optional<bool> answer;
    storage_->hasEventsForTarget(target, [&](bool value) { answer = value; });
    drain();
    return answer;
  };
  // Asking creates the target's folder even when the answer is false.
  EXPECT_EQ(hasEvents(1000), false);
  EXPECT_TRUE(fs::is_directory(eventFolder()));
  // A single hidden entry is enough for true, although batches skip it.
  writeFile(eventFolder() / ".hidden", "x");
  EXPECT_EQ(hasEvents(1000), true);
  store(makeEvent("1974", 1001));
  EXPECT_EQ(hasEvents(1001), true);
  EXPECT_EQ(hasEvents(1002), false);
}

// An event handed over with a committing path is written under its hidden pending name, with
// the record of the path, before the completion runs; once the completion has returned it is
// kept under its own name if the completion removed the path, and dropped if the path is still
// there (what it holds is handed over again later), nothing of the hand-over left either way.
TEST_F(RDTCORFlatFileStorageTest, AHandedOverEventIsKeptOnlyIfItsCompletionRemovedThePath) {
  for (const bool removesThePath : {true, false}) {
    SCOPED_TRACE(removesThePath ? "the path removed" : "the path left");
    // Each pass starts with an empty root and a new store. The fixture's delegate is not attached
    // to this store.
    fs::remove_all(root_);
    storage_ = std::make_shared<RDTCORFlatFileStorage>(root_, nullptr);
    const fs::path report = home_.path() / "prepared" / "0123abcd";
    fs::create_directories(report);
    const auto event = makeEvent("1206", 1002, RDTCOREventQoSFast);
    event->setCommittingPath(report.string());
    const std::string name = pathOf(*event).filename().string();

    std::vector<std::string> seenByTheCompletion;
    fs::path recorded;
    StoreResult result;
    // Inside the completion, the folder holds only the commit record (a link to the report path)
    // and the pending file. Sorted, ".commit" comes before ".pending".
    storage_->storeEvent(event, [&](bool written, const platform::ErrorPtr& error) {
      result = {written, error};
      seenByTheCompletion = namesIn(eventFolder(1002));
      std::error_code ec;
      recorded = fs::read_symlink(eventFolder(1002) / RDTCORCommitRecordName(name), ec);
      // Decoded as it was written, under its pending name.
      EXPECT_TRUE(RDTCORUnarchiveFromPath<RDTCOREvent>(
          kRDTCOREventClassName, eventFolder(1002) / RDTCORPendingEventFileName(name)));
      // Removing the report here decides the outcome once the completion returns.
      if (removesThePath) fs::remove_all(report);
    });
    drain();

    EXPECT_TRUE(result.written);
    EXPECT_EQ(result.error, nullptr);
    EXPECT_THAT(seenByTheCompletion,
                ElementsAre(RDTCORCommitRecordName(name), RDTCORPendingEventFileName(name)));
    EXPECT_EQ(recorded, report);
    if (removesThePath) {
      EXPECT_THAT(namesIn(eventFolder(1002)), ElementsAre(name));
      const BatchResult taken = batch(RDTCORStorageEventSelector::eventSelectorForTarget(1002));
      ASSERT_TRUE(taken.events);
      ASSERT_EQ(taken.events->size(), 1u);
      EXPECT_TRUE((*taken.events)[0]->isEqual(*event));
    } else {
      // The path was left, so the event is dropped with nothing of the hand-over remaining, and
      // the report folder is untouched.
      EXPECT_THAT(namesIn(eventFolder(1002)), IsEmpty());
      EXPECT_TRUE(fs::is_directory(report));
    }
    // Afterwards, the store's count matches the visible files in both passes.
    EXPECT_EQ(storageSize(), bytesUnder(root_));
  }
}

// What a run that ended in the middle of a hand-over left is settled by the next store's first
// work, before anything can be selected: a pending event whose committing path is gone is kept
// under its name, one whose path is still there is dropped, and one whose record is missing or
// no path the store could have written is set aside, neither sent nor deleted. Records without
// their pending event go (a garbled one with its event set aside). A path that cannot be examined
// now leaves the pair for a later start, meanwhile hidden from every selection, the size count and
// the sweep.
TEST_F(RDTCORFlatFileStorageTest, AnEarlierRunsPendingEventsAreSettledBeforeAnythingElse) {
  ManualClockScope clock(Date::fromTimeIntervalSince1970(1'700'000'000));
  // Record cases: a link to an existing path, a link to a missing one, no record, a relative or
  // climbing link, a plain file, and a path whose lookup fails. Outcomes: kept, dropped, set
  // aside, or left for later.
  enum class Record { PathThere, PathGone, Missing, Relative, ClimbsUp, PlainFile, Unexaminable };
  enum class Outcome { Kept, Dropped, SetAside, Left };
  const struct Case {
    const char* label;
    Record record;
    Outcome outcome;
    bool pendingIsAFolder = false;
  } cases[] = {
      {"path still there", Record::PathThere, Outcome::Dropped},
      {"path gone", Record::PathGone, Outcome::Kept},
      {"record missing", Record::Missing, Outcome::SetAside},
      {"record relative", Record::Relative, Outcome::SetAside},
      {"record climbing up", Record::ClimbsUp, Outcome::SetAside},
      {"record a plain file", Record::PlainFile, Outcome::SetAside},
      {"pending event a folder", Record::PathGone, Outcome::SetAside, true},
      {"path that cannot be examined", Record::Unexaminable, Outcome::Left},
  };
  const fs::path report = home_.path() / "prepared" / "0123abcd";
  const fs::path loop = home_.path() / "loop";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    fs::remove_all(report.parent_path());
    fs::remove(loop);
    auto event = makeEvent("1206", 1002, RDTCOREventQoSFast);
    // Already expired: a pending event is never swept.
    event->setExpirationDate(Date::fromTimeIntervalSince1970(1'600'000'000));
    const std::string name = pathOf(*event).filename().string();
    const fs::path pending = eventFolder(1002) / RDTCORPendingEventFileName(name);
    const fs::path record = eventFolder(1002) / RDTCORCommitRecordName(name);
    if (c.pendingIsAFolder) {
      fs::create_directories(pending);
    } else {
      writeFile(pending, RDTCORArchiveToPath(event, {})->toString());
    }
    switch (c.record) {
    case Record::PathThere:
      fs::create_directories(report);
      fs::create_symlink(report, record);
      break;
    case Record::PathGone:
      fs::create_symlink(report, record);
      break;
    case Record::Missing:
      break;
    case Record::Relative:
      fs::create_symlink("prepared/0123abcd", record);
      break;
    case Record::ClimbsUp:
      fs::create_symlink(report.string() + "/../0123abcd", record);
      break;
    case Record::PlainFile:
      writeFile(record, report.string());
      break;
    case Record::Unexaminable:
      // Looking the path up fails with ELOOP.
      fs::create_symlink(loop, loop);
      fs::create_symlink(loop / "0123abcd", record);
      break;
    }
    // A record whose pending event was never written, of another event.
    const std::string orphan = RDTCORCommitRecordName("DEF-4-1900000000-1206");
    fs::create_symlink(report, eventFolder(1002) / orphan);
    // A new store on the prepared root, so settling is its first work and runs before the batch
    // request below.
    auto store = std::make_shared<RDTCORFlatFileStorage>(root_, nullptr);
    store->setDelegate(delegate_);

    transport_testing::LogCapture log;
    BatchResult taken;
    store->batchWithEventSelector(
        RDTCORStorageEventSelector::eventSelectorForTarget(1002),
        Date::fromTimeIntervalSince1970(1'900'000'000),
        [&](std::optional<std::int64_t> batchID, std::optional<RDTCOREventSet> events) {
          taken = {batchID, std::move(events)};
        });
    // This store is not storage_, so drain() would wait on the wrong queue.
    store->storageQueue()->sync([] {});

    std::vector<std::string> left = namesIn(eventFolder(1002));
    switch (c.outcome) {
    case Outcome::Kept:
      ASSERT_TRUE(taken.events);
      ASSERT_EQ(taken.events->size(), 1u);
      EXPECT_EQ((*taken.events)[0]->eventID(), event->eventID());
      EXPECT_THAT(left, IsEmpty());
      break;
    case Outcome::Dropped:
      EXPECT_FALSE(taken.batchID);
      EXPECT_THAT(left, IsEmpty());
      EXPECT_TRUE(fs::is_directory(report)) << "the path is never touched";
      break;
    // The pending file is renamed with a ".damaged-" suffix, its record goes too, and one log line
    // names the set-aside file.
    case Outcome::SetAside: {
      EXPECT_FALSE(taken.batchID);
      // The record, if any, went with it.
      ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
      EXPECT_TRUE(left[0].starts_with(pending.filename().string() + ".damaged-")) << left[0];
      const auto lines = log.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("has no readable record of what commits it; it was set aside as"),
                std::string::npos)
          << lines[0];
      break;
    }
    // Both files stay under their hidden names. Even after a sweep the expired pending event stays
    // unreported, and the size equals bytesUnder, which skips dot names.
    case Outcome::Left:
      EXPECT_FALSE(taken.batchID);
      EXPECT_THAT(left, ElementsAre(record.filename().string(), pending.filename().string()));
      store->checkForExpirations();
      store->storageQueue()->sync([] {});
      EXPECT_TRUE(fs::exists(pending));
      EXPECT_TRUE(delegate_->expired().empty());
      std::uint64_t size = 0;
      store->storageSizeWithCallback([&](std::uint64_t s) { size = s; });
      store->storageQueue()->sync([] {});
      EXPECT_EQ(size, bytesUnder(root_));
      break;
    }
    // symlink_status does not follow the link, so even a dangling orphan record would be seen
    // here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(eventFolder(1002) / orphan)));
  }
}

TEST_F(RDTCORFlatFileStorageTest, LibraryDataIsKeptReadRemovedAndCountedOnce) {
  // The third argument is null, so this only reads.
  const auto fetch = [&](const std::string& key) {
    std::pair<std::optional<Data>, platform::ErrorPtr> result;
    storage_->libraryDataForKey(
        key,
        [&](const std::optional<Data>& data, const platform::ErrorPtr& error) {
          result = {data, error};
        },
        nullptr);
    drain();
    return result;
  };
  const auto storeData = [&](const std::string& bytes, const std::string& key) {
    std::optional<platform::ErrorPtr> result;
    storage_->storeLibraryData(Data::fromString(bytes), key,
                               [&](const platform::ErrorPtr& error) { result = error; });
    drain();
    return result;
  };

  // A missing key answers with no data and a no-such-file error.
  const auto missing = fetch("key");
  EXPECT_EQ(missing.first, std::nullopt);
  ASSERT_TRUE(missing.second);
  EXPECT_EQ(missing.second->code(), platform::kFileReadNoSuchFileError);

  // Empty data is refused before any work is queued.
  std::optional<platform::ErrorPtr> refused;
  storage_->storeLibraryData(Data(), "key",
                             [&](const platform::ErrorPtr& error) { refused = error; });
  ASSERT_TRUE(refused && *refused) << "answered before returning";
  EXPECT_EQ((*refused)->domain(), "NSInternalInconsistencyException");

  // Rewrites replace a file's size in the total, whether or not the total was known yet.
  EXPECT_EQ(storeData(std::string(100, 'a'), "key"), platform::ErrorPtr());
  EXPECT_EQ(storageSize(), 100u);
  EXPECT_EQ(storeData(std::string(40, 'b'), "key"), platform::ErrorPtr());
  EXPECT_EQ(storageSize(), 40u);
  const auto storedKey = fetch("key");
  EXPECT_EQ(storedKey.first, Data::fromString(std::string(40, 'b')));
  EXPECT_EQ(storedKey.second, nullptr);

  // After the cached total is dropped, a rewrite still leaves the exact size, 70.
  storage_->sizeTracker()->resetCachedSize();
  EXPECT_EQ(storeData(std::string(70, 'c'), "key"), platform::ErrorPtr());
  EXPECT_EQ(storageSize(), 70u);

  storage_->sizeTracker()->resetCachedSize();
  // With no reader and a block, the block's bytes replace the stored value: 10 bytes, counted as
  // 10.
  storage_->libraryDataForKey("key", nullptr,
                              [] { return Data::fromString(std::string(10, 'd')); });
  drain();
  EXPECT_EQ(readFile(libraryFolder() / "key"), std::string(10, 'd'));
  EXPECT_EQ(storageSize(), 10u);
  // The later blocks return empty data and nullopt, and both leave the earlier 25 bytes in place.
  storage_->libraryDataForKey("key", nullptr,
                              [] { return Data::fromString(std::string(25, 'e')); });
  storage_->libraryDataForKey("key", nullptr, [] { return Data(); });
  storage_->libraryDataForKey("key", nullptr, [] { return std::nullopt; });
  drain();
  EXPECT_EQ(readFile(libraryFolder() / "key"), std::string(25, 'e'));
  EXPECT_EQ(storageSize(), 25u);

  // Removing after a reset leaves 0. A second removal of the absent key still answers with a null
  // error.
  storage_->sizeTracker()->resetCachedSize();
  std::optional<platform::ErrorPtr> removed;
  storage_->removeLibraryDataForKey("key",
                                    [&](const platform::ErrorPtr& error) { removed = error; });
  drain();
  EXPECT_EQ(removed, platform::ErrorPtr());
  EXPECT_FALSE(fs::exists(libraryFolder() / "key"));
  EXPECT_EQ(storageSize(), 0u);
  removed.reset();
  storage_->removeLibraryDataForKey("key",
                                    [&](const platform::ErrorPtr& error) { removed = error; });
  drain();
  EXPECT_EQ(removed, platform::ErrorPtr()) << "absence is not an error";
}

TEST_F(RDTCORFlatFileStorageTest, LibraryFilesThatCannotBeOursAreNotRead) {
  fs::create_directories(libraryFolder());
  // One byte over the cap, at 20,000,001 bytes.
  const fs::path huge = libraryFolder() / "huge";
  std::ofstream(huge).close();
  fs::resize_file(huge, 20'000'001);
  ASSERT_EQ(::mkfifo((libraryFolder() / "pipe").c_str(), 0600), 0);

  // For both the oversized file and the pipe, the answer holds no data and an error in
  // kCocoaErrorDomain.
  for (const char* key : {"huge", "pipe"}) {
    std::optional<std::pair<std::optional<Data>, platform::ErrorPtr>> result;
    storage_->libraryDataForKey(
        key,
        [&](const std::optional<Data>& data, const platform::ErrorPtr& error) {
          result = std::make_pair(data, error);
        },
        nullptr);
    drain();
    ASSERT_TRUE(result) << key;
    EXPECT_EQ(result->first, std::nullopt) << key;
    ASSERT_TRUE(result->second) << key;
    EXPECT_EQ(result->second->domain(), platform::kCocoaErrorDomain);
  }
}

TEST_F(RDTCORFlatFileStorageTest, BackgroundingHoldsATaskUntilQueuedWorkIsDone) {
  const auto application = std::make_shared<RecordingApplication>();
  // While the queue is held, backgrounding records nothing yet. Once the queued work has run, one
  // task named "RDTStorage" was begun and ended, using the identifier the recording application
  // handed out.
  storage_->storageQueue()->suspend();
  storage_->appWillBackground(application);
  EXPECT_THAT(application->names(), IsEmpty());
  storage_->storageQueue()->resume();
  drain();
  EXPECT_THAT(application->names(), ElementsAre("RDTStorage"));
  EXPECT_THAT(application->ended(), ElementsAre(42u));
}

}  // namespace
