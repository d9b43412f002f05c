// Bundling passes over raw events as a damaged disk hands them back. The input plants rows of
// "raw_events" (row ids with gaps, times across hours or of any kind, names, fingerprints, and
// event blobs that are either well-formed events or any bytes) and of "raw_events_metadata"
// (a well-formed bundle or any bytes, under its own fingerprint or another), then runs a few
// passes. Nothing may crash or hang; a pass that answers YES adds at most one queued bundle,
// and that bundle decodes with events, an app identifier and an end time; a pass that answers
// NO adds no bundle and moves no bundle index, and changes the raw events only by deleting a
// rejected run.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/data/database/APMAppMetadata.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/fuzz_input.h"
#include "platform/clock.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;
namespace bundleFields = APMPBMeasurementBundleFields;

constexpr int kMaxMetadata = 4;
constexpr int kMaxRawEvents = 24;
constexpr int kMaxPasses = 6;
constexpr const char* kBundledEventNames[] = {"_s", "_e", "_vs",      "_iap",
                                              "_f", "a",  "purchase", "b"};
constexpr const char* kBundledParameterNames[] = {"_et", "_fr", "value", "currency", "a", "_o"};

fuzz::StartedCore& bundlingCore() {
  static fuzz::StartedCore* const shared = fuzz::startCore("vilmo-fuzz-bundling", fuzz::kCoreAppID);
  return *shared;
}

double now() { return platform::Clock::current().now().timeIntervalSince1970(); }

// Mostly a well-formed metadata bundle, so that passes get past the metadata read.
platform::Data metadataBytes(fuzz::FuzzInput& input) {
  if (input.byte() < 48) return platform::Data::fromString(input.shortText());
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  nano_set_int32(bundle.get(), bundleFields::kProtocolVersion, 1);
  if (input.byte() % 4 != 0) nano_set_string_field(bundle.get(), bundleFields::kAppID, "1:1:ios:a");
  nano_set_string_field(bundle.get(), bundleFields::kAppVersion, input.shortText());
  if (input.byte() % 2 == 1) {
    nano_set_string_field(bundle.get(), bundleFields::kSessionStitchingToken, input.shortText());
  }
  auto bytes = bundle->protoBuffer();
  return bytes ? *bytes : platform::Data();
}

// Mostly a well-formed event, with a few of the parameters bundling reads.
platform::Data eventBytes(fuzz::FuzzInput& input, const std::string& name) {
  if (input.byte() < 48) return platform::Data::fromString(input.shortText());
  platform::Dictionary parameters;
  for (int count = input.byte() % 4; count > 0; --count) {
    const std::string key =
        kBundledParameterNames[input.byte() % std::size(kBundledParameterNames)];
    if (input.byte() % 2 == 1) {
      parameters.set(key, platform::Value(static_cast<std::int64_t>(input.integer(8))));
    } else {
      parameters.set(key, platform::Value(input.shortText()));
    }
  }
  auto event = APMEvent::initWithOrigin(input.byte() % 8 == 0 ? "" : "app", false, name, now(), 0,
                                        parameters);
  const auto bytes = event ? event->protoBytes(false) : std::nullopt;
  return bytes ? *bytes : platform::Data::fromString(input.shortText());
}

platform::Value timestampValue(fuzz::FuzzInput& input) {
  switch (input.byte() % 8) {
  case 0:
    return platform::Value(input.real());
  case 1:
    return platform::Value(input.shortText());
  case 2:
    return platform::Value();
  default:
    // Within a few hours of now, so that runs are cut by the hour.
    return platform::Value(now() + static_cast<double>(input.integer(2) % 14400) - 7200);
  }
}

