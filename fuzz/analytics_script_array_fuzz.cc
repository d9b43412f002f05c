// The array methods of the script engine on an array and arguments built from the input
// bytes: every method and an unknown name, with callbacks and comparators that order, answer
// NaN or nothing, rewrite the array they run over (by calling its methods from inside), fail,
// or hand back values without a number.
//
// The bytes are read as: a count of elements and each element (a selector byte and what that
// kind needs), then up to four calls, each a method byte, an argument count and the
// arguments. Each input gets a small part of the statement budget and the allocation budget
// of its runtime, so inputs stay fast.
//
// After every call: no nesting guard is left, the hole marker never comes back as a result,
// the array stays within its length bound with no empty slot, and a sort that ran leaves its
// sorted part with every undefined after the other values and every hole last. The runtime
// leaves nothing alive when it goes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPStatementValue.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr std::size_t kMaxArrayElements = 40;
constexpr std::size_t kMaxMethodArguments = 4;
constexpr int kMaxCalls = 4;
constexpr std::int32_t kStatementsPerInput = 20000;

// clang-format off
const char* const kArrayMethods[] = {
    "concat", "every", "filter", "forEach", "hasOwnProperty", "indexOf", "join", "lastIndexOf",
    "map", "pop", "push", "reduce", "reduceRight", "reverse", "shift", "slice", "some", "sort",
    "splice", "toString", "unshift", "flat"};
const double kElementNumbers[] = {
    0, 1, -1, 2, 3, 10, 0.5, -0.0, std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    16777216, 16777217, 4294967296.0, 1e300, -1e300};
const char* const kTexts[] = {"", "a", "b", "10", "9", "length", "0", "-1", "1.5", "NaN", ","};
// clang-format on

APMPValue statement(const char* name, APMPValues arguments) {
  return std::make_shared<APMPStatementValue>(APMPAsciiUTF16(name), std::move(arguments));
}
APMPValue lookup(const char* name) { return statement("15", {APMPString(APMPAsciiUTF16(name))}); }
APMPValue returning(APMPValue value) { return statement("36", {std::move(value)}); }

class ArrayFuzz {
 public:
  explicit ArrayFuzz(fuzz::FuzzInput& input) : input_(input) {}

  void run() {
    APMPRuntime runtime;
    scope_ = runtime.globalScope();
    spendBudgetDownTo(runtime, kStatementsPerInput);
    APMPBudget::Activation active(&runtime.budget());

    receiver_ = APMPObjectManager::arrayValueWithScope(scope_);
    scope_->addValue(receiver_, u"r");
    const std::size_t count = input_.byte() % (kMaxArrayElements + 1);
    for (std::size_t i = 0; i < count; ++i) receiver_->mutableSlots().push_back(value(true));

    const int calls = 1 + input_.byte() % kMaxCalls;
    for (int i = 0; i < calls; ++i) call();
    receiver_.reset();
    scope_.reset();
  }

 private:
  static void spendBudgetDownTo(APMPRuntime& runtime, std::int32_t remaining) {
    runtime.resetInstructionCount();
    APMPError ignored;
    while (runtime.getInstructionCount() < APMPBudget::kMaxStatements - remaining)
      runtime.budget().countStatement(&ignored);
  }

  void call() {
    const std::string method = kArrayMethods[input_.byte() % std::size(kArrayMethods)];
    APMPValues arguments;
    const std::size_t argumentCount = input_.byte() % (kMaxMethodArguments + 1);
    for (std::size_t i = 0; i < argumentCount; ++i) arguments.push_back(value(false));

    const std::size_t countBefore = receiver_->count();
    APMPError error;
    const APMPValue result =
        receiver_->applyWithName(APMPAsciiUTF16(method), arguments, scope_, &error);
    fuzz::fuzzCheck(result != nullptr, "a method yields a value");
    fuzz::fuzzCheck(!APMPArrayValue::isHole(result), "the hole marker never comes back");
    fuzz::fuzzCheck(APMPNestingGuard::depth() == 0, "every nesting guard is undone");
    fuzz::fuzzCheck(receiver_->count() <= kAPMPMaxArrayLength, "the array keeps its bound");
    for (const auto& slot : receiver_->slots()) fuzz::fuzzCheck(slot != nullptr, "no empty slot");
    const bool refused = error.isRuntime(kAPMPErrorArgumentCount) ||
                         error.isRuntime(kAPMPErrorArgumentKind) ||
                         error.isRuntime(kAPMPErrorBudgetExhausted);
    if (method == "sort" && countBefore >= 2 && !refused) checkSorted(countBefore);
    if (!error) {
      APMPError conversion;
      (void)result->stringValueOrError(&conversion);
    }
  }

