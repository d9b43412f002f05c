/*
 * Keeps a per-thread pointer to the active budget, which Activation sets and then restores;
 * chargeCurrent succeeds without charging when no budget is active.
 */
#include "analytics/script/APMPBudget.h"

namespace {
thread_local APMPBudget* tCurrentBudget = nullptr;
}  // namespace

bool APMPBudget::charge(std::uint64_t units, APMPError* error) {
  // The limit is checked by subtracting from the maximum so the sum cannot overflow; on failure
  // the counter is pinned at the maximum, so every later charge fails too.
  if (units > kMaxAllocatedUnits - allocatedUnits_) {
    allocatedUnits_ = kMaxAllocatedUnits;
    return APMPSetRuntimeError(error, kAPMPErrorBudgetExhausted);
  }
  allocatedUnits_ += units;
  return true;
}

APMPBudget* APMPBudget::current() { return tCurrentBudget; }

bool APMPBudget::chargeCurrent(std::uint64_t units, APMPError* error) {
  return tCurrentBudget == nullptr || tCurrentBudget->charge(units, error);
}

APMPBudget::Activation::Activation(APMPBudget* budget) : previous_(tCurrentBudget) {
  tCurrentBudget = budget;
}

APMPBudget::Activation::~Activation() { tCurrentBudget = previous_; }
