// An event-editing program as the configuration delivers it, loaded and then run over logged
// events of any names, times and parameters, twice, so that the second run sees what the first
// registered, kept and collected.
//
// The bytes are read as: a two-byte length and that many bytes of program, then the event: its
// name, eight bytes of timestamp, and up to eight parameters, each a kind byte, a name and a
// value of that kind (integers and doubles of any bits, texts, arrays of those).
//
// A run fails exactly when it reports an error and otherwise answers whether it edited or
// created; it stays within the callback limit and the statement budget, never changes the
// timestamp, writes "_syn", "_err" and "_el" as integers, and leaves no nesting guard or budget
// activation behind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "analytics/data/model/APMPEvent.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/script/APMPScriptEventEditing.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"

namespace {

constexpr int kMaxParameters = 8;
constexpr int kMaxParameterElements = 8;

platform::Value scalar(fuzz::FuzzInput& input, std::uint8_t kind) {
  switch (kind % 4) {
  case 0:
    return platform::Value(static_cast<std::int64_t>(input.integer(8)));
  case 1:
    return platform::Value(input.real());
  case 2:
    return platform::Value(input.shortText());
  default:
    return platform::Value(static_cast<std::int64_t>(static_cast<std::int8_t>(input.byte())));
  }
}

APMPEvent eventOf(fuzz::FuzzInput& input) {
  std::string name = input.shortText();
  const double timestamp = input.real();
  platform::Dictionary parameters;
  const int count = input.byte() % (kMaxParameters + 1);
  for (int i = 0; i < count; ++i) {
    const std::uint8_t kind = input.byte();
    std::string key = input.shortText();
    if (kind % 5 == 4) {
      platform::Array elements;
      const int length = input.byte() % (kMaxParameterElements + 1);
      for (int e = 0; e < length; ++e) elements.push_back(scalar(input, input.byte()));
      parameters.set(std::move(key), platform::Value(std::move(elements)));
    } else {
      parameters.set(std::move(key), scalar(input, kind));
    }
  }
  return APMPEvent(std::move(name), timestamp, std::move(parameters));
}

bool sameTime(double a, double b) { return a == b || (a != a && b != b); }

// Scripts write numbers under these names as integers; a floating-point number there can only
// be one the logged event came with.
void checkIntegers(const APMPEvent& event, const APMPEvent& logged) {
  for (const char* name : {"_syn", "_err", "_el"}) {
    const auto value = event.parameterForName(name);
    const auto before = logged.parameterForName(name);
    if (before && before->type() == platform::Value::Type::Double) continue;
    if (value && value->isNumber())
      fuzz::fuzzCheck(value->type() != platform::Value::Type::Double,
                      "counted parameters stay integers");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::string bytes = input.text(input.integer(2));
  const platform::Data programData(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
  const std::shared_ptr<APMPBProgram> program = APMPBProgram::initWithBuffer(&programData);
  if (!program) return 0;
  auto editing = std::make_shared<APMPScriptEventEditing>();
  platform::ErrorPtr loadError;
  if (!editing->loadProgram(program, &loadError)) return 0;
  const APMPEvent event = eventOf(input);

  for (int run = 0; run < 2; ++run) {
    platform::ErrorPtr error;
    const bool changed = editing->handleEvent(event, &error);
    if (error) {
      fuzz::fuzzCheck(!changed, "a failed run answers no");
    } else {
      fuzz::fuzzCheck(changed == (editing->hasEdits() || editing->hasCreatedEvents()),
                      "a run answers whether it edited or created");
    }
    const auto output = editing->outputEvent();
    fuzz::fuzzCheck(output.has_value(), "a run leaves an output event");
    fuzz::fuzzCheck(sameTime(output->timestamp(), event.timestamp()),
                    "scripts cannot change the timestamp");
    checkIntegers(*output, event);
    for (const APMPEvent& created : editing->eventsToLog()) checkIntegers(created, event);
    fuzz::fuzzCheck(editing->callbackHandler().callbackCount() <=
                        APMPEditingCallbackHandler::kMaxCallbacks,
                    "no more callbacks than the limit");
    fuzz::fuzzCheck(editing->runtime().getInstructionCount() <= APMPBudget::kMaxStatements,
                    "no run goes past its statement budget");
    fuzz::fuzzCheck(APMPNestingGuard::depth() == 0, "every nesting guard is undone");
    fuzz::fuzzCheck(APMPBudget::current() == nullptr, "no budget stays active after a run");
  }
  return 0;
}
