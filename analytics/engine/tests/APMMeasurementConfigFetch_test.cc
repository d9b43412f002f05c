// The configuration fetch against a loopback analytics service, one process per case: the
// request and its validators, what each answer keeps, stores or refuses, and the failure and
// back-off times.
#include "analytics/engine/core/APMMeasurement.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/audiences/tests/audience_test_support.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/main_queue.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace config_fetch_test {
namespace {

using testing_support::FakeAnalyticsService;
using Answer = FakeAnalyticsService::Answer;

// The loopback service is built for this app ID, so a configuration carrying any other ID is
// refused with code 23136.
constexpr const char* kAppID = "1:123:ios:abc";
// The fake clock starts here, so a first fetch made before any advance records exactly this time
// as its fetch time.
constexpr double kStart = 1'700'000'000;

// A configuration of the given app and version, with one audience of one event filter.
std::string encodedConfig(const std::string& appID, std::int64_t version,
                          std::int32_t audienceID = 7, const std::string& eventName = "purchase") {
  // The configuration's audiences are replaced by a single audience whose one event filter,
  // numbered 1, watches the event; by default that is audience 7 on "purchase", which later cases
  // check survives refused or failed updates.
  auto config = analytics_test::makeMeasurementConfig(appID, version);
  analytics_test::setMessages(
      config.get(), APMPBMeasurementConfigFields::kAudiences,
      std::vector{audience_test::audience(audienceID, {audience_test::eventFilter(1, eventName)})});
  // Encoding goes through the fake service, so the body is in the form the core's fetch decodes.
  return FakeAnalyticsService::encodeConfig(*config);
}

// Each case gets a core pointed at its own loopback service; every read of core or database state
// is made on the worker queue through onWorker, where the core does its work.
class APMMeasurementConfigFetchTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementConfigFetchTest()
      : MeasurementCoreTest({.suite = "com.rerora.viz.measurement.fetch", .clockStart = kStart}) {}

  void SetUp() override {
    home_.useBundle();
    ASSERT_NO_FATAL_FAILURE(startServedCore(service_, kAppID));
  }

  void fetch() { fetchConfiguration(service_); }
  // Reads the back of the recorded requests, so it is only valid after at least one fetch has
  // reached the service.
  FakeAnalyticsService::Request lastRequest() const { return service_.configRequests().back(); }

  // The stored configuration's version, none without one.
  std::optional<std::int64_t> storedVersion() {
    std::optional<std::int64_t> version;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto stored = core_->database()->queryMeasurementConfigWithError(&error);
      EXPECT_FALSE(error);
      // With no stored configuration the optional stays empty, which the empty-body case compares
      // with nullopt.
      if (stored) version = nano_get_int64(stored.get(), APMPBMeasurementConfigFields::kVersion);
    });
    return version;
  }
  double lastFetchTime() {
    double time = 0;
    onWorker([&] { time = core_->remoteConfigInstance()->lastRemoteConfigUpdateTimestamp(); });
    return time;
  }
  bool isExpired() {
    bool expired = false;
    onWorker([&] { expired = core_->remoteConfigInstance()->isExpired(); });
    return expired;
  }
  // Audience IDs of the stored filters of the event.
  std::vector<std::int32_t> audiencesFilteringEvent(const std::string& eventName) {
    std::vector<std::int32_t> ids;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto filters = core_->database()->eventFiltersForEventName(eventName, &error);
      // A failed ASSERT inside the lambda returns only from the lambda: the failure is recorded
      // and the returned list stays empty.
      ASSERT_TRUE(filters) << (error ? error->description() : "");
      for (const auto& filter : *filters) ids.push_back(filter->audienceID);
    });
    return ids;
  }
  // The fetch's own codes.
  std::vector<std::int64_t> fetchCodes() const { return codes(23125, 23138); }
  // The latest line of the code.
  std::optional<analytics_test::RecordingMonitor::Line> lastLine(std::int64_t code) const {
    const auto lines = monitor().lines();
    // Searching with reverse iterators makes the most recent line win, since several codes are
    // logged again by every fetch in a loop.
    const auto found = std::find_if(lines.rbegin(), lines.rend(),
                                    [code](const auto& line) { return line.messageCode == code; });
    if (found == lines.rend()) return std::nullopt;
    return *found;
  }

  // Declared in the fixture so it is built before SetUp hands it to startServedCore.
  FakeAnalyticsService service_{kAppID};
};

