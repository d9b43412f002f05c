// An event-editing program of any bytes, as the configuration delivers it: what decodes is
// loaded into a fresh script engine (its instructions run, its activities registered as
// rules). Loading ends with success or an error, within the statement budget, with every
// nesting guard and budget activation undone and nothing left alive once the engine goes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "analytics/messages/APMPBMessages.h"
#include "analytics/script/APMPScriptEventEditing.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Data input = fuzz::dataOf(data, size);
  const std::shared_ptr<APMPBProgram> program = APMPBProgram::initWithBuffer(&input);
  if (!program) return 0;
  auto editing = std::make_shared<APMPScriptEventEditing>();
  platform::ErrorPtr error;
  const bool loaded = editing->loadProgram(program, &error);
  fuzz::fuzzCheck(loaded == (error == nullptr), "a load fails exactly when it reports an error");
  fuzz::fuzzCheck(editing->runtime().getInstructionCount() <= APMPBudget::kMaxStatements,
                  "no program runs past its statement budget");
  fuzz::fuzzCheck(APMPNestingGuard::depth() == 0, "every nesting guard is undone");
  fuzz::fuzzCheck(APMPBudget::current() == nullptr, "no budget stays active after loading");
  return 0;
}
