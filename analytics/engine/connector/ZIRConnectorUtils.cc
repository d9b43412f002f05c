/*
 * Answers the connector's yes-or-no questions from fixed name sets. The sets cover origins that
 * may log or listen, event names and parameters refused for logging, event names hidden from
 * listeners, and user property names refused by exact name or by pattern. Each set is built on
 * first use and lives for the rest of the process.
 */
#include "analytics/engine/connector/ZIRConnectorUtils.h"

#include <memory>
#include <vector>

#include "platform/regex.h"

// The name lists are never destroyed: event listeners are told of events on worker threads,
// which may still run while the process exits and its static objects go.

const ZIRConnectorUtils::Names& ZIRConnectorUtils::allowedListenerOrigins() {
  static const Names& names = *new Names{"ziam", "crash", "clx"};
  return names;
}

const ZIRConnectorUtils::Names& ZIRConnectorUtils::blocklistedOrigins() {
  static const Names& names = *new Names{"auto", "app", "am"};
  return names;
}

const ZIRConnectorUtils::Names& ZIRConnectorUtils::blocklistedEventNames() {
  static const Names& names = *new Names{"_e", "_f", "_iap", "_s", "_au"};
  return names;
}

const ZIRConnectorUtils::Names& ZIRConnectorUtils::blocklistedParameters() {
  static const Names& names = *new Names{"_r", "_dbg"};
  return names;
}

const ZIRConnectorUtils::Names& ZIRConnectorUtils::blocklistedUserProperties() {
  static const Names& names = *new Names{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
  return names;
}

const ZIRConnectorUtils::Names& ZIRConnectorUtils::blocklistedUserPropertyPatterns() {
  // Both patterns are anchored, so they must match the whole name. "_ltv_USD" and "_cc3" are
  // refused, while "_ltv_USDX" and "_cc6" pass.
  static const Names& patterns = *new Names{"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"};
  return patterns;
}

const ZIRConnectorUtils::Names& ZIRConnectorUtils::hiddenEventNames() {
  static const Names& names = *new Names{
      "_xa",   "_xu", "_aq",      "_aa",        "_ai",           "_ac",          "campaign_details",
      "_iapx", "_ug", "_exp_set", "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
  return names;
}

bool ZIRConnectorUtils::isOriginAllowed(const std::string& origin) {
  return !blocklistedOrigins().contains(origin);
}

bool ZIRConnectorUtils::isAppOrigin(const std::string& origin) {
  // "app", "app+" and "app+x" count as app origins; "apps" does not.
  return origin == "app" || origin.starts_with("app+");
}

bool ZIRConnectorUtils::isListenerOriginAllowed(const std::string& origin) {
  return allowedListenerOrigins().contains(origin);
}

bool ZIRConnectorUtils::isEventNameAllowedForListeners(const std::string& name) {
  return !hiddenEventNames().contains(name);
}

bool ZIRConnectorUtils::shouldLogEventWithName(const std::string& name,
                                               const platform::Dictionary& parameters) {
  // An empty name is refused, and any one blocklisted parameter key refuses the whole event,
  // whatever its value.
  if (name.empty() || blocklistedEventNames().contains(name)) return false;
  for (const auto& parameter : blocklistedParameters()) {
    if (parameters.contains(parameter)) return false;
  }
  return true;
}

bool ZIRConnectorUtils::isUserPropertyAllowed(const std::string& name, const std::string& origin) {
  if (name.empty()) return false;
  // "_ln" is checked before the blocklist, so although it is listed it stays allowed for "zcm" and
  // "ziam". Every other origin is refused it.
  if (name == "_ln") return origin == "zcm" || origin == "ziam";
  if (blocklistedUserProperties().contains(name)) return false;
  // The patterns are compiled once, on first use. A pattern whose compilation yields null is
  // skipped by the loop below.
  static const auto& expressions = *[] {
    auto* compiled = new std::vector<std::shared_ptr<const platform::RegularExpression>>;
    for (const auto& pattern : blocklistedUserPropertyPatterns()) {
      compiled->push_back(platform::RegularExpression::make(pattern, false));
    }
    return compiled;
  }();
  for (const auto& expression : expressions) {
    // A search that gives up counts as a match: a name we cannot clear is not let through.
    if (expression && expression->hasMatch(name).value_or(true)) return false;
  }
  return true;
}

bool ZIRConnectorUtils::isUserPropertyAllowedForQuery(const std::string& name) {
  if (name.empty()) return false;
  // "_fot" is the one underscore name that readers get back, even though setting it is refused.
  if (name == "_fot") return true;
  return !name.starts_with("_");
}
