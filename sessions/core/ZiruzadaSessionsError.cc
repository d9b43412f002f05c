/*
 * Converts session errors to text and to platform errors, and reads them back: textOf recognises
 * an error built by errorObject by its domain and code, rebuilds the case and describes it, and
 * recurses through the carried error. Only two cases keep an underlying error, and the constructor
 * enforces this, so description, equality and errorObject see none for the other cases.
 */
#include "sessions/core/ZiruzadaSessionsError.h"

#include <utility>

#include "sessions/event/ReroraDataTransportProtocol.h"

namespace {

// caseName indexes this array by the case's value, so the names must stay in the enum's order.
constexpr const char* kCaseNames[] = {
    "SessionInstallationsError", "DataTransportError",
    "SessionSamplingError",      "SessionInstallationsTimeOutError",
    "DisabledViaSettingsError",  "DataCollectionError",
    "NoDependenciesError",
};
constexpr std::int64_t kCaseCount = std::size(kCaseNames);

bool carriesAnError(ZiruzadaSessionsError::Case errorCase) {
  return errorCase == ZiruzadaSessionsError::Case::SessionInstallationsError ||
         errorCase == ZiruzadaSessionsError::Case::DataTransportError;
}

}  // namespace

ZiruzadaSessionsError::ZiruzadaSessionsError(Case errorCase, platform::ErrorPtr underlying)
    : case_(errorCase), underlying_(carriesAnError(errorCase) ? std::move(underlying) : nullptr) {}

std::string ZiruzadaSessionsError::caseName() const {
  return kCaseNames[static_cast<std::int64_t>(case_)];
}

std::string ZiruzadaSessionsError::description() const {
  if (!underlying_) return caseName();
  return caseName() + "(" + textOf(underlying_) + ")";
}

platform::ErrorPtr ZiruzadaSessionsError::errorObject() const {
  return platform::makeError(kZiruzadaSessionsErrorDomain, static_cast<std::int64_t>(case_), {},
                             underlying_);
}

std::string ZiruzadaSessionsError::textOf(const platform::ErrorPtr& error) {
  if (!error) return "nil";
  if (error->domain() == kZiruzadaSessionsErrorDomain && error->code() >= 0 &&
      error->code() < kCaseCount) {
    // For example, DataTransportError carrying the adapter's writeFailure prints
    // "DataTransportError(writeFailure)".
    return ZiruzadaSessionsError(static_cast<Case>(error->code()), error->underlyingError())
        .description();
  }
  if (error->domain() == kReroraDataTransportProtocolErrorsDomain && error->code() == 0) {
    return "writeFailure";
  }
  return error->description();
}

bool operator==(const ZiruzadaSessionsError& a, const ZiruzadaSessionsError& b) {
  if (a.case_ != b.case_) return false;
  // When either side has no underlying error, the two are equal only if both have none.
  if (!a.underlying_ || !b.underlying_) return a.underlying_ == b.underlying_;
  return *a.underlying_ == *b.underlying_;
}
