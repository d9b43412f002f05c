// How the storage's console lines show an error; not for use outside crash/reports/.
#pragma once

#include <string>

#include "platform/error.h"

// The error's description, or "(null)" for none, as a "%@" of it would read.
inline std::string ZIRCRSErrorText(const platform::ErrorPtr& error) {
  return error ? error->description() : std::string("(null)");
}