TEST_F(APMMeasurementConfigFetchTest, RequestsTheAppsConfigurationWithValidatorsOnlyWhenStored) {
  // Three scripted answers serve four fetches: the first fetch sends no validators and gets v1
  // with both; the second sends both v1 values and gets v2 with an ETag only; the third sends v2
  // and gets empty ones; the fourth sends none.
  service_.scriptConfig({304, "", {{"ETag", "\"v1\""}, {"Last-Modified", "Tue, 14 Nov 2023"}}});
  service_.scriptConfig({304, "", {{"ETag", "\"v2\""}}});
  service_.scriptConfig({304, "", {{"ETag", ""}, {"Last-Modified", ""}}});

  fetch();
  auto request = lastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, std::string("/config/app/") + kAppID);
  EXPECT_EQ(request.queryItems,
            (std::map<std::string, std::string>{
                {"platform", "macos"}, {"runtime_version", "0"}, {"viz_version", "102700"}}));
  EXPECT_FALSE(request.header("If-None-Match"));
  EXPECT_FALSE(request.header("If-Modified-Since"));
  // A 304 still has its validators stored, quotes included, even though nothing was stored before
  // it.
  EXPECT_EQ(persisted_->configServerETag(), "\"v1\"");

  // Both validators of the first answer go back.
  fetch();
  request = lastRequest();
  EXPECT_EQ(request.header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(request.header("If-Modified-Since"), "Tue, 14 Nov 2023");
  // The second answer had no Last-Modified: only its ETag is kept.
  EXPECT_FALSE(persisted_->configServerLastModifiedString());

  fetch();
  request = lastRequest();
  EXPECT_EQ(request.header("If-None-Match"), "\"v2\"");
  EXPECT_FALSE(request.header("If-Modified-Since"));

  // Empty validators are stored as they came, and never sent.
  fetch();
  request = lastRequest();
  EXPECT_FALSE(request.header("If-None-Match"));
  EXPECT_FALSE(request.header("If-Modified-Since"));
  EXPECT_EQ(lastLine(23126)->level, 8);
  EXPECT_EQ(lastLine(23126)->message, "Fetching configuration from the server");
}

TEST_F(APMMeasurementConfigFetchTest, AStoredValidatorThatCannotBeAHeaderIsNotSent) {
  // Both validators hold line breaks that would split the request into extra header lines, so
  // neither is sent, and no header named by the tail appears.
  persisted_->setConfigServerETag(std::string("\"a\"\r\nX-Injected: 1"));
  persisted_->setConfigServerLastModifiedString(std::string("Tue\n"));
  fetch();
  const auto request = lastRequest();
  EXPECT_FALSE(request.header("If-None-Match"));
  EXPECT_FALSE(request.header("If-Modified-Since"));
  EXPECT_FALSE(request.header("X-Injected"));
}

TEST_F(APMMeasurementConfigFetchTest, NotModifiedAndNotFoundKeepTheStoredConfiguration) {
  struct Case {
    int status;
    std::int64_t level;
    std::int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {304, 8, 23131, "Configuration has not been modified. Using the same configuration. Code"},
      {404, 3, 23130, "Configuration not found. Using default configuration"},
  };
  // The 200 answer stores version 1 first; the 304 and 404 answers that follow, both with ETag
  // "e", must leave it in place.
  service_.scriptConfig({200, encodedConfig(kAppID, 1)});
  for (const Case& c : cases) service_.scriptConfig({c.status, "", {{"ETag", "\"e\""}}});
  fetch();
  ASSERT_EQ(storedVersion(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // 4000 seconds is past the 3600-second cache time shown in the refused-body case, so the
    // configuration is expired before each fetch.
    clock_->advance(4000);
    // Both failure timestamps are set beforehand so that resetting them to 0 can be seen as the
    // answer's own doing.
    persisted_->setLastFailedUploadTimestamp(kStart);
    persisted_->setLastBackoffTimestamp(kStart);
    fetch();
    EXPECT_EQ(storedVersion(), 1);
    EXPECT_EQ(audiencesFilteringEvent("purchase"), std::vector<std::int32_t>{7});
    // A 304 or 404 counts as a successful fetch: the fetch time moves to the current clock and the
    // configuration is fresh again.
    EXPECT_EQ(lastFetchTime(), clock_->clock().now().timeIntervalSince1970());
    EXPECT_FALSE(isExpired());
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);
    EXPECT_EQ(persisted_->configServerETag(), "\"e\"");
    ASSERT_TRUE(lastLine(c.code));
    EXPECT_EQ(lastLine(c.code)->level, c.level);
    EXPECT_EQ(lastLine(c.code)->message, c.message);
  }
  // The fetch time was recorded every round, so uploads were never suspended.
  EXPECT_EQ(core_->suspendedUploadTimestamp(), 0);
}