void plantBundleRows(fuzz::FuzzInput& input, const std::string& path) {
  const fuzz::BehindTheCore writer(path, {"raw_events", "raw_events_metadata", "queue", "events"});
  sqlite3* db = writer.connection();
  if (db == nullptr) return;
  std::vector<std::int64_t> fingerprints;
  for (int rows = 1 + input.byte() % kMaxMetadata; rows > 0; --rows) {
    const platform::Data bytes = metadataBytes(input);
    const std::int64_t fingerprint =
        input.byte() < 224 ? apm_64LSBMD5(bytes) : static_cast<std::int64_t>(input.integer(8));
    fingerprints.push_back(fingerprint);
    fuzz::executeBound(
        db,
        "INSERT OR REPLACE INTO raw_events_metadata (metadata_fingerprint, metadata) "
        "VALUES (?, ?)",
        {platform::Value(fingerprint), platform::Value(bytes)});
  }
  std::int64_t rowID = 0;
  for (int rows = input.byte() % (kMaxRawEvents + 1); rows > 0; --rows) {
    // Mostly the next row id, sometimes a gap.
    rowID += input.byte() < 200 ? 1 : 1 + input.byte() % 5;
    const std::string name = input.byte() < 240
                                 ? kBundledEventNames[input.byte() % std::size(kBundledEventNames)]
                                 : input.shortText();
    const std::uint8_t which = input.byte();
    const platform::Value fingerprint =
        which < 240 ? platform::Value(fingerprints[which % fingerprints.size()])
                    : platform::Value(input.shortText());
    fuzz::executeBound(
        db,
        "INSERT OR REPLACE INTO raw_events (rowid, name, timestamp, metadata_fingerprint, "
        "data, is_realtime) VALUES (?, ?, ?, ?, ?, ?)",
        {platform::Value(rowID), platform::Value(name), timestampValue(input), fingerprint,
         platform::Value(eventBytes(input, name)),
         platform::Value(static_cast<std::int64_t>(input.byte() % 2))});
  }
}

std::int64_t count(APMSqliteStore& store, const std::string& table) {
  const auto records = store.recordsForQuery("SELECT COUNT(*) AS n FROM " + table, {}, nullptr);
  return records && records->size() == 1 ? (*records)[0]["n"].integerValue() : -1;
}

std::int32_t bundleIndex(APMDatabase& database) {
  const auto metadata = database.queryAppMetadata(nullptr);
  return metadata ? metadata->lastBundleIndex() : -1;
}

void checkPass(APMMeasurement& measurement) {
  APMDatabase& database = *measurement.database();
  APMSqliteStore& store = *database.sqliteStore();
  const std::int64_t queuedBefore = count(store, "queue");
  const std::int64_t rawBefore = count(store, "raw_events");
  const std::int32_t indexBefore = bundleIndex(database);
  const bool consumed = measurement.bundleRawEvents();
  const std::int64_t queuedAfter = count(store, "queue");
  const std::int64_t rawAfter = count(store, "raw_events");
  if (!consumed) {
    fuzzCheck(queuedAfter == queuedBefore, "a pass that answers NO queues no bundle");
    fuzzCheck(bundleIndex(database) == indexBefore, "a pass that answers NO keeps the index");
    fuzzCheck(rawAfter <= rawBefore, "a pass that answers NO adds no raw event");
    return;
  }
  fuzzCheck(rawAfter < rawBefore, "a consumed run leaves fewer raw events");
  fuzzCheck(queuedAfter == queuedBefore || queuedAfter == queuedBefore + 1,
            "a pass queues at most one bundle");
  if (queuedAfter == queuedBefore) return;
  fuzzCheck(bundleIndex(database) == indexBefore + 1, "a queued bundle moves the index by one");
  const auto bundles = database.queryBundlesWithCountLimit(1000, 1 << 30, nullptr);
  fuzzCheck(bundles && !bundles->empty(), "the queued bundle reads back");
  const APMQueuedBundle& last = bundles->back();
  fuzzCheck(last.bundle != nullptr, "the queued bundle decodes");
  fuzzCheck(!APMMessagesAt<APMPBEvent>(last.bundle.get(), bundleFields::kEvents).empty(),
            "the queued bundle has events");
  fuzzCheck(!nano_get_string(last.bundle.get(), bundleFields::kAppID).value_or("").empty(),
            "the queued bundle has an app identifier");
  fuzzCheck(nano_get_int64(last.bundle.get(), bundleFields::kEndTimestampMillis) > 0,
            "the queued bundle has an end time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartedCore& state = bundlingCore();
  fuzz::FuzzInput input(data, size);
  state.measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    plantBundleRows(input, state.databasePath);
    for (int passes = 1 + input.byte() % kMaxPasses; passes > 0; --passes) {
      checkPass(*state.measurement);
    }
  });
  return 0;
}
