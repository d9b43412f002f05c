// Event dictionaries and conditional properties as other libraries hand them to the connector:
// the input is a run of requests, each an origin, a name and a dictionary of bounded depth
// (with the keys those dictionaries use), through the connector's checks and conversions. What
// passes must keep the promises the lists make: refused origins, names and parameters never
// pass, listener parameters hold only numbers and strings, events carry the origin and name
// they were given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/connector/DAVOdazaradoConnector.h"
#include "analytics/engine/connector/ZIRConnectorUtils.h"
#include "fuzz/fuzz_input.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;

// Builds each request from the input: an origin and a name picked mostly from the lists below, and
// a dictionary whose values come from connectorValue and readDictionary calling each other. A byte
// taken modulo 5 then sends the request to one of five checks: logging with parameters, logging
// without them, conversion to a conditional user property, conversion to an event plus listener
// simplification, or the user-property allow rules. Requests share no state; each reads only from
// the one input cursor.
constexpr int kMaxRequests = 16;
// Arrays and dictionaries drawn at this depth or deeper become null instead, so nesting stays
// bounded whatever the input says.
constexpr int kMaxParameterDepth = 4;
// Each array or dictionary holds byte % 9 entries, so 0 to 8.
constexpr int kMaxParameterEntries = 8;

// The empty string sits among the origins, so an empty origin is drawn as often as any listed one.
constexpr const char* kConnectorOrigins[] = {"crash", "clx",  "ziam", "zcm",     "fdl", "frc",
                                             "app",   "auto", "am",   "app+web", ""};
// Mixes names with a leading underscore, plain names and the empty name; the query check in the
// entry point tells them apart by exactly that first character.
constexpr const char* kNames[] = {
    "_cmp",     "_ae",      "_e",   "_f",   "_s",         "_xa", "campaign_details", "_ln", "_fot",
    "_ltv_USD", "_ltv_usd", "_cc3", "_cc6", "crash_seen", ""};
// Holds _dbg and _r, the two parameters checkEventRequest watches, so they reach the connector
// often.
constexpr const char* kDictionaryKeys[] = {"origin",
                                           "name",
                                           "timestamp",
                                           "parameters",
                                           "value",
                                           "creationTimestamp",
                                           "expiredEvent",
                                           "timedOutEvent",
                                           "triggeredEvent",
                                           "triggerEventName",
                                           "triggerTimeout",
                                           "timeToLive",
                                           "triggeredTimestamp",
                                           "active",
                                           "_r",
                                           "_dbg",
                                           "_cis",
                                           "count"};

// A byte below 224 picks a listed word, so 224 of 256 byte values do; e.g. byte 13 over the eleven
// origins gives index 2, "ziam". Any higher byte reads free text instead.
std::string pick(fuzz::FuzzInput& input, const char* const* words, std::size_t count) {
  const std::uint8_t choice = input.byte();
  if (choice < 224) return words[choice % count];
  return input.shortText();
}

// Declared ahead because it and readDictionary call each other.
platform::Value connectorValue(fuzz::FuzzInput& input, int depth);

// Each value is drawn one level deeper than its dictionary, so a dictionary read at depth 3 holds
// only scalars, or nulls where an array or dictionary was chosen.
platform::Dictionary readDictionary(fuzz::FuzzInput& input, int depth) {
  platform::Dictionary dictionary;
  const int count = input.byte() % (kMaxParameterEntries + 1);
  for (int i = 0; i < count; ++i) {
    std::string key = pick(input, kDictionaryKeys, std::size(kDictionaryKeys));
    dictionary.set(std::move(key), connectorValue(input, depth + 1));
  }
  return dictionary;
}

platform::Value connectorValue(fuzz::FuzzInput& input, int depth) {
  // Eleven kinds: plain scalars, the same numbers and text wrapped in APMValue, arrays, null and
  // dictionaries; the modulo gives each kind 23 or 24 of the 256 byte values.
  switch (input.byte() % 11) {
  case 0:
    return platform::Value(pick(input, kNames, std::size(kNames)));
  case 1:
    return platform::Value(pick(input, kConnectorOrigins, std::size(kConnectorOrigins)));
  case 2:
    return platform::Value(input.byte() % 2 == 1);
  case 3:
    return platform::Value(static_cast<std::int64_t>(input.integer(8)));
  case 4:
    return platform::Value(input.real());
  case 5:
    return platform::Value(APMValue::initWithInt64(static_cast<std::int64_t>(input.integer(8))));
  case 6:
    return platform::Value(APMValue::initWithDouble(input.real()));
  case 7:
    return platform::Value(APMValue::initWithString(platform::Value(input.shortText())));
  case 8: {
    if (depth >= kMaxParameterDepth) return platform::Value();
    platform::Array array;
    const int count = input.byte() % (kMaxParameterEntries + 1);
    for (int i = 0; i < count; ++i) array.push_back(connectorValue(input, depth + 1));
    return platform::Value(std::move(array));
  }
  case 9:
    return platform::Value();
  default:
    if (depth >= kMaxParameterDepth) return platform::Value();
    // Passes its own depth; readDictionary adds one for each value inside.
    return platform::Value(readDictionary(input, depth));
  }
}