TEST_F(APMMeasurementConfigFetchTest, AConfigurationIsStoredAndItsAudiencesGoToTheEvaluator) {
  // Version 5 has audience 9 on "level_up"; the second scripted answer, version 6, has audience 11
  // on "purchase", used after the clock advance.
  const std::string body = encodedConfig(kAppID, 5, 9, "level_up");
  service_.scriptConfig({200, body});
  service_.scriptConfig({200, encodedConfig(kAppID, 6, 11, "purchase")});
  fetch();
  EXPECT_EQ(storedVersion(), 5);
  EXPECT_EQ(audiencesFilteringEvent("level_up"), std::vector<std::int32_t>{9});
  // The audiences are kept in their tables only.
  onWorker([&] {
    platform::ErrorPtr error;
    const auto stored = core_->database()->queryMeasurementConfigWithError(&error);
    ASSERT_TRUE(stored);
    // The stored configuration keeps no audiences of its own; they are found only through the
    // filter tables, as audiencesFilteringEvent reads them.
    EXPECT_TRUE(APMMessagesAt<APMPBAudience>(stored.get(), APMPBMeasurementConfigFields::kAudiences)
                    .empty());
    EXPECT_EQ(core_->remoteConfigInstance()->version(), 5);
  });
  EXPECT_EQ(lastFetchTime(), kStart);
  // Exactly three fetch codes, in order: the request line, the answer with its status, and the
  // success with status and body size.
  EXPECT_EQ(fetchCodes(), (std::vector<std::int64_t>{23126, 23127, 23133}));
  const auto success = lastLine(23133);
  EXPECT_EQ(success->level, 8);
  EXPECT_EQ(success->message, "Successfully fetched configuration from the server. Code, size");
  EXPECT_EQ(success->contexts,
            (platform::Array{platform::Value(200), platform::Value(std::int64_t(body.size()))}));
  EXPECT_EQ(lastLine(23127)->contexts, platform::Array{platform::Value(200)});

  // A later configuration replaces the audiences it no longer has.
  clock_->advance(4000);
  fetch();
  EXPECT_EQ(storedVersion(), 6);
  EXPECT_TRUE(audiencesFilteringEvent("level_up").empty());
  EXPECT_EQ(audiencesFilteringEvent("purchase"), std::vector<std::int32_t>{11});
}

TEST_F(APMMeasurementConfigFetchTest, AnEmptyBodyRecordsTheFetchAndAppliesNothing) {
  const int statuses[] = {200, 204};
  // These answers carry a status only, with no body and no headers.
  for (const int status : statuses) service_.scriptConfig({status});
  for (const int status : statuses) {
    SCOPED_TRACE(status);
    clock_->advance(4000);
    fetch();
    // Nothing is stored, yet the fetch time is recorded and the success line still carries the
    // status, and no refusal code from 23135 to 23138 is logged.
    EXPECT_EQ(storedVersion(), std::nullopt);
    EXPECT_EQ(lastFetchTime(), clock_->clock().now().timeIntervalSince1970());
    EXPECT_EQ(lastLine(23133)->contexts.front(), platform::Value(status));
  }
  for (const std::int64_t code : {23135, 23136, 23137, 23138}) {
    EXPECT_FALSE(lastLine(code)) << code;
  }
}

// Bodies that must not reach the store: the earlier configuration and audiences stay, yet
// the answer counts as a fetch, so it is not asked for again before the cache time.
TEST_F(APMMeasurementConfigFetchTest, ARefusedBodyChangesNothingYetWaitsForTheCacheTime) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {"another app", encodedConfig("1:999:ios:other", 2, 8), 23136,
       "Configuration does not have valid Rerora App ID."},
      {"not a configuration", std::string("\xff\xff\xff\xff\x0f", 5), 23135,
       "Configuration data is invalid."},
  };
  // Version 1 is stored first, followed by the refused bodies, one per later fetch.
  service_.scriptConfig({200, encodedConfig(kAppID, 1)});
  for (const Case& c : cases) service_.scriptConfig({200, c.body});
  fetch();
  ASSERT_EQ(storedVersion(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(4000);
    // The cache must have expired first, so the refused body is really requested and handled.
    ASSERT_TRUE(isExpired());
    fetch();
    EXPECT_EQ(storedVersion(), 1);
    EXPECT_EQ(audiencesFilteringEvent("purchase"), std::vector<std::int32_t>{7});
    onWorker([&] { EXPECT_EQ(core_->remoteConfigInstance()->version(), 1); });
    ASSERT_TRUE(lastLine(c.code));
    EXPECT_EQ(lastLine(c.code)->level, 2);
    EXPECT_EQ(lastLine(c.code)->message, c.message);
    EXPECT_EQ(lastFetchTime(), clock_->clock().now().timeIntervalSince1970());
    EXPECT_FALSE(isExpired());
    // The cache time counts from the refused answer: 3599 seconds later the configuration is still
    // fresh, and one second more makes it expired, a cache time of 3600 seconds.
    clock_->advance(3599);
    EXPECT_FALSE(isExpired());
    clock_->advance(1);
    EXPECT_TRUE(isExpired());
  }
}

