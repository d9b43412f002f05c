// Event sampling over stored state of any shape. The input is the "events" rows with their
// sampling columns of any kind, a configuration (the sampling switch, the account's time-zone
// offset as any text, a rate per name of any 32-bit value), the rolls of the random source,
// and a run of events with names, times, previous times and parameters as stored raw events
// can carry them. Nothing may crash or hang; the events handed back are some of the given
// ones in their order, all named, and sampling never adds a second "_sr" or "_efs".
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessages.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/fuzz_input.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;

// The row count is a byte modulo 7, so 0 to 6 rows are planted. For example, byte 20 gives 20 % 7
// = 6 rows.
constexpr int kMaxSampledRows = 6;
constexpr int kMaxEvents = 16;
constexpr int kMaxParameters = 4;
// The same pool names planted rows, event configurations and events, so stored state and per-name
// rates meet the events being sampled.
constexpr const char* kSampledEventNames[] = {"sampled", "plain", "_f", "other"};
// Includes "_sr" and "_efs", so events can arrive already carrying the parameters whose counts the
// final check compares.
constexpr const char* kSamplingParameterNames[] = {"_sr", "_efs", "_eid", "a"};

using fuzz::anyColumnValue;
using fuzz::nameFrom;

// The core is started on first use and shared by every later input through this static pointer.
fuzz::StartedCore& samplingCore() {
  static fuzz::StartedCore* const shared = fuzz::startCore("vilmo-fuzz-sampling", fuzz::kCoreAppID);
  return *shared;
}

// The "events" rows written behind the core's back through a connection of our own, as
// another program or a damaged disk would leave them.
void plantSamplingRows(fuzz::FuzzInput& input, const std::string& path) {
  const fuzz::BehindTheCore writer(path, {"events"});
  sqlite3* db = writer.connection();
  // With no connection, nothing is planted and the input still runs.
  if (db == nullptr) return;
  for (int rows = input.byte() % (kMaxSampledRows + 1); rows > 0; --rows) {
    // Bytes below 224 (224 of 256 values) pick a pool name. Others give any column value, possibly
    // not text.
    const platform::Value name = input.byte() < 224
                                     ? platform::Value(nameFrom(input, kSampledEventNames))
                                     : anyColumnValue(input);
    const platform::Value lifetimeCount(static_cast<std::int64_t>(input.byte()));
    const platform::Value bundleCount(static_cast<std::int64_t>(input.byte()));
    const platform::Value fireTime(static_cast<std::int64_t>(input.integer(4)));
    // INSERT OR REPLACE lets a row that clashes on a unique column replace the earlier one instead
    // of failing. The last five sampling columns take any column value, so stored state can have
    // any type.
    fuzz::executeBound(db,
                       "INSERT OR REPLACE INTO events (name, lifetime_count, "
                       "current_bundle_count, last_fire_timestamp, last_bundled_timestamp, "
                       "last_sampled_complex_event_id, last_sampling_rate, "
                       "last_exempt_from_sampling, last_bundled_day) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {name, lifetimeCount, bundleCount, fireTime, anyColumnValue(input),
                        anyColumnValue(input), anyColumnValue(input), anyColumnValue(input),
                        anyColumnValue(input)});
  }
}

std::shared_ptr<APMPBMeasurementConfig> makeConfig(fuzz::FuzzInput& input) {
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  nano_set_string_field(config.get(), APMPBMeasurementConfigFields::kAppID, fuzz::kCoreAppID);
  // Sampling is on for three of four byte values. The offset is a number for bytes below 192,
  // otherwise arbitrary short text. The braced list reads bytes left to right.
  std::vector<std::pair<std::string, std::string>> settings{
      {"measurement.event_sampling_enabled", input.byte() % 4 != 0 ? "1" : "0"},
      {"measurement.account.time_zone_offset_minutes",
       input.byte() < 192 ? std::to_string(static_cast<std::int16_t>(input.integer(2)))
                          : input.shortText()}};
  NanoObjectArray settingMessages;
  for (const auto& [name, value] : settings) {
    auto setting = APMPBSetting::initWithMessageInfo(nullptr);
    nano_set_string_field(setting.get(), APMPBSettingFields::kName, name);
    nano_set_string_field(setting.get(), APMPBSettingFields::kValue, value);
    settingMessages.emplace_back(NanoMessagePtr(setting));
  }
  nano_set_array(config.get(), APMPBMeasurementConfigFields::kSettings, &settingMessages);
  NanoObjectArray eventConfigs;
  for (const char* name : kSampledEventNames) {
    // One name in three, by byte % 3 == 0, gets no event configuration and so no rate.
    if (input.byte() % 3 == 0) continue;
    auto eventConfig = APMPBEventConfig::initWithMessageInfo(nullptr);
    nano_set_string_field(eventConfig.get(), APMPBEventConfigFields::kName, name);
    // A byte below 128 is followed by a second byte used as the rate (0 to 255). Otherwise four
    // bytes give any 32-bit rate, including zero and negatives.
    nano_set_int32(eventConfig.get(), APMPBEventConfigFields::kSamplingRate,
                   input.byte() < 128 ? static_cast<std::int32_t>(input.byte())
                                      : static_cast<std::int32_t>(input.integer(4)));
    eventConfigs.emplace_back(NanoMessagePtr(eventConfig));
  }
  nano_set_array(config.get(), APMPBMeasurementConfigFields::kEventConfigs, &eventConfigs);
  return config;
}

