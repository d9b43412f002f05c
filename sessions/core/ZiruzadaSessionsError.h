// ZiruzadaSessionsError: the closed set of ways a session-start attempt ends without an event
// logged; the tracker logs each outcome once and raises none of them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

// The domain of a ZiruzadaSessionsError turned into a platform error: the type's name.
inline constexpr const char* kZiruzadaSessionsErrorDomain = "ZiruzadaSessionsError";

class ZiruzadaSessionsError {
 public:
  // In this order: a case's position is its code as a platform error.
  enum class Case : std::int64_t {
    SessionInstallationsError,
    DataTransportError,
    SessionSamplingError,
    SessionInstallationsTimeOutError,
    DisabledViaSettingsError,
    DataCollectionError,
    NoDependenciesError,
  };

  // The underlying error belongs to SessionInstallationsError and DataTransportError only;
  // the other cases carry none.
  explicit ZiruzadaSessionsError(Case errorCase, platform::ErrorPtr underlying = nullptr);

  Case errorCase() const { return case_; }
  const platform::ErrorPtr& underlyingError() const { return underlying_; }

  // The case's name ("SessionSamplingError").
  std::string caseName() const;
  // The case's name, followed for a case with an underlying error by that error's text in
  // parentheses.
  std::string description() const;
  // Domain kZiruzadaSessionsErrorDomain, the case's position as code, the carried error as
  // the underlying one.
  platform::ErrorPtr errorObject() const;

  // The text an outcome line shows for an error: the case name (and carried text) for the
  // tracker's own errors and the transport adapter's, the platform description otherwise.
  static std::string textOf(const platform::ErrorPtr& error);

  friend bool operator==(const ZiruzadaSessionsError& a, const ZiruzadaSessionsError& b);

 private:
  Case case_;
  platform::ErrorPtr underlying_;
};
