// APMPBudget: what one runtime grants a program between two resets (one event, or the
// program's loading): 1,000,000 statement evaluations, and a bound on the array slots and
// string code units it makes, so that an endless loop or a runaway allocation ends with
// runtime error 18. It lives in the runtime, out of the scripts' reach.
#pragma once

#include <cstdint>

#include "analytics/script/APMPError.h"

class APMPBudget {
 public:
  static constexpr std::int32_t kMaxStatements = 1000000;
  // Array slots and string code units made between two resets, and those one step walks or
  // copies (an array method's receiver, a long string read), so that no single statement
  // does unbounded work a million times. About 64 MB of slots at most, a few hundred
  // milliseconds of work: far beyond what editing one event needs.
  static constexpr std::uint64_t kMaxAllocatedUnits = std::uint64_t{1} << 22;

  // One evaluation: runtime error 18 once kMaxStatements ran since the last reset (the count
  // then stays as it is).
  bool countStatement(APMPError* error) {
    if (statements_ >= kMaxStatements) return APMPSetRuntimeError(error, kAPMPErrorBudgetExhausted);
    ++statements_;
    return true;
  }
  std::int32_t statementCount() const { return statements_; }
  void reset() {
    statements_ = 0;
    allocatedUnits_ = 0;
  }
  bool charge(std::uint64_t units, APMPError* error);

  // The budget of the evaluation running on this thread, or null outside one. Array growth
  // and string building charge it through this, as they have no scope at hand.
  static APMPBudget* current();
  static bool chargeCurrent(std::uint64_t units, APMPError* error);

  // Makes a budget the current one for its lifetime.
  class Activation {
   public:
    explicit Activation(APMPBudget* budget);
    ~Activation();
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;

   private:
    APMPBudget* previous_;
  };

 private:
  std::int32_t statements_ = 0;
  std::uint64_t allocatedUnits_ = 0;
};
