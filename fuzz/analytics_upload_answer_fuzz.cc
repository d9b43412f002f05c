// Hands the measurement core the analytics service's answer to an upload as the service (or
// anything on the way) may send it. The input is the queue first: up to four bundles, each
// bytes read as a bundle (kept when they decode) with its retry count, some of them the
// request in flight; then the answer: no response or a status of any value, headers of any
// names and values (a Content-Length among them), and an error or none. Nothing may crash or
// hang; bundles leave the queue only after a 200 or 204, and only those of the request;
// after any other answer the request's bundles stay, each retry count one higher but never
// past the limit; no request is left in flight.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBMessages.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/fuzz_input.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/url_session.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;
using namespace APMPBMeasurementBundleFields;

constexpr int kMaxBundles = 4;
constexpr int kMaxHeaders = 6;

// No network client: nothing the answer leads to may leave the process.
APMMeasurement& uploadingCore() {
  static fuzz::StartedCore* const shared =
      fuzz::startCore("vilmo-fuzz-upload-answer", fuzz::kCoreAppID);
  return *shared->measurement;
}

// The input's bytes as a bundle when they decode, else an empty one; either way with what
// the queue requires of a stored bundle.
std::shared_ptr<APMPBMeasurementBundle> bundleFrom(fuzz::FuzzInput& input) {
  const auto bytes = platform::Data::fromString(input.text(input.integer(2) % 4096));
  auto bundle = APMPBMeasurementBundle::initWithBuffer(&bytes);
  if (!bundle) bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  if (!bundle) return nullptr;
  nano_set_string_field(bundle.get(), kAppID, "com.example.vilmo");
  const double now = platform::Clock::current().now().timeIntervalSince1970();
  nano_set_int64(bundle.get(), kEndTimestampMillis, static_cast<std::int64_t>(now * 1000));
  // Counts near the limit as often as small ones.
  const std::uint32_t retries = static_cast<std::uint32_t>(input.integer(4));
  nano_set_int32(bundle.get(), kRetryCount,
                 input.byte() % 2 == 0 ? static_cast<std::int32_t>(retries % 8)
                                       : static_cast<std::int32_t>(0x7fffffff - retries % 4));
  return bundle;
}

std::map<std::int64_t, std::int32_t> retryCountsByRow(APMDatabase& database) {
  std::map<std::int64_t, std::int32_t> counts;
  const auto records =
      database.sqliteStore()->recordsForQuery("SELECT rowid, retry_count FROM queue", {}, nullptr);
  fuzzCheck(records.has_value(), "the queue reads back");
  for (const platform::Dictionary& record : *records) {
    counts[record["rowid"].integerValue()] =
        static_cast<std::int32_t>(record["retry_count"].integerValue());
  }
  return counts;
}

std::optional<platform::HTTPURLResponse> answerFrom(fuzz::FuzzInput& input) {
  if (input.byte() % 5 == 0) return std::nullopt;
  platform::HTTPURLResponse response;
  response.url = "https://analytics.rerora.invalid/a";
  switch (input.byte() % 4) {
  case 0:
    response.statusCode = input.byte() % 2 == 0 ? 200 : 204;
    break;
  case 1:
    response.statusCode = input.byte() % 2 == 0 ? 429 : 503;
    break;
  default:
    response.statusCode = static_cast<long>(static_cast<std::int64_t>(input.integer(8)));
    break;
  }
  for (int headers = input.byte() % (kMaxHeaders + 1); headers > 0; --headers) {
    const std::string name = input.byte() % 2 == 0 ? "Content-Length" : input.shortText();
    response.headers[name] = input.shortText();
  }
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  APMMeasurement& measurement = uploadingCore();
  fuzz::FuzzInput input(data, size);
  measurement.scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    const auto database = measurement.database();
    fuzzCheck(database->sqliteStore()->deleteAllRecordsFromTableWithName("queue", nullptr),
              "the queue empties");
    measurement.setSuspendedUploadTimestamp(0);

    std::vector<std::int64_t> inFlight;
    for (int count = 1 + input.byte() % kMaxBundles; count > 0; --count) {
      const auto bundle = bundleFrom(input);
      if (!bundle || !database->insertBundle(*bundle, input.byte() % 2 == 1, nullptr)) continue;
      const auto rows = retryCountsByRow(*database);
      if (!rows.empty() && input.byte() % 3 != 0) inFlight.push_back(rows.rbegin()->first);
    }
    // A row id that names nothing, now and then.
    if (input.byte() % 7 == 0) inFlight.push_back(static_cast<std::int64_t>(input.integer(8)));
    measurement.setUploadInProgressWithBundleIDs(inFlight);
    const auto before = retryCountsByRow(*database);

    const auto response = answerFrom(input);
    platform::ErrorPtr error;
    if (input.byte() % 2 == 1) {
      error = platform::makeError(input.shortText(), static_cast<std::int64_t>(input.integer(8)));
    }
    measurement.networkUploadCompletionHandlerWithResponse(response, error);

    const auto after = retryCountsByRow(*database);
    const long status = response ? response->statusCode : 0;
    const bool success = status == 200 || status == 204;
    for (const auto& [row, count] : before) {
      const bool sent = std::find(inFlight.begin(), inFlight.end(), row) != inFlight.end();
      const auto kept = after.find(row);
      if (!success || !sent) {
        fuzzCheck(kept != after.end(), "a bundle leaves the queue only after a success");
      }
      if (kept == after.end()) continue;
      const std::int64_t expected =
          !success && sent
              ? std::min<std::int64_t>(count + std::int64_t{1}, kAPMQueuedBundleRetryLimit)
              : count;
      fuzzCheck(kept->second == expected, "a failed request's bundles count one more retry");
      fuzzCheck(kept->second >= 0, "a retry count never wraps");
    }
    fuzzCheck(measurement.uploadingBundleIDs().empty(), "no request is left in flight");
  });
  return 0;
}
