// ZIRConnectorUtils: the fixed lists that decide what another SDK library may log, set, read
// and hear through the connector, so that none of them can pass for the analytics client's
// own automatic events, parameters and properties.
#pragma once

#include <set>
#include <string>

#include "platform/value.h"

class ZIRConnectorUtils {
 public:
  using Names = std::set<std::string, std::less<>>;

  static const Names& allowedListenerOrigins();
  static const Names& blocklistedOrigins();
  static const Names& blocklistedEventNames();
  static const Names& blocklistedParameters();
  static const Names& blocklistedUserProperties();
  // Regular expressions, searched for anywhere in a name.
  static const Names& blocklistedUserPropertyPatterns();
  static const Names& hiddenEventNames();

  static bool isOriginAllowed(const std::string& origin);
  // "app", or "app+" followed by anything.
  static bool isAppOrigin(const std::string& origin);
  static bool isListenerOriginAllowed(const std::string& origin);
  static bool isEventNameAllowedForListeners(const std::string& name);
  static bool shouldLogEventWithName(const std::string& name,
                                     const platform::Dictionary& parameters);
  static bool isUserPropertyAllowed(const std::string& name, const std::string& origin);
  static bool isUserPropertyAllowedForQuery(const std::string& name);
};