void checkEventRequest(const std::string& origin, const std::string& name,
                       const std::optional<platform::Dictionary>& parameters) {
  // Only a request the connector lets through is checked; a refusal ends the check here.
  const auto logged = DAVOdazaradoConnector::parametersToLog(origin, name, parameters);
  if (!logged) return;
  fuzzCheck(ZIRConnectorUtils::isOriginAllowed(origin), "a refused origin never logs");
  fuzzCheck(!name.empty() && !ZIRConnectorUtils::blocklistedEventNames().contains(name),
            "a refused name never logs");
  fuzzCheck(!logged->contains("_dbg"), "the debug parameter never passes");
  fuzzCheck(!logged->contains("_r") || (name == "_ae" && origin == "clx"),
            "only the connector sets the re-engagement parameter");
  if (parameters) {
    // Every caller key must survive, while _dbg must never appear and _r only for _ae from clx, so
    // a caller dictionary holding _dbg may pass only if the connector refuses the whole request.
    for (const auto& [key, value] : *parameters) {
      fuzzCheck(logged->contains(key), "the caller's parameters are kept");
    }
  }
}

void checkListenerParameters(const platform::Dictionary& parameters) {
  const platform::Dictionary simplified =
      DAVOdazaradoConnector::simplifiedParametersFromEventParameters(parameters);
  for (const auto& [key, value] : simplified) {
    fuzzCheck(value.isNumber() || value.isString(), "listeners see numbers and strings only");
    fuzzCheck(parameters.contains(key), "no parameter is made up");
  }
}

void checkEventDictionary(const platform::Value& dictionary) {
  const auto event = DAVOdazaradoConnector::eventFromDictionary(dictionary);
  if (!event) return;
  // A passing dictionary must carry a string name; a missing or non-string name fails the next
  // check.
  const std::string* name = dictionary["name"].asString();
  fuzzCheck(name && event->name() == *name, "an event keeps the name it was given");
  fuzzCheck(event->previousTimestamp() == 0, "a handed-in event has no previous time");
  checkListenerParameters(event->parameters());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  // At most 16 requests; a byte whose low three bits are all set ends the run early, so about one
  // request in eight is the last.
  for (int i = 0; i < kMaxRequests && input.byte() % 8 != 7; ++i) {
    const std::string origin = pick(input, kConnectorOrigins, std::size(kConnectorOrigins));
    const std::string name = pick(input, kNames, std::size(kNames));
    // Starts at depth 1, so the top dictionary's values sit at depth 2 and containers can appear
    // at depths 2 and 3 only.
    platform::Dictionary dictionary = readDictionary(input, 1);
    switch (input.byte() % 5) {
    case 0:
      checkEventRequest(origin, name, dictionary);
      break;
    case 1:
      checkEventRequest(origin, name, std::nullopt);
      break;
    case 2: {
      // propertyName is optional; when present it must match the name inside the returned
      // property.
      const auto [property, propertyName] =
          DAVOdazaradoConnector::conditionalUserPropertyFromDictionary(dictionary);
      fuzzCheck(!propertyName || *propertyName == property.name,
                "the property is stored under its own name");
      break;
    }
    case 3:
      // The same dictionary goes through both the event conversion and the listener
      // simplification.
      checkEventDictionary(platform::Value(dictionary));
      checkListenerParameters(dictionary);
      break;
    default:
      (void)ZIRConnectorUtils::isUserPropertyAllowed(name, origin);
      // Readable names are "_fot" and any non-empty name whose first character is not '_': "_ln"
      // and "" must read false, "crash_seen" and "a" true.
      fuzzCheck(ZIRConnectorUtils::isUserPropertyAllowedForQuery(name) ==
                    (name == "_fot" || (!name.empty() && name[0] != '_')),
                "only first-open time of the internal names is read back");
      // A settable name is never empty, "_fot" or "_id"; "_id" can come only from free text, since
      // the names list lacks it.
      fuzzCheck(!ZIRConnectorUtils::isUserPropertyAllowed(name, origin) ||
                    (!name.empty() && name != "_fot" && name != "_id"),
                "a blocked property is never set");
      break;
    }
  }
  return 0;
}
