#include "analytics/script/APMPError.h"

platform::ErrorPtr APMPError::platformError() const {
  switch (domain) {
  case APMPErrorDomain::None:
    return nullptr;
  case APMPErrorDomain::Runtime:
    return platform::makeError(kAPMPRuntimeErrorDomain, code);
  case APMPErrorDomain::Editing:
    return platform::makeError(kAPMPEditingErrorDomain, code);
  }
  return nullptr;
}

bool APMPSetRuntimeError(APMPError* error, int code) {
  if (error != nullptr) *error = APMPError{APMPErrorDomain::Runtime, code};
  return false;
}

bool APMPSetEditingError(APMPError* error, int code) {
  if (error != nullptr) *error = APMPError{APMPErrorDomain::Editing, code};
  return false;
}
