// What the crash reporter's network client reads from a server: a response's status and its
// "Retry-After", "Content-Type" and "X-Request-Id" headers of any bytes, against a request that
// accepts a type and a charset of any bytes, through the verdict and the retry delay; and the
// settings service's answer as any bytes, through the settings download's check and, when it
// passes, the settings cache. Nothing crashes or hangs; every exchange gets one verdict, a retry
// only with its error, each response error its four entries; a delay is never negative or NaN;
// an accepted answer is a JSON object within the settings' bounds that the cache loads as it is.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "crash/network/ZIRCRSNetworkResponseHandler.h"
#include "crash/network/ZIRCRSSettingsAnswer.h"
#include "crash/network/ZIRCRSVABNetworkClient.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "fuzz/analytics_fuzz_home.h"
#include "fuzz/crash_fuzz.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/system_log.h"

namespace {

using fuzz::fuzzCheck;
using fuzz::FuzzInput;

struct NetworkSetup {
  std::shared_ptr<ZIRCRSVABNetworkClient> client;
  std::shared_ptr<ZIRCRSFileManager> fileManager;
  std::shared_ptr<ZIRCRSSettings> settings;
};

NetworkSetup& networkSetup() {
  static NetworkSetup* const made = [] {
    fuzz::isolateHome("vilmo-fuzz-crash-network");
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    fuzz::silenceSystemLog();
    auto client = ZIRCRSVABNetworkClient::init();
    fuzzCheck(client != nullptr, "a client is made");
    auto model = ZIRCRSApplicationIdentifierModel::init();
    fuzzCheck(model != nullptr, "the running program describes itself");
    auto fileManager = std::make_shared<ZIRCRSFileManager>();
    fuzzCheck(fileManager->createDirectoryAtPath(fileManager->settingsDirectoryPath()),
              "the settings folder is made");
    auto settings = std::make_shared<ZIRCRSSettings>(fileManager, std::move(model));
    return new NetworkSetup{std::move(client), std::move(fileManager), std::move(settings)};
  }();
  return *made;
}

void exchange(FuzzInput& input, NetworkSetup& t) {
  const std::uint8_t flags = input.byte();
  platform::HTTPURLResponse response;
  response.statusCode = static_cast<long>(input.integer(2));
  if (flags & 1) response.headers["Retry-After"] = input.shortText();
  if (flags & 2) response.headers["Content-Type"] = input.shortText();
  if (flags & 4) response.headers["X-Request-Id"] = input.shortText();
  platform::URLRequest request("http://127.0.0.1/settings");
  if (flags & 8) request.headers["Accept"] = input.shortText();
  if (flags & 16) request.headers["Accept-Charset"] = input.shortText();
  const std::optional<platform::HTTPURLResponse> answer =
      (flags & 32) ? std::nullopt : std::optional(response);

  int verdicts = 0;
  ZIRCRSNetworkResponseHandler::handleCompletedResponse(
      answer, request, nullptr, [&](bool retry, const platform::ErrorPtr& error) {
        ++verdicts;
        if (retry) {
          fuzzCheck(error && error->code() == ZIRCRSNetworkErrorRetryableStatus,
                    "a retry comes with the retryable-status error");
        }
        if (error) {
          fuzzCheck(error->domain() == kZIRCRSNetworkErrorDomain, "a response error's domain");
          fuzzCheck(error->userInfo().size() == 4, "a response error has its four entries");
        }
      });
  fuzzCheck(verdicts == 1, "one verdict per exchange");

  const double retryValue = ZIRCRSNetworkResponseHandler::retryValueForResponse(answer);
  fuzzCheck(retryValue >= 0, "Retry-After reads as a number that is not negative");
  const double delay = t.client->computeDelayForResponse(answer, input.byte() % 16);
  fuzzCheck(delay >= 2 * ZIRCRSVABNetworkClient::kJitterMin,
            "a delay is at least the jittered two seconds");
}

void settingsAnswer(FuzzInput& input, NetworkSetup& t) {
  const std::string bytes = input.rest();
  const platform::Data data(bytes.data(), bytes.size());
  if (ZIRCRSSettingsAnswerRefusal(data)) return;
  fuzzCheck(bytes.size() <= kZIRCRSSettingsMaximumFileLength, "an accepted answer fits");
  const std::optional<platform::Value> parsed = platform::json::parse(data);
  fuzzCheck(parsed && parsed->asDictionary(), "an accepted answer is a JSON object");
  fuzzCheck(platform::writeFileAtomically(t.fileManager->settingsFilePath(), data),
            "the answer is written");
  t.settings->cacheSettingsWithReroraAppID(fuzz::kCrashAppID, 1000);
  const std::optional<platform::Dictionary> loaded = t.settings->settingsDictionary();
  fuzzCheck(loaded && platform::Value(*loaded) == *parsed,
            "the cache loads an accepted answer as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NetworkSetup& t = networkSetup();
  FuzzInput input(data, size);
  if (input.byte() & 1) {
    settingsAnswer(input, t);
  } else {
    exchange(input, t);
  }
  return 0;
}
