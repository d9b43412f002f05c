// The session tracker's log lines: every one goes through the logger wrapper under one service
// and one message code.
#pragma once

#include <string_view>

#include "foundation/ZIRLoggerWrapper.h"
#include "foundation/ZULLogger.h"

inline void ZIRSESLog(int level, std::string_view message) {
  ZIRLoggerWrapper::logWithLevel(level, "[ZiruzadaSessions]", "I-SES000000", message);
}
