// Reads the experiments service's answer as the task manager does: the bytes are inflated under
// the answer's own bound (and also taken as if already inflated), decoded into snapshots and
// per-SDK errors, and each snapshot's message is made again and read back. Nothing may crash
// or hang, an inflated answer never passes its bound, every error carries one of the codes an
// SDK status maps to, and a snapshot read back from its own message keeps its SDK name and
// experiments.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "analytics/audiences/experiments/APMESnapshot.h"
#include "analytics/audiences/experiments/APMETaskManager.h"
#include "analytics/messages/APMPBMessages.h"
#include "foundation/ZULGzip.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"
#include "platform/dispatch.h"

namespace {

using fuzz::fuzzCheck;

// No alarm, network or storage: reading an answer touches none of them.
APMETaskManager& taskManager() {
  static const auto* const shared =
      new std::shared_ptr<APMETaskManager>(APMETaskManager::initWithQueue(
          platform::Queue::serial("APMExperimentWorkerQueue"), nullptr, nullptr, nullptr, "", 0));
  return **shared;
}

void readAnswer(const platform::Data& body) {
  APMETaskManager& manager = taskManager();
  const auto snapshots = manager.experimentSnapshotsFromData(body);
  const auto response = APMPBExperimentResponse::initWithBuffer(&body);
  if (const auto errors = manager.errorsFromExperimentResponse(response.get())) {
    for (const auto& [name, error] : *errors) {
      fuzzCheck(!name.empty(), "an error belongs to a named SDK");
      fuzzCheck(error && error->domain() == kAPMExperimentErrorDomain && error->code() <= -1 &&
                    error->code() >= -4,
                "an SDK error carries a status code");
    }
  }
  if (!snapshots) return;
  for (const auto& snapshot : *snapshots) {
    fuzzCheck(snapshot != nullptr, "no empty snapshot in the list");
    const auto proto = snapshot->proto();
    fuzzCheck(proto != nullptr, "a snapshot makes its message");
    const auto again = APMESnapshot::initWithProtobuf(*proto);
    fuzzCheck(again != nullptr, "a snapshot's own message reads back");
    fuzzCheck(again->SDKName() == snapshot->SDKName(), "the SDK name survives its message");
    fuzzCheck(again->experiments().size() == snapshot->experiments().size(),
              "the experiments survive their message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Data bytes = fuzz::dataOf(data, size);
  const auto inflated =
      zul_dataByInflatingGzippedData(bytes, nullptr, APMETaskManager::kMaxInflatedAnswerSize);
  if (inflated) {
    fuzzCheck(inflated->size() <= APMETaskManager::kMaxInflatedAnswerSize,
              "an inflated answer stays within its bound");
    readAnswer(*inflated);
  }
  readAnswer(bytes);
  return 0;
}
