// Hands the measurement core what the outside on-device conversion client may give it: the
// request URL as any bytes (with any debug key), and the answer to the request as any status
// and body, which the client reads back verbatim as the matched value. The input is the input
// type, the URL, the debug key, the status and then the body. Nothing may crash or hang; a URL
// goes out only within its bound, over http(s), without spaces or control bytes, and starting
// with the client's own; an answer counts as a match only with a success status and a body
// within its bound; a stored match is exactly the value read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/attribution/APMPrivateSetMembershipClient.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/fuzz_input.h"
#include "platform/object_runtime.h"
#include "platform/url_session.h"

namespace {

using fuzz::fuzzCheck;

// What the client of the current input answers.
struct ClientScript {
  std::string url;
  std::int64_t inputType = 0;
};
ClientScript& script() {
  static ClientScript* const shared = new ClientScript;
  return *shared;
}

class FuzzClient : public APMPrivateSetMembershipClient {
 public:
  std::optional<platform::URL> PSMRequestURLWithRetryCount(std::int32_t) override {
    return script().url;
  }
  std::int64_t inputType() override { return script().inputType; }
  std::string parsedPSMValueFromResponse(const platform::Data& response) override {
    return response.toString();
  }
};

// No network client: the request is built and checked, and nothing leaves the process.
APMMeasurement& conversionCore() {
  static fuzz::StartedCore* const shared = [] {
    platform::Class& cls =
        platform::ObjectRuntime::registerClass<FuzzClient>(kAPMPrivateSetMembershipClientClassName);
    cls.addClassMethod<APMPSMClientInitializer>(
        kAPMPSMInitWithEmailAddressPrefix,
        [](const std::string&, const std::string&, std::int32_t) {
          return std::make_shared<FuzzClient>();
        });
    return fuzz::startCore("vilmo-fuzz-conversion-request", fuzz::kCoreAppID);
  }();
  return *shared->measurement;
}

bool isSendableByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  APMMeasurement& measurement = conversionCore();
  fuzz::FuzzInput input(data, size);
  script().inputType = static_cast<std::int64_t>(input.byte() % 6);
  // Up to twice the bound, so both sides of it come up.
  script().url = input.text(input.integer(2) % (2 * APMMeasurement::kMaxPSMURLLength + 1));
  std::optional<std::string> debugKey;
  if (input.byte() % 2 == 1) debugKey = input.shortText();
  const long status = input.byte() % 2 == 0 ? 200 : static_cast<long>(input.integer(2));
  const auto body = platform::Data::fromString(input.rest());

  measurement.scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    const auto url =
        APMMeasurement::PSMRequestURL(script().url, "psm_count", 3, 1'700'000'000, debugKey);
    if (url) {
      fuzzCheck(url->size() <= APMMeasurement::kMaxPSMURLLength, "a URL stays within its bound");
      fuzzCheck(url->rfind(script().url, 0) == 0, "a URL starts with the client's");
      fuzzCheck(std::all_of(url->begin(), url->end(), isSendableByte),
                "a URL holds no space or control byte");
      fuzzCheck(platform::urlOrigin(*url).has_value(), "a URL goes to an http(s) origin");
    }

    // The whole road of user data into a request; without a network it stops at the send.
    measurement.resetPSMCounts();
    measurement.database()->deleteUserAttributeWithName("_psmvalue", nullptr);
    measurement.setUserDataOnWorkerQueue({{"email_address", "someone@example.com"}});

    FuzzClient client;
    const auto answer = APMMeasurement::readPSMAnswer(status, nullptr, body, client);
    const bool acceptable = (status == 200 || status == 204 || status == 304) &&
                            body.size() <= APMMeasurement::kMaxPSMResponseLength;
    fuzzCheck(answer.failed != acceptable, "only a success within the bound is read");
    if (answer.failed || answer.value.empty()) return;
    measurement.handlePSMValueOnWorkerQueue(answer.value);
    const auto stored = measurement.database()->userAttributeWithName("_psmvalue", nullptr);
    if (stored) {
      const platform::Value value = stored->value()->value();
      fuzzCheck(value.asString() && *value.asString() == answer.value,
                "a stored match is the value read");
    }
  });
  return 0;
}
