// Hands the measurement core an opened link of any bytes, with extras and a click time from the
// input, and stores the same bytes as the launch link for the next report. Nothing may crash or
// hang, and only campaign events come of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/engine/attribution/APMAttributionCache.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/fuzz_input.h"
#include "platform/notification_center.h"

namespace {

using fuzz::fuzzCheck;

constexpr const char* kExtraKeys[] = {"utm_source", "utm_medium", "gclid", "gbraid",
                                      "_cc",        "campaign",   "cis"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::StartedCore* const core =
      fuzz::startCore("analytics_campaign_url", fuzz::kCoreAppID);
  fuzz::FuzzInput input(data, size);
  const std::uint8_t shape = input.byte();
  platform::Dictionary extras;
  for (int i = 0, count = shape % 4; i < count; ++i) {
    extras.set(fuzz::nameFrom(input, kExtraKeys), fuzz::anyColumnValue(input));
  }
  const std::optional<std::int64_t> click =
      (shape & 0x10) ? std::optional<std::int64_t>(static_cast<std::int64_t>(input.integer(8)))
                     : std::nullopt;
  const std::string url = input.rest();

  const auto& measurement = core->measurement;
  const auto store = measurement->database()->sqliteStore();
  platform::ErrorPtr error;
  // The first start's own events are no concern of this target.
  fuzzCheck(store->executeSQL("DELETE FROM raw_events", &error), "the raw events are cleared");
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    measurement->handleOpenURLOnWorkerQueue(url, click, 1'700'000'000, extras);
    if (shape & 0x20) {
      platform::Dictionary launchOptions{{"UIApplicationLaunchOptionsURLKey", url}};
      // The link may come as a web-browsing activity instead, which wins over the URL.
      if (shape & 0x40) {
        launchOptions.set("UIApplicationLaunchOptionsUserActivityDictionaryKey",
                          platform::Dictionary{
                              {"UIApplicationLaunchOptionsUserActivityKey",
                               platform::UserActivity{"NSUserActivityTypeBrowsingWeb", url, extras}
                                   .dictionary()}});
      }
      APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
          {"launch", nullptr, launchOptions});
      measurement->reportStoredCampaignEventOnWorkerQueue(click);
    }
  });
  fuzzCheck(!APMUserDefaults::sharedUserDefaults()->objectForKey(kAPMDeepLinkKey),
            "a reported launch link leaves the cache");

  const auto names = store->recordsForQuery("SELECT name FROM raw_events", {}, &error);
  fuzzCheck(names.has_value(), "the raw events read back");
  for (const platform::Dictionary& row : *names) {
    const std::string* name = row.findString("name");
    fuzzCheck(name && (*name == "_cmp" || *name == "_cmpx"), "only campaign events are written");
  }
  return 0;
}