TEST_F(APMMeasurementConfigFetchTest, AFailedAudienceUpdateRollsTheWholeConfigurationBack) {
  service_.scriptConfig({200, encodedConfig(kAppID, 1)});
  // Version 2 moves audience 8 to "level_up"; applying it should replace the event filters before
  // the property filters.
  service_.scriptConfig({200, encodedConfig(kAppID, 2, 8, "level_up")});
  fetch();
  ASSERT_EQ(storedVersion(), 1);
  // The event filters are replaced first, so a refusal at the property filters comes after
  // a change that the rollback has to undo.
  onWorker([&] {
    // With the property_filters table gone, the audience update fails after the event filters have
    // been replaced.
    ASSERT_TRUE(analytics_test::executedSQL(core_->database()->sqliteStore()->sqliteHandle(),
                                            "DROP TABLE property_filters"));
  });
  clock_->advance(4000);
  fetch();
  EXPECT_EQ(storedVersion(), 1);
  EXPECT_EQ(audiencesFilteringEvent("purchase"), std::vector<std::int32_t>{7});
  // Audience 7 on "purchase" is back and nothing filters "level_up", so the event filter change
  // was undone along with the version.
  EXPECT_TRUE(audiencesFilteringEvent("level_up").empty());
  ASSERT_TRUE(lastLine(23137));
  EXPECT_EQ(lastLine(23137)->level, 2);
  EXPECT_EQ(lastLine(23137)->message, "Failed to update audiences with new server configuration");
}

// When the fetch time cannot be recorded, uploads wait (the boot-relative time says since
// when); the answer itself is still handled.
TEST_F(APMMeasurementConfigFetchTest, AFetchTimeThatCannotBeRecordedSuspendsUploads) {
  struct Case {
    int status;
    std::int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {304, 23132, "Failed to update config last set timestamp. Error"},
      {404, 23132, "Failed to update config last set timestamp. Error"},
      {200, 23134, "Failed to set last set timestamp in database. Error"},
  };
  // Each answer carries ETag "e", so the case can show the answer was still handled after the
  // timestamp failed.
  for (const Case& c : cases) service_.scriptConfig({c.status, "", {{"ETag", "\"e\""}}});
  onWorker([&] {
    // Dropping app_metadata makes recording the fetch time fail for every status below.
    ASSERT_TRUE(analytics_test::executedSQL(core_->database()->sqliteStore()->sqliteHandle(),
                                            "DROP TABLE app_metadata"));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The 304 and 404 cases log the same code, so counting before each fetch checks that this
    // fetch logged it exactly once.
    const std::size_t before = timesLogged(c.code);
    fetch();
    EXPECT_EQ(timesLogged(c.code), before + 1);
    const auto failed = lastLine(c.code);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, 1);
    EXPECT_EQ(failed->message, c.message);
    // The failure line carries the database error as its first context.
    EXPECT_FALSE(failed->contexts.front().isNull());
    EXPECT_EQ(core_->suspendedUploadTimestamp(), APMMeasurement::secondsSinceBoot());
    EXPECT_EQ(persisted_->configServerETag(), "\"e\"");
  }
}

