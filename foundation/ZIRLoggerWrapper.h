// ZIRLoggerWrapper: the shared logger's entry for callers that hand over a finished message
// rather than a format and its arguments.
#pragma once

#include <string_view>

class ZIRLoggerWrapper {
 public:
  // One line at the level (3 error to 7 debug) through the shared logger; the message is
  // written as it stands, so a "%" in it is never read as a format.
  static void logWithLevel(int level, std::string_view service, std::string_view code,
                           std::string_view message);
};
