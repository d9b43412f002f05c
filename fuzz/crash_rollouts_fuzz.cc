// The crash reporter's rollouts as outside input: a line of a report's "rollouts.clsrecord" as a
// damaged disk or another version may leave it, read back (ZIRCRSEncodedRolloutsState::decode);
// and rollouts states as a remote-configuration component may hand them over, any number of
// assignments (some listed twice) with texts of any bytes and lengths, through the rollouts
// manager. Nothing crashes, hangs or fills memory; a line read holds at most 128 assignments and
// reads the same once written again; the manager keeps at most 128 assignments, says so once
// exactly when it was given more, leaves a value of at most 256 characters as it was and cuts a
// longer one to at most 256 UTF-16 units (well-formed text staying well-formed), and persists and
// answers exactly what it keeps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crash/rollouts/ZIRCRSRemoteConfigManager.h"
#include "fuzz/fuzz_input.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

using fuzz::FuzzInput;

class RecordingPersistence : public ZIRCRSPersistenceLog {
 public:
  void updateRolloutsStateToPersistenceWithRollouts(const platform::Data& rollouts,
                                                    const std::string& reportID) override {
    persisted.push_back(rollouts.toString());
    fuzz::fuzzCheck(reportID == "report", "the report identifier goes through");
  }
  void debugLogWithMessage(const std::string& message) override { messages.push_back(message); }

  std::vector<std::string> persisted;
  std::vector<std::string> messages;
};

void readRecordLine(std::string_view line) {
  const auto state = ZIRCRSEncodedRolloutsState::decode(line);
  if (!state) return;
  fuzz::fuzzCheck(state->rollouts().size() <= ZIRCRSEncodedRolloutsState::kMaxAssignments,
                  "a line read holds at most 128 assignments");
  const auto written = platform::json::write(platform::Value(state->encode(true)));
  fuzz::fuzzCheck(written.has_value(), "a line read can be written again");
  const auto again = ZIRCRSEncodedRolloutsState::decode(*written);
  fuzz::fuzzCheck(again && again->rollouts().size() == state->rollouts().size(),
                  "a line written again reads the same");
  for (std::size_t i = 0; i < state->rollouts().size(); ++i) {
    const auto& a = *state->rollouts()[i];
    const auto& b = *again->rollouts()[i];
    fuzz::fuzzCheck(a.rolloutId() == b.rolloutId() && a.variantId() == b.variantId() &&
                        a.templateVersion() == b.templateVersion() &&
                        a.parameterKey() == b.parameterKey() &&
                        a.parameterValue() == b.parameterValue(),
                    "an assignment written again reads the same");
  }
}

void updateManager(FuzzInput& input) {
  auto persistence = std::make_shared<RecordingPersistence>();
  auto manager = ZIRCRSRemoteConfigManager::initWithRemoteConfig(nullptr, persistence);
  std::vector<std::shared_ptr<ZIRRolloutAssignment>> list;
  std::vector<std::string> givenValues;
  const std::size_t count = input.integer(2) % 300;
  for (std::size_t i = 0; i < count; ++i) {
    if (!list.empty() && (input.byte() & 7) == 0) {
      list.push_back(list[input.byte() % list.size()]);
      continue;
    }
    std::string rolloutId = input.shortText();
    std::string variantId = input.shortText();
    const auto version = static_cast<std::int64_t>(input.integer(8));
    std::string key = input.shortText();
    std::string value = input.text(input.integer(2) % 4096);
    list.push_back(ZIRRolloutAssignment::initWithRolloutId(
        std::move(rolloutId), std::move(variantId), version, std::move(key), value));
  }
  const auto state = ZIRRolloutsState::initWithAssignmentList(list);
  std::vector<std::pair<std::shared_ptr<ZIRRolloutAssignment>, std::string>> before;
  for (const auto& assignment : state->assignments()) {
    before.emplace_back(assignment, assignment->parameterValue());
  }
  manager->updateRolloutsStateWithRolloutsState(*state, "report");

  const auto kept = manager->rolloutAssignment();
  const std::size_t given = state->assignments().size();
  fuzz::fuzzCheck(kept.size() == std::min<std::size_t>(given, 128), "at most 128 are kept");
  fuzz::fuzzCheck(persistence->messages.size() == (given > 128 ? 1u : 0u),
                  "too many is said once, and only then");
  for (const auto& [assignment, original] : before) {
    const std::string& now = assignment->parameterValue();
    if (now == original) continue;
    fuzz::fuzzCheck(platform::text::characterCount(original) > 256,
                    "a value of at most 256 characters is left as it was");
    fuzz::fuzzCheck(platform::text::utf16Length(now) <= 256 && original.starts_with(now),
                    "a long value is cut to a prefix of at most 256 UTF-16 units");
    fuzz::fuzzCheck(!platform::text::isValidUTF8(original) || platform::text::isValidUTF8(now),
                    "a cut leaves well-formed text well-formed");
  }
  fuzz::fuzzCheck(persistence->persisted.size() == 1, "each update is persisted once");
  const auto persisted = ZIRCRSEncodedRolloutsState::decode(persistence->persisted[0]);
  fuzz::fuzzCheck(persisted && persisted->rollouts().size() == kept.size(),
                  "the persisted record holds what is kept");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    fuzz::fuzzCheck(persisted->rollouts()[i]->parameterValue() ==
                        ZIRCRSwiftFileUtility::stringToHexConverterFor(kept[i]->parameterValue()),
                    "values are persisted as the hex of what is kept");
  }
  const auto json = manager->getRolloutAssignmentsEncodedJsonString();
  fuzz::fuzzCheck(json.has_value(), "the kept assignments can always be written");
  const auto parsed = platform::json::parse(*json);
  fuzz::fuzzCheck(parsed && parsed->isArray() && parsed->count() == kept.size(),
                  "the text for errors is an array of what is kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Over-long values are printed for the developer; none of it is the point here.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  FuzzInput input(data, size);
  if (input.byte() % 2 == 0) {
    readRecordLine(input.rest());
  } else {
    updateManager(input);
  }
  return 0;
}