std::shared_ptr<APMPBEvent> makeEvent(fuzz::FuzzInput& input) {
  using namespace APMPBEventFields;
  auto event = APMPBEvent::initWithMessageInfo(nullptr);
  // One byte value in eight leaves the event unnamed, which tests that unnamed events never come
  // back.
  if (input.byte() % 8 != 0)
    nano_set_string_field(event.get(), kEventName, nameFrom(input, kSampledEventNames));
  nano_set_int64(event.get(), kEventTimestampMillis, static_cast<std::int64_t>(input.integer(8)));
  // The previous timestamp is set only on odd bytes, so both its presence and absence are reached.
  if (input.byte() % 2 == 1) {
    nano_set_int64(event.get(), kEventPreviousTimestampMillis,
                   static_cast<std::int64_t>(input.integer(8)));
  }
  NanoObjectArray parameters;
  // 0 to 4 parameters are drawn from the pool, so one name may repeat within an event.
  for (int count = input.byte() % (kMaxParameters + 1); count > 0; --count) {
    auto parameter = APMPBEventParam::initWithMessageInfo(nullptr);
    nano_set_string_field(parameter.get(), kParamName, nameFrom(input, kSamplingParameterNames));
    if (input.byte() % 4 != 0) {
      nano_set_int64(parameter.get(), kParamIntValue, static_cast<std::int64_t>(input.integer(8)));
    } else {
      nano_set_string_field(parameter.get(), kParamStringValue, input.shortText());
    }
    parameters.emplace_back(NanoMessagePtr(parameter));
  }
  nano_set_array(event.get(), kEventParams, &parameters);
  return event;
}

// Elements that are not messages, or are null, are skipped. A missing parameter array counts as
// zero.
int countNamed(const APMPBEvent& event, const std::string& name) {
  int count = 0;
  const auto parameters =
      nano_get_array(&event, APMPBEventFields::kEventParams, &APMPBEventParam::messageClass());
  if (!parameters) return 0;
  for (const NanoObject& element : *parameters) {
    const auto* parameter = std::get_if<NanoMessagePtr>(&element);
    if (parameter != nullptr && *parameter &&
        nano_get_string(parameter->get(), APMPBEventFields::kParamName) == name) {
      ++count;
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartedCore& state = samplingCore();
  fuzz::FuzzInput input(data, size);
  APMMeasurement& measurement = *state.measurement;
  // The dispatch is synchronous, so the lambda's by-reference captures of input and locals stay
  // valid throughout.
  measurement.scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    plantSamplingRows(input, state.databasePath);
    measurement.remoteConfigInstance()->updateMeasurementConfig(makeConfig(input));
    // Each roll is the next input byte modulo the requested bound, so the input decides every
    // sampling draw.
    measurement.setRandomSourceForTesting(
        [&input](std::uint32_t bound) { return input.byte() % bound; });

    std::vector<std::shared_ptr<APMPBEvent>> events;
    // Holds each event's "_sr" and "_efs" counts before sampling, at the same index as the event.
    std::vector<std::pair<int, int>> before;
    for (int count = input.byte() % (kMaxEvents + 1); count > 0; --count) {
      events.push_back(makeEvent(input));
      before.emplace_back(countNamed(*events.back(), "_sr"), countNamed(*events.back(), "_efs"));
    }
    platform::ErrorPtr error;
    const auto sampled = measurement.sampleEvents(events, &error);
    // Cleared right after sampling, because the lambda holds input by reference and input dies
    // when this call returns.
    measurement.setRandomSourceForTesting(nullptr);
    // A missing result means sampling failed, and nothing is checked.
    if (!sampled) return;

    // Matching is by pointer identity with a cursor that only moves forward. Given [A, B, C] and
    // returned [C, A], C matches at 2, then A is never found and the check fails.
    std::size_t next = 0;
    for (const auto& event : *sampled) {
      while (next < events.size() && events[next] != event) ++next;
      fuzzCheck(next < events.size(), "sampled events are given ones in their order");
      fuzzCheck(!nano_get_string(event.get(), APMPBEventFields::kEventName).value_or("").empty(),
                "a sampled event has a name");
      // An event may gain one of each parameter it lacked, but one already holding k may not come
      // back with more than k. Zero "_sr" may become 1, but 2 may not become 3.
      fuzzCheck(countNamed(*event, "_sr") <= std::max(before[next].first, 1) &&
                    countNamed(*event, "_efs") <= std::max(before[next].second, 1),
                "sampling adds no parameter twice");
      // Stepping past the match stops one given event from matching two returned ones.
      ++next;
    }
  });
  return 0;
}