TEST_F(APMMeasurementConfigFetchTest, FailuresRecordTheirTimeAndOnlyThrottlingBacksOff) {
  struct Case {
    Answer answer;
    bool backsOff;
  };
  const Case cases[] = {
      {{429}, true},
      {{503}, true},
      {{500}, false},
      {{.status = 200, .dropConnection = true}, false},
  };
  // The first fetch stores ETag "kept" and a fetch time, which no later failure may change.
  service_.scriptConfig({304, "", {{"ETag", "\"kept\""}}});
  for (const Case& c : cases) service_.scriptConfig(c.answer);
  fetch();
  const double fetchedAt = lastFetchTime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    // Each failing round moves the clock 100 seconds, so a timestamp written by this round differs
    // from any earlier one; zeroing both timestamps first makes an untouched one read 0.
    clock_->advance(100);
    persisted_->setLastFailedUploadTimestamp(0);
    persisted_->setLastBackoffTimestamp(0);
    fetch();
    const double now = clock_->clock().now().timeIntervalSince1970();
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), now);
    // Only 429 and 503 set the back-off time; 500 and a dropped connection record just the failure
    // time.
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), c.backsOff ? now : 0);
    EXPECT_EQ(persisted_->configServerETag(), "\"kept\"");
    EXPECT_EQ(lastFetchTime(), fetchedAt);
    const auto failed = lastLine(23128);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, 3);
    EXPECT_EQ(failed->message, "Network request failed to fetch remote config. Code, Error");
    // A dropped connection has no status, and an error of its own.
    const int status = c.answer.dropConnection ? 0 : c.answer.status;
    EXPECT_EQ(failed->contexts.front(), platform::Value(status));
    // An HTTP status comes with a null error context, and a dropped connection (status 0) with a
    // non-null one.
    EXPECT_EQ(failed->contexts.back().isNull(), status != 0);
    EXPECT_EQ(lastLine(23129)->message, "Network fetch failed. Will retry later. Code, error");
  }
}

TEST_F(APMMeasurementConfigFetchTest, NoAnswerIsHandledOnceTheCoreIsGone) {
  // The 0.3-second delay keeps the request pending while the core is destroyed.
  service_.scriptConfig({.status = 200, .body = encodedConfig(kAppID, 1), .delaySeconds = 0.3});
  onWorker([&] { core_->fetchRemoteConfig(); });
  onWorker([&] { EXPECT_TRUE(core_->isNetworkRequestPending()); });
  // The database is held so it can still be queried after the core is gone.
  const auto database = core_->database();
  // Held here, the network client outlives the core and hands the answer on: it must find
  // nobody. The client forgets the request in the same worker block that calls the handler.
  const auto network = core_->network();
  const auto worker = core_->workerQueue();
  ASSERT_TRUE(network && network->hasUploadInProgress());
  core_.reset();
  // Waiting for the service to receive the request makes sure the answer is really sent to the
  // network client.
  ASSERT_TRUE(service_.waitForConfigRequests(1));
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !network->hasUploadInProgress(); }));
  // An empty sync on the worker runs any block already queued there, including a handler the
  // client may have scheduled.
  worker->sync([] {});
  // No status line was logged and no configuration was stored, so the answer reached no handler.
  EXPECT_FALSE(lastLine(23127));
  platform::ErrorPtr error;
  EXPECT_FALSE(database->queryMeasurementConfigWithError(&error));
}

// A configuration is decoded again at every start: one over its bound is refused before it
// is decoded, like one that does not decode; one at the bound is applied.
TEST_F(APMMeasurementConfigFetchTest, AConfigurationOverItsBoundIsRefusedUndecoded) {
  // The bound is 1,048,576 bytes.
  constexpr std::size_t kBound = std::size_t{1} << 20;
  // The configuration, then a field it does not know holding padding, `size` bytes in all.
  const auto padded = [](std::int64_t version, std::size_t size) {
    std::string body = encodedConfig(kAppID, version);
    // Field 1000 as bytes: a two-byte key, a three-byte length, the padding.
    const std::size_t padding = size - body.size() - 5;
    body += "\xc2\x3e";
    // The length is written as a three-byte varint, seven bits per byte with the high bit set on
    // the first two, which holds only for padding below 2^21; both cases here fall well inside
    // that.
    body += static_cast<char>(0x80 | (padding & 0x7f));
    body += static_cast<char>(0x80 | ((padding >> 7) & 0x7f));
    body += static_cast<char>(padding >> 14);
    return body + std::string(padding, 'p');
  };
  struct Case {
    std::size_t size;
    std::int64_t storedVersion;
  };
  // Version 2 at exactly the bound is stored; version 3, one byte over, is refused with one more
  // 23135 line and leaves version 2 in both the store and the running configuration.
  const Case cases[] = {{kBound, 2}, {kBound + 1, 2}};
  service_.scriptConfig({200, padded(2, kBound)});
  service_.scriptConfig({200, padded(3, kBound + 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    clock_->advance(4000);
    const std::size_t refused = timesLogged(23135);
    fetch();
    EXPECT_EQ(storedVersion(), c.storedVersion);
    EXPECT_EQ(timesLogged(23135), refused + (c.size > kBound ? 1 : 0));
    onWorker([&] { EXPECT_EQ(core_->remoteConfigInstance()->version(), c.storedVersion); });
  }
}

}  // namespace
}  // namespace config_fetch_test