  // Within what the sort wrote back: values, then undefined, then holes.
  void checkSorted(std::size_t length) const {
    int stage = 0;
    const auto& slots = receiver_->slots();
    for (std::size_t i = 0; i < std::min(length, slots.size()); ++i) {
      const int kind = APMPArrayValue::isHole(slots[i])               ? 2
                       : slots[i]->kind() == APMPValueKind::Undefined ? 1
                                                                      : 0;
      fuzz::fuzzCheck(kind >= stage, "undefined and holes are sorted last");
      stage = kind;
    }
  }

  // An element (`element`: holes allowed) or an argument.
  APMPValue value(bool element) {
    const std::uint8_t selector = input_.byte();
    switch (selector % 12) {
    case 0:
      return APMPNumber(kElementNumbers[input_.byte() % std::size(kElementNumbers)]);
    case 1:
      return APMPNumber(input_.real());
    case 2:
      return APMPString(APMPAsciiUTF16(kTexts[input_.byte() % std::size(kTexts)]));
    case 3:
      return APMPUndefined();
    case 4:
      return APMPNull();
    case 5:
      return APMPBoolean(selector & 0x80);
    case 6:
      return element ? APMPArrayValue::emptyValue() : APMPValue(APMPControlValue::breakValue());
    case 7:
      return receiver_;
    case 8:
      return APMPObjectManager::arrayValueWithArray({APMPNumber(input_.byte()), APMPString(u"x")},
                                                    scope_);
    case 9:
      // A statement held as a value: its conversions fail.
      return element ? statement("44", {})
                     : APMPValue(APMPObjectManager::mapValueWithScope(scope_));
    default:
      return function();
    }
  }

  // A script function of parameters (a, b, c, d), so a callback sees (element, index, array)
  // and a comparator (a, b).
  APMPValue function() {
    APMPValues body;
    const APMPValue difference = statement("37", {lookup("a"), lookup("b")});
    switch (input_.byte() % 8) {
    case 0:
      body = {returning(difference)};
      break;
    case 1:
      body = {returning(statement("37", {lookup("b"), lookup("a")}))};
      break;
    case 2:
      body = {returning(APMPNumber(kElementNumbers[input_.byte() % std::size(kElementNumbers)]))};
      break;
    case 3:
      break;  // no body: undefined
    case 4: {
      // Calls a method of the array from inside, then orders.
      const char* method = kArrayMethods[input_.byte() % std::size(kArrayMethods)];
      body = {statement("2", {lookup("r"), APMPString(APMPAsciiUTF16(method)),
                              statement("7", {lookup("a"), lookup("b")})}),
              returning(difference)};
      break;
    }
    case 5:
      // A method call on null: runtime error 7.
      body = {
          returning(statement("2", {statement("45", {}), APMPString(u"x"), statement("7", {})}))};
      break;
    case 6:
      // A statement array: converting it fails.
      body = {returning(statement("46", {statement("44", {})}))};
      break;
    default:
      body = {returning(lookup("a"))};
      break;
    }
    return APMPObjectManager::functionValueWithFunctionName(u"f", {u"a", u"b", u"c", u"d"},
                                                            std::move(body), scope_);
  }

  fuzz::FuzzInput& input_;
  APMPScopePtr scope_;
  std::shared_ptr<APMPArrayValue> receiver_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  ArrayFuzz(input).run();
  fuzz::fuzzCheck(APMPBudget::current() == nullptr, "no budget stays active");
  return 0;
}
