// Sampling: of the events whose configuration gives them a rate, about one in rate-many is
// uploaded, carrying the rate; the first event of a new day is always kept.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/messages/APMServices.h"

namespace {

using namespace APMPBEventFields;
using platform::Value;

// Names of the integer parameters this file reads from events or adds to them; addIntegerParameter
// refuses a name the event already carries.
constexpr const char* kSamplingRateParameter = "_sr";
constexpr const char* kExemptFromSamplingParameter = "_efs";
constexpr const char* kComplexEventIDParameter = "_eid";

// Timestamps come from stored raw events: a day beyond the stored column's range is pinned to
// its end rather than wrapped into some other day.
std::int32_t dayNumber(double seconds, double offsetSeconds) {
  // trunc rounds toward zero, so a local time between minus one day and plus one day gives day 0
  // on both sides; with kAPMSecondsPerDay as D, seconds 2.5·D plus a zero offset gives day 2.
  const double day = std::trunc((seconds + offsetSeconds) / kAPMSecondsPerDay);
  // Written as a negated comparison so that a NaN day, which fails every comparison, is also
  // pinned to the minimum and never reaches the cast.
  if (!(day > std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (day >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  // The value now lies strictly inside the int32 range, so the conversion is exact.
  return static_cast<std::int32_t>(day);
}

// Collects the event's parameter messages in stored order; array elements that are not messages,
// or are messages of another type, are skipped, and a missing array gives an empty vector.
std::vector<std::shared_ptr<APMPBEventParam>> parametersOf(const APMPBEvent& event) {
  std::vector<std::shared_ptr<APMPBEventParam>> parameters;
  const auto array = nano_get_array(&event, kEventParams, &APMPBEventParam::messageClass());
  if (!array) return parameters;
  for (const NanoObject& element : *array) {
    const auto* message = std::get_if<NanoMessagePtr>(&element);
    if (message == nullptr) continue;
    if (auto parameter = std::dynamic_pointer_cast<APMPBEventParam>(*message)) {
      parameters.push_back(std::move(parameter));
    }
  }
  return parameters;
}

// Returns the first parameter whose name matches, or null; each call rebuilds the list through
// parametersOf.
std::shared_ptr<APMPBEventParam> parameterNamed(const APMPBEvent& event, const std::string& name) {
  for (auto& parameter : parametersOf(event)) {
    if (nano_get_string(parameter.get(), kParamName) == name) return parameter;
  }
  return nullptr;
}

// Only kNotCreated is logged as a failure by callers; kAlreadyThere leaves the event unchanged.
enum class AddResult { kAdded, kAlreadyThere, kNotCreated };

// The parameter array is written back whole: the existing parameters in their stored order, then
// the new one last.
AddResult addIntegerParameter(APMPBEvent& event, const std::string& name, std::int64_t value) {
  if (parameterNamed(event, name)) {
    APMMeasurement::log(4, 23156, "Event parameter already exists. Parameter name", {Value(name)});
    return AddResult::kAlreadyThere;
  }
  auto parameter = APMPBEventParam::initWithMessageInfo(nullptr);
  if (!parameter) return AddResult::kNotCreated;
  nano_set_string_field(parameter.get(), kParamName, name);
  nano_set_int64(parameter.get(), kParamIntValue, value);
  NanoObjectArray elements;
  for (auto& existing : parametersOf(event)) elements.emplace_back(NanoMessagePtr(existing));
  elements.emplace_back(NanoMessagePtr(parameter));
  nano_set_array(&event, kEventParams, &elements);
  return AddResult::kAdded;
}

// A rate parameter already on the event counts as done; only a failed creation is logged.
void addSamplingRate(APMPBEvent& event, std::int32_t rate) {
  if (addIntegerParameter(event, kSamplingRateParameter, rate) == AddResult::kNotCreated) {
    APMMeasurement::log(2, 23153, "Failed to create sampling rate parameter");
  }
}

// One generator per thread: nothing shared to guard, and the worker queue's threads each seed
// their own from the system's entropy.
std::uint32_t systemRandomBelow(std::uint32_t bound) {
  // thread_local, so each thread seeds its generator once, on its first roll.
  thread_local std::mt19937 generator{std::random_device{}()};
  // Uniform over 0 to bound-1; the only caller passes a bound of at least 2, so bound-1 never
  // wraps around.
  return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(generator);
}

}  // namespace

// What one call decides per event name, written back to the stored aggregates at the end.
struct APMMeasurement::SamplingState {
  // Zero means no bundled timestamp was recorded during this call, and copyInto then leaves the
  // stored value untouched.
  double lastBundledTimestamp = 0;
  // Zero is read by isEventKeptAfterSampling as an unknown day, which makes it fall back to the
  // event's previous timestamp.
  std::int32_t lastBundledDay = 0;
  std::int32_t lastSamplingRate = 1;
  std::optional<Value> lastSampledComplexEventID;
  bool lastExemptFromSampling = false;

  static SamplingState of(const APMEventAggregates& aggregates) {
    return {aggregates.lastBundledTimestamp(), aggregates.lastBundledDay(),
            aggregates.lastSamplingRate(), aggregates.lastSampledComplexEventID(),
            aggregates.lastExemptFromSampling()};
  }
  // Writes every field back except a zero timestamp, so the stored timestamp survives a call in
  // which that name set none.
  void copyInto(APMEventAggregates& aggregates) const {
    if (lastBundledTimestamp != 0) aggregates.setLastBundledTimestamp(lastBundledTimestamp);
    aggregates.setLastSamplingRate(lastSamplingRate);
    aggregates.setLastSampledComplexEventID(lastSampledComplexEventID);
    aggregates.setLastExemptFromSampling(lastExemptFromSampling);
    aggregates.setLastBundledDay(lastBundledDay);
  }
};

// Capturing source by reference relies on sync waiting for the block, so the source is installed
// before this call returns.
void APMMeasurement::setRandomSourceForTesting(RandomSource source) {
  // Installed on the worker queue, where the rolls read it.
  workerQueue()->sync([this, &source] { randomSource_ = std::move(source); });
}

// Keeps an event with probability about 1/rate: the roll is uniform below bound and only 0 keeps
// it, so rate 10 keeps about one in ten. Rates above the uint32 maximum are clamped to it, and an
// installed randomSource_ replaces the system generator.
bool APMMeasurement::isEventBundledAfterRoll(std::int64_t rate) {
  if (rate <= 1) return true;
  const auto bound = static_cast<std::uint32_t>(
      std::min<std::int64_t>(rate, std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t roll = randomSource_ ? randomSource_(bound) : systemRandomBelow(bound);
  return roll == 0;
}

// A nameless event looks up its rate under the empty name. A configured rate of 1 or less is
// logged as invalid, and the event is then treated as not sampleable and always kept.
bool APMMeasurement::canEventBeSampled(const APMPBEvent& event) {
  const auto config = configurationOrDefault();
  if (!config->isEventSamplingEnabled()) return false;
  const std::string name = nano_get_string(&event, kEventName).value_or(std::string());
  if (!config->eventHasSamplingRate(name)) return false;
  if (config->samplingRateForEvent(name) > 1) return true;
  log(5, 23154, "Invalid sampling rate provided");
  return false;
}

// States are read once, changed in memory as each event is decided, and written back once at the
// end, so later events of a name see the decisions about earlier ones. Kept events come back in
// input order; nullopt means the read or the write failed, with error filled when non-null.
// Without a database every event is decided from a blank state.
std::optional<std::vector<std::shared_ptr<APMPBEvent>>>
APMMeasurement::sampleEvents(const std::vector<std::shared_ptr<APMPBEvent>>& events,
                             platform::ErrorPtr* error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("sampleEvents");
  const auto database = this->database();
  const auto config = configurationOrDefault();
  SamplingStates states;
  if (database && !readSamplingStates(*database, states, error)) return std::nullopt;

  // Minutes to seconds: an offset of -300 minutes gives -18000 seconds, which moves day boundaries
  // to the account's local midnight.
  const double offset = static_cast<double>(config->analyticsAccountTimeZoneOffsetMinutes()) * 60;
  std::vector<std::shared_ptr<APMPBEvent>> output;
  output.reserve(events.size());
  for (const auto& event : events) {
    // Null entries are dropped silently; nameless events are logged and dropped.
    if (!event) continue;
    const std::string name = nano_get_string(event.get(), kEventName).value_or(std::string());
    if (name.empty()) {
      log(2, 23155, "Dropping event at sampling. Event has no name");
      continue;
    }
    // A name without stored aggregates is sampled from a blank state that is not kept.
    SamplingState unstored;
    const auto found = states.find(name);
    // A reference into the map, so the decision's changes reach the write-back.
    SamplingState& state = found != states.end() ? found->second : unstored;
    if (isEventKeptAfterSampling(*event, name, *config, offset, state)) output.push_back(event);
  }

  // A write failure discards the decided output as well.
  if (database && !writeSamplingStates(*database, states, error)) return std::nullopt;
  return output;
}

// A null result without an error means no rows and counts as success. Null rows and rows with
// empty names are skipped, and for a duplicate name emplace keeps the first row.
bool APMMeasurement::readSamplingStates(APMDatabase& database, SamplingStates& states,
                                        platform::ErrorPtr* error) {
  platform::ErrorPtr readError;
  const auto all = database.allEventAggregates(&readError);
  if (!all && readError) {
    log(1, 23157, "Unable to query all event aggregates for cache. error",
        {APMErrorContext::value(readError)});
    if (error != nullptr) *error = readError;
    return false;
  }
  if (all) {
    for (const auto& aggregates : *all) {
      if (aggregates && !aggregates->name().empty()) {
        states.emplace(aggregates->name(), SamplingState::of(*aggregates));
      }
    }
  }
  return true;
}

// Three outcomes: an unsampleable event is kept and only moves the recorded time and day; a
// winning roll keeps it with the rate parameter and clears the recorded complex event ID; a losing
// roll drops it unless its day differs from the last bundled day, in which case it is kept with
// the rate and exempt parameters.
bool APMMeasurement::isEventKeptAfterSampling(APMPBEvent& event, const std::string& name,
                                              APMRemoteConfig& config, double offsetSeconds,
                                              SamplingState& state) {
  // Milliseconds to seconds, e.g. 1500 becomes 1.5.
  const double timestamp =
      static_cast<double>(nano_get_int64(&event, kEventTimestampMillis)) / 1000;
  const std::int32_t day = dayNumber(timestamp, offsetSeconds);

  if (!canEventBeSampled(event)) {
    state.lastBundledTimestamp = timestamp;
    state.lastBundledDay = day;
    return true;
  }
  const std::int32_t rate = config.samplingRateForEvent(name);
  if (isEventBundledAfterRoll(rate)) {
    state.lastSamplingRate = rate;
    state.lastSampledComplexEventID.reset();
    state.lastBundledTimestamp = timestamp;
    state.lastBundledDay = day;
    addSamplingRate(event, rate);
    return true;
  }

  // With no stored day, the day of the event's previous timestamp stands in. Example: last day
  // 19000 and event day 19001 keep the event; equal days drop it.
  std::int32_t lastDay = state.lastBundledDay;
  if (lastDay == 0) {
    const double previous =
        static_cast<double>(nano_get_int64(&event, kEventPreviousTimestampMillis)) / 1000;
    lastDay = dayNumber(previous, offsetSeconds);
  }
  const bool kept = lastDay != day;
  if (!kept) {
    // A dropped event records the integer of its complex event ID parameter; without that
    // parameter the earlier recorded ID stays.
    if (const auto complexEvent = parameterNamed(event, kComplexEventIDParameter);
        complexEvent && nano_has_field(complexEvent.get(), kParamIntValue)) {
      state.lastSampledComplexEventID = Value(nano_get_int64(complexEvent.get(), kParamIntValue));
    }
  } else {
    state.lastBundledTimestamp = timestamp;
    state.lastBundledDay = day;
    addSamplingRate(event, rate);
    if (addIntegerParameter(event, kExemptFromSamplingParameter, 1) == AddResult::kNotCreated) {
      log(2, 23158, "Failed to create exempt from sampling parameter");
    }
    state.lastExemptFromSampling = true;
  }
  // Dropped and day-kept events both record the rate, like a winning roll.
  state.lastSamplingRate = rate;
  return kept;
}

// Each name's row is read again, overwritten from its state and updated. The first read or update
// error stops the loop with false, leaving names already handled written. A name missing from the
// map is never written, so no row is created here.
bool APMMeasurement::writeSamplingStates(APMDatabase& database, const SamplingStates& states,
                                         platform::ErrorPtr* error) {
  for (const auto& [name, state] : states) {
    platform::ErrorPtr writeError;
    const auto stored = database.eventAggregatesWithName(name, &writeError);
    if (!stored && writeError) {
      log(1, 23151, "Unable to query event aggregates to update database. Name, error",
          {Value(APMEventNameForLog(Value(name))), APMErrorContext::value(writeError)});
      if (error != nullptr) *error = writeError;
      return false;
    }
    // Nothing else touches the table on this queue, so a row cannot vanish in between; were
    // it gone, there is nothing to write the state into.
    if (!stored) continue;
    state.copyInto(*stored);
    if (!database.updateEventAggregates(stored.get(), &writeError)) {
      log(1, 23152,
          "Failed to update event aggregates after removing removing events due to sampling. "
          "Error",
          {APMErrorContext::value(writeError)});
      if (error != nullptr) *error = writeError;
      return false;
    }
  }
  return true;
}
