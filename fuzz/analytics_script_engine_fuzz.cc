// Script programs generated from the input bytes and run by the script engine, so that the
// fuzzer reaches evaluation paths that random program encodings seldom get to: every opcode
// with arguments of every kind, method and function calls on the names programs use,
// literals at the edges of the number and string conversions, and malformed entities.
//
// The bytes are read as: a count of top-level statements, then each entity as a selector
// byte and what that kind of entity needs (a pool index or a text for strings, a pool index
// or eight raw bytes for numbers, an opcode or a name and an argument count for statements).
// Nesting and the number of entities are bounded; how long a program runs is bounded only by
// the engine's own statement budget.
//
// Each program runs twice in one runtime, with a collection and a budget reset in between as
// between two events, so the second run sees what the first bound and what the collector
// kept. A run ends with a result or an error, leaves no nesting guard or budget activation
// behind, and the runtime leaves nothing alive when it goes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPRuntimeEntityConverter.h"
#include "analytics/script/tests/script_builder.h"
#include "fuzz/fuzz_input.h"

namespace {

using script_harness::Entity;

constexpr int kMaxDepth = 8;
constexpr int kMaxEntities = 400;
constexpr std::size_t kMaxCallArguments = 5;
constexpr int kMaxStatements = 8;
constexpr int kOpcodes = 67;

// Names programs bind and call: variables, properties, methods of arrays and strings, and the
// modules the runtime offers.
// clang-format off
const char* const kNames[] = {
    "a", "b", "f", "x", "i", "length", "toString", "hasOwnProperty", "push", "pop", "shift",
    "unshift", "slice", "splice", "concat", "join", "reverse", "indexOf", "lastIndexOf", "sort",
    "map", "filter", "forEach", "reduce", "some", "every", "includes", "charAt", "charCodeAt",
    "substring", "substr", "split", "trim", "toUpperCase", "toLowerCase", "replace", "match",
    "startsWith", "endsWith", "require", "runtime.counter", "internal.platform", "0", "1", "-1",
    "1.5", "", " 42 ", "NaN", "Infinity", "1e21", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "a,b"};

// Numbers at the edges of the conversions: zeros, NaN, infinities, the formatting thresholds,
// the array bound and the 32-bit wrap-arounds.
const double kConversionEdgeNumbers[] = {
    0, 1, -1, 2, 3, 0.5, -0.0, std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1e21, 1e-7,
    16777216, 16777217, 2147483648.0, 4294967296.0, 4294967297.0, 1e300, -2147483648.0, 1.5};
// clang-format on

class ProgramGenerator {
 public:
  explicit ProgramGenerator(fuzz::FuzzInput& input) : input_(input) {}

  std::vector<Entity> statements() {
    std::vector<Entity> out;
    const int count = 1 + input_.byte() % kMaxStatements;
    for (int i = 0; i < count; ++i) out.push_back(entity(0));
    return out;
  }

 private:
  Entity entity(int depth) {
    const std::uint8_t selector = input_.byte();
    if (++entities_ > kMaxEntities || depth >= kMaxDepth) return literal(selector);
    switch (selector % 16) {
    case 14: {
      std::string called = name();
      return script_harness::Op(std::move(called), arguments(depth));
    }
    case 15: {
      // Malformed: unknown types, and statements or literals without their field.
      const std::uint32_t type = input_.byte() % 6;
      return script_harness::Raw(type, arguments(depth));
    }
    default: {
      if (selector % 16 < 6) return literal(selector);
      std::string opcode = std::to_string(input_.byte() % kOpcodes);
      return script_harness::Op(std::move(opcode), arguments(depth));
    }
    }
  }

  Entity literal(std::uint8_t selector) {
    switch (selector % 6) {
    case 0:
    case 1:
    case 2: {
      const std::uint8_t pick = input_.byte();
      if (pick < 224) return script_harness::Str(kNames[pick % std::size(kNames)]);
      return script_harness::Str(input_.shortText());
    }
    case 3:
    case 4: {
      const std::uint8_t pick = input_.byte();
      if (pick < 224) {
        return script_harness::Num(
            kConversionEdgeNumbers[pick % std::size(kConversionEdgeNumbers)]);
      }
      return script_harness::Num(input_.real());
    }
    default:
      return script_harness::Bool(input_.byte() & 1);
    }
  }

  std::string name() { return kNames[input_.byte() % std::size(kNames)]; }

  std::vector<Entity> arguments(int depth) {
    std::vector<Entity> out;
    const std::size_t count = input_.byte() % (kMaxCallArguments + 1);
    for (std::size_t i = 0; i < count; ++i) out.push_back(entity(depth + 1));
    return out;
  }

  fuzz::FuzzInput& input_;
  int entities_ = 0;
};

void runOnce(APMPRuntime& runtime, const APMPBProgram& program) {
  APMPError error;
  const APMPValue result = runtime.executeStatements(APMPRuntimeEntitiesOf(program, 0), &error);
  fuzz::fuzzCheck(result != nullptr, "a run yields a value");
  fuzz::fuzzCheck(!error || result->kind() == APMPValueKind::Undefined,
                  "a failed run yields undefined");
  fuzz::fuzzCheck(runtime.getInstructionCount() <= APMPBudget::kMaxStatements,
                  "no run passes its statement budget");
  fuzz::fuzzCheck(APMPNestingGuard::depth() == 0, "every nesting guard is undone");
  fuzz::fuzzCheck(APMPBudget::current() == nullptr, "no budget stays active after a run");
  if (error) return;
  // The result as the rest of the program would take it.
  APMPError conversion;
  (void)result->stringValueOrError(&conversion);
  APMPError plain;
  (void)APMPRuntimeEntityConverter::objectFromRuntimeValue(result, &plain);
  fuzz::fuzzCheck(APMPNestingGuard::depth() == 0, "conversions undo their nesting guards");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  ProgramGenerator generator(input);
  const auto program = script_harness::Program(generator.statements());
  fuzz::fuzzCheck(program != nullptr, "a generated program encodes and decodes");
  APMPRuntime runtime;
  runOnce(runtime, *program);
  runtime.collectGarbage();
  runtime.resetInstructionCount();
  runOnce(runtime, *program);
  return 0;
}
