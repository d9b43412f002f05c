// The deferred deep-link service's answer as any bytes, and the stored attribution and retry
// state as any values a damaged preferences file could hold, read back by the core: the answer
// parser, the cache expiry and its report, and the request that spells out the retry count.
// Nothing may crash or hang; an accepted answer always holds a text link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/engine/attribution/APMAttributionCache.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"

namespace {

using fuzz::fuzzCheck;

constexpr const char* kRetrievalCompleteKey = "/rerora/measurement/deep_link_retrieval_complete";
constexpr const char* kRetryCountKey = "/rerora/measurement/deep_link_retry_count";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::StartedCore* const core =
      fuzz::startCore("analytics_deep_link_answer", fuzz::kCoreAppID);
  fuzz::FuzzInput input(data, size);
  const auto& measurement = core->measurement;
  if (input.byte() % 2 == 0) {
    const std::string body = input.rest();
    const auto info =
        APMMeasurement::deepLinkInfoFromResponseData(platform::Data::fromString(body));
    if (info) {
      const std::string* link = info->findString("deeplink");
      fuzzCheck(link && !link->empty(), "an accepted answer holds a link");
    }
    return 0;
  }

  const auto defaults = APMUserDefaults::sharedUserDefaults();
  defaults->setObject(fuzz::anyColumnValue(input), kAPMDeepLinkKey);
  defaults->setObject(fuzz::anyColumnValue(input), kAPMDeepLinkTimestampKey);
  const auto& store = core->persisted->userDefaults();
  store->setObject(fuzz::anyColumnValue(input), kRetrievalCompleteKey);
  store->setObject(fuzz::anyColumnValue(input), kRetryCountKey);

  (void)APMIsDeepLinkExpired(*defaults,
                             APMMeasurement::remoteConfig()->attributionCacheTTLInterval());
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    (void)measurement->shouldAllowRequestDeferredDeepLink();
    measurement->requestDeferredDeepLink();
    measurement->reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  });
  (void)core->persisted->deferredDeepLinkRetryCount();
  (void)core->persisted->deferredDeepLinkRetrievalComplete();
  fuzzCheck(!defaults->objectForKey(kAPMDeepLinkKey) || !defaults->stringForKey(kAPMDeepLinkKey) ||
                defaults->stringForKey(kAPMDeepLinkKey)->empty(),
            "a stored link is taken for its report");
  platform::ErrorPtr error;
  fuzzCheck(measurement->database()->sqliteStore()->executeSQL("DELETE FROM raw_events", &error),
            "the raw events are cleared");
  return 0;
}
